#pragma once
// The main window: owner of the image list (one model, shown as a report lw_Files or as a
// thumbnail grid lw_Thumbs), the task list and TaskSettings, the option check marks of its
// menus, and the coloured log. Every way of adding images fills PendingFiles and runs the
// adding dialog; Start checks the lists, asks for an output folder, logs the run header and
// runs the batch window on a BatchInput built from the rows, the tasks and the marks.
//
// The settings file is read when the window is first shown and written when it closes;
// a write that fails is reported and the window closes anyway.
//
// Shortcuts: every main-menu item carries its own. Del belongs to "Remove Images" alone:
// "Remove Tasks" and the items of the image views' popup menu only show their keys, so a
// key never reaches two commands and Del removes images wherever the focus is.
#include <QMainWindow>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

#include "process/RunTexts.h"
#include "services/SettingsFile.h"
#include "services/TextDecoding.h"
#include "tasks/TaskSettings.h"

class ImageListModel;
class TaskListModel;
class ThumbnailLoader;
class QAction;
class QActionGroup;
class QLabel;
class QListView;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QToolBar;
class QToolButton;
class QTreeView;
class QWidget;
class QMimeData;
class QTimer;
struct UpdateFetchResult;

class Tfrm_Main : public QMainWindow {
  Q_OBJECT
 public:
  explicit Tfrm_Main(QWidget* parent = nullptr);
  ~Tfrm_Main() override;

  // Paths waiting to be added: file and folder paths; RunAddImages empties it.
  QStringList PendingFiles;

  ImageListModel& Images() { return *images_; }
  TaskListModel& Tasks() { return *tasks_; }
  TaskSettings& Settings() { return taskSettings_; }
  // The options as the menus and the window's sizes hold them now.
  AppOptions CurrentOptions() const;

  // One log line in a colour (0x00BBGGRR); many lines in one edit of the pane. The pane
  // scrolls to its end.
  void AppendLog(const QString& text, uint32_t color);
  void AppendLogLines(const std::vector<LogLine>& lines);
  // The log's lines and colours (tests, the batch comparison).
  std::vector<LogLine> LogLines() const;

  // The text of the status bar: "12 images (3 selected)".
  QString StatusText() const;
  bool IsThumbnailView() const;
  // Rows selected in the shown view, ascending.
  QList<int> SelectedImageRows() const;

  // Fills PendingFiles from `paths` and runs the adding dialog.
  void AddPaths(const QStringList& paths);
  // Project files: Open adds the paths the file names (a missing file is ignored),
  // Save writes the rows' full paths. Save returns false after reporting a failure.
  void OpenProject(const QString& path);
  bool SaveProject(const QString& path);
  // Runs a batch into `folder` (the checks and the folder dialog are btn_StartClick's).
  void StartRun(const QString& folder);

  // The folder dialog of Start; tests replace it. An empty answer cancels.
  void SetOutputFolderChooser(std::function<QString()> chooser) { chooseOutputFolder_ = std::move(chooser); }
  // The file that Help opens: the HTML manual next to the program.
  static QString HelpFilePath();
  // True when `mime` holds at least one local file.
  static bool HoldsLocalFiles(const QMimeData* mime);

 public slots:
  // File
  void btn_NewClick();
  void btn_OpenClick();
  void btn_SaveClick();
  void btn_StartClick();
  void Exit1Click();
  // Images
  void Images1Click();
  void Paste1Click();
  void SelectAll1Click();
  void btn_AddImagesClick();
  void btn_AddFolderClick();
  void btn_RemoveImagesClick();
  void btn_PreviewClick();
  void btn_ImagePropertiesClick();
  void btn_RotateLeftClick();
  void btn_RotateRightClick();
  // Double click or Enter on either view: the current image opens in the program the
  // desktop associates with it.
  void lw_FilesDblClick();
  void lw_ThumbsDblClick();
  // Tasks
  void btn_AddTasksClick();
  void btn_RemoveTasksClick();
  void lw_TasksDblClick();
  // Settings
  void LoadEXIFThumbnails1Click();
  void LoadDefaultSettings1Click();
  // View
  void btn_ListClick();
  void btn_ThumbsClick();
  void LogTab1Click();
  // Help
  void Help2Click();
  void CheckforUpdate1Click();
  void About1Click();

  void RunAddImages();
  void RefreshImageCommands();
  void mnu_ListPopup();
  void lw_FilesColumnClick(int column);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildActions();
  void BuildMenus();
  void BuildLayout();
  void FormShow();
  // Runs after the first showing, from the event loop: the command-line paths, or the
  // update check when it is asked for at start-up.
  void AfterFirstShow();
  // The update check at start-up: silent unless a newer version exists; nothing at all
  // while no update address is configured.
  void StartUpdateCheckOnStartup();
  // The update address: [Update] URL of the settings file, or the build's default.
  QString UpdateUrl() const;
  // tmr_Update's handler: one download of the update file.
  void tmr_UpdateTimer();
  // The end of a download: the question when a newer version exists; for a check from the
  // menu also the latest-version or failure message, and the menu item enabled again.
  void UpdateCheckDone(const UpdateFetchResult& result, bool fromMenu);
  void ApplyOptions(const AppOptions& options);
  void LoadSettingsNow();
  // Writes the settings file; false after reporting a failure.
  bool SaveSettingsNow();
  void AddTaskFromMenu(const QString& keyword);
  void RefreshTaskCommands();
  void SetPasteEnabled();
  void DropPaths(const QStringList& paths, bool onListView);
  // The current image: the first selected row of the list, or the grid's current
  // thumbnail; its full path, empty when there is none.
  QString CurrentImagePath() const;
  // Rotates the current image on a worker thread (left: counter-clockwise) and reports the
  // outcome in the status bar.
  void RotateCurrentImage(bool left);
  QAction* MakeAction(const char* name, const QString& text, const QKeySequence& key = {},
                      const char* icon = nullptr);
  QToolButton* MakeButton(QToolBar* bar, const char* name, const QString& hint, const char* icon,
                          const QString& text = {});

  ImageListModel* images_;
  TaskListModel* tasks_;
  ThumbnailLoader* thumbLoader_;
  TaskSettings taskSettings_;
  int previewHeight_ = 600;
  int previewWidth_ = 800;
  int listWidth_ = 537;
  int logHeight_ = 130;
  bool shown_ = false;
  bool logStarted_ = false;     // the log holds at least one line
  bool refreshPending_ = false; // RefreshImageCommands is queued
  bool refillingGrid_ = false;  // RunAddImages switches the views to refill the grid
  bool rotating_ = false;       // a rotation is being written
  // Encoding for a saved project: that of the last opened project when it had a mark,
  // forgotten by every other source of PendingFiles except a drop on the list view.
  TextEncoding projectEncoding_ = TextEncoding::Utf8;
  QString lastFolder_;
  QTimer* tmr_Update;          // starts the download 100 ms after a check is asked for
  bool updateFromMenu_ = false;  // the pending check was asked for from the menu
  // The status bar's words, looked up in the language file when the window is first shown.
  QString wordImage_ = QStringLiteral("image"), wordImages_ = QStringLiteral("images"),
          wordSelected_ = QStringLiteral("selected");
  std::function<QString()> chooseOutputFolder_;

  // Widgets (named as objectName)
  QToolBar* tlb_Main;
  QToolButton *btn_AddImages, *btn_AddFolder, *btn_List, *btn_Thumbs, *btn_Start;
  QWidget* pnl_Images;
  QToolBar* tb_Images;
  QToolButton *btn_Preview, *btn_ImageProperties, *btn_RotateLeft, *btn_RotateRight, *btn_RemoveImages;
  QTreeView* lw_Files;
  QListView* lw_Thumbs;
  QSplitter* spl_Left;
  QWidget* pnl_Tasks;
  QToolBar* tb_Tasks;
  QToolButton *btn_AddTasks, *btn_RemoveTasks;
  QTreeView* lw_Tasks;
  QSplitter* spl_Bottom;
  QPlainTextEdit* mem_Log;
  QLabel* sts_Text;
  QMenu* mnu_List;
  QMenu* mnu_Tasks;

  // Main menu
  QMenu *File1, *Images1, *Tasks1, *Settings1, *View1, *Help1;
  QAction *New1, *Open1, *Saveas1, *StartProcess1, *Exit1;
  QAction *Paste1, *SelectAll1, *AddImages1, *AddFolderwithImages1, *RemoveImages1, *Preview1,
      *ImageProperties1, *RotateImageLeft1, *RotateImageRight1;
  QAction *AddTasks1, *RemoveTasks1;
  QAction *FitImageinFullPreview1, *LoadEXIFThumbnails1, *KeepImageTimestamps1,
      *PreserveFolderStructure1, *RememberTaskSettings1, *MultipleTaskSelection1, *LoadDefaultSettings1,
      *AutoRotatebyEXIFOrientation1, *FastDecode1;
  QAction *List1, *Thumbnails1, *LogTab1;
  QAction *Help2, *CheckforUpdate1, *CheckforUpdateonStartup1, *About1;
  QActionGroup* viewGroup_;
  // Popup menu of the image views
  QAction *AddImages2, *AddFolderwithImages2, *RemoveImages2, *Preview2, *ImageProperties2,
      *RotateImageLeft2, *RotateImageRight2;
  QAction* UpdateEXIF1;
};
