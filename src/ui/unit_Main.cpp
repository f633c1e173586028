/*
 * The main window holds the image list model and the task list model, and shows the images either
 * in a report view or in a thumbnail grid that share one model. Every command (menu action,
 * toolbar button, popup item, drop or paste) reaches a slot that acts on the shown view's
 * selection. Images are always added by filling PendingFiles and calling RunAddImages, which runs
 * the modal adding dialog. A batch run gathers the list, the tasks and the options into a
 * BatchInput for the process dialog. Settings are applied once on the first show and saved on
 * close. The enabling of the image and task commands is recomputed from the selection after each
 * change.
 */
#include "ui/unit_Main.h"

#include <QAbstractItemView>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/JpegRotate.h"
#include "process/BatchEngine.h"
#include "services/ProfileFile.h"
#include "services/ProjectFile.h"
#include "services/Translate.h"
#include "services/UpdateCheck.h"
#include "tasks/TaskKind.h"
#include "ui/HelpLauncher.h"
#include "ui/ImageListModel.h"
#include "ui/PaletteIcon.h"
#include "ui/TaskListModel.h"
#include "ui/ThumbnailDelegate.h"
#include "ui/ThumbnailLoader.h"
#include "ui/unit_About.h"
#include "ui/unit_Insert.h"
#include "ui/unit_Preview.h"
#include "ui/unit_Properties.h"
#include "ui/unit_Process.h"
#include "ui/unit_Task.h"

// The icons live in a static library: their resource is registered explicitly.
static void InitPixmillResources() { Q_INIT_RESOURCE(pixmill); }

namespace {

// These texts are kept in English here and are not looked up through Translate.
const QString kCaption = QStringLiteral("Pixmill");
const QString kLogStart = QStringLiteral("Log...");
const QString kProjectFilter = QStringLiteral("Pixmill File (*.pmf)");
const QString kAddFolderTitle = QStringLiteral("Select a directory containing photos.");
const QString kOutputFolderTitle = QStringLiteral("Please specify output directory.");
const QString kRestoreQuestion = QStringLiteral("Are you sure you want to restore default settings?");

// Sizes read from the settings file are taken as stored, but a value no window could have
// (negative, or beyond any screen) is brought into a usable range instead of reaching the
// window system.
constexpr int kMaxExtent = 16384;
// std::clamp needs lo <= hi, which every caller keeps. For example, a stored width of -5 becomes
// the minimum width 640, and 20000 becomes kMaxExtent, 16384.
int Clamp(int v, int lo, int hi) { return std::clamp(v, lo, hi); }

void Warn(QWidget* parent, const QString& text) {
  // The box runs its own event loop until OK is pressed. The caller's code after Warn therefore
  // runs only after the user has dismissed it.
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), text, QMessageBox::Ok, parent);
  box.exec();
}

// "Add Images (Ctrl+D)" -> "Add Images": what a screen reader says for an icon button.
QString HintName(const QString& hint) {
  // The test is `paren > 0`, not >= 0, so a hint that starts with " (" stays whole rather than
  // becoming empty. For example, "Start Process (F9)" gives "Start Process".
  const int paren = hint.indexOf(QStringLiteral(" ("));
  return paren > 0 ? hint.left(paren) : hint;
}

QColor LogQColor(uint32_t color) {
  // A log colour packs red in the lowest byte, green in the next and blue in the third, so
  // 0x0000FF is pure red. LogColorOf below is the inverse, and it drops the alpha.
  return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

uint32_t LogColorOf(const QColor& c) {
  return uint32_t(c.red()) | (uint32_t(c.green()) << 8) | (uint32_t(c.blue()) << 16);
}

// Local file paths of a drop or of the clipboard, in their order; URLs that do not name a
// local file are left out.
QStringList LocalPaths(const QMimeData* mime) {
  QStringList paths;
  // Null mime data, or mime data without URLs, gives an empty list. HoldsLocalFiles relies on this
  // to disable Paste and refuse drags.
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    const QString p = url.toLocalFile();
    // An empty path is skipped, so the adding dialog never receives an empty entry.
    if (!p.isEmpty()) paths << p;
  }
  return paths;
}

// The image filter of the Add Images dialog in the form the file dialog reads: patterns
// separated by spaces.
QString ImageDialogFilter() {
  QStringList rows;
  for (QString row : ImageFileFilter()) {
    // Only the part from the last '(' is rewritten, so a semicolon in the description is kept. For
    // example, "JPEG (*.jpg;*.jpeg)" becomes "JPEG (*.jpg *.jpeg)"; a row without '(' passes
    // unchanged.
    const int open = row.lastIndexOf(QLatin1Char('('));
    if (open >= 0) row = row.left(open) + row.mid(open).replace(QLatin1Char(';'), QLatin1Char(' '));
    rows << row;
  }
  // ";;" is QFileDialog's separator between filter rows.
  return rows.join(QStringLiteral(";;"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

Tfrm_Main::Tfrm_Main(QWidget* parent) : QMainWindow(parent) {
  // This must come before BuildActions and BuildLayout, because every PaletteIcon lookup there
  // reads from this resource.
  InitPixmillResources();
  setObjectName(QStringLiteral("frm_Main"));
  setWindowTitle(kCaption);
  setMinimumSize(640, 480);
  resize(800, 619);
  setContextMenuPolicy(Qt::NoContextMenu);  // no toolbar-hiding menu

  // The models exist before BuildLayout because the views take them as their models there.
  images_ = new ImageListModel(this);
  tasks_ = new TaskListModel(this);
  tmr_Update = new QTimer(this);
  tmr_Update->setObjectName(QStringLiteral("tmr_Update"));
  // The start-up check and the menu check both start this timer. tmr_UpdateTimer reads
  // updateFromMenu_ when the timer fires, so that flag has to be set before start().
  tmr_Update->setSingleShot(true);
  tmr_Update->setInterval(100);
  connect(tmr_Update, &QTimer::timeout, this, &Tfrm_Main::tmr_UpdateTimer);

  // The order matters. The menus add the actions built first, and BuildMenus connects the popup to
  // lw_Files and lw_Thumbs, which only exist after BuildLayout.
  BuildActions();
  BuildLayout();
  BuildMenus();

  // btn_StartClick asks this function for the output folder, and an empty string counts as
  // cancelled. Because it is a member, a different chooser can be put in its place.
  chooseOutputFolder_ = [this] {
    return QFileDialog::getExistingDirectory(this, kOutputFolderTitle, lastFolder_,
                                             QFileDialog::ShowDirsOnly);
  };

  // Rows arrive and leave in bulk: recompute the commands once per event-loop turn.
  auto refreshSoon = [this] {
    // All signals that arrive in one event-loop turn schedule a single call. The flag is cleared
    // before the call, so a change made during RefreshImageCommands can schedule another one.
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
      refreshPending_ = false;
      RefreshImageCommands();
    });
  };
  connect(images_, &QAbstractItemModel::rowsInserted, this, refreshSoon);
  connect(images_, &QAbstractItemModel::rowsRemoved, this, refreshSoon);
  connect(images_, &QAbstractItemModel::modelReset, this, refreshSoon);
  // A selection change refreshes at once, so the "(n selected)" part of the status text follows
  // every click.
  connect(lw_Files->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &Tfrm_Main::RefreshImageCommands);
  connect(lw_Thumbs->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &Tfrm_Main::RefreshImageCommands);
  connect(lw_Tasks->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &Tfrm_Main::RefreshTaskCommands);
  // No slot listens for rowsInserted on the task model. The slots that add tasks call
  // RefreshTaskCommands themselves once their dialogs close.
  connect(tasks_, &QAbstractItemModel::modelReset, this, &Tfrm_Main::RefreshTaskCommands);
  connect(tasks_, &QAbstractItemModel::rowsRemoved, this, &Tfrm_Main::RefreshTaskCommands);
  // Paste follows the clipboard as it changes. Images1Click and Paste1Click check it again when
  // they run.
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &Tfrm_Main::SetPasteEnabled);

  // These set the starting state: no images and no selection, so the image commands are disabled
  // and the status text is empty.
  SetPasteEnabled();
  RefreshImageCommands();
  RefreshTaskCommands();
}

Tfrm_Main::~Tfrm_Main() = default;

QAction* Tfrm_Main::MakeAction(const char* name, const QString& text, const QKeySequence& key,
                               const char* icon) {
  // The window is the parent, so it owns every action. An empty key sets no shortcut, and a null
  // icon name leaves the action without an icon.
  auto* a = new QAction(text, this);
  a->setObjectName(QLatin1String(name));
  if (!key.isEmpty()) a->setShortcut(key);
  if (icon) a->setIcon(PaletteIcon(QLatin1String(icon)));
  return a;
}

void Tfrm_Main::BuildActions() {
  // File
  New1 = MakeAction("New1", QStringLiteral("New"), QKeySequence(Qt::CTRL | Qt::Key_N), "document-new");
  Open1 = MakeAction("Open1", QStringLiteral("Open..."), QKeySequence(Qt::CTRL | Qt::Key_O), "document-open");
  Saveas1 = MakeAction("Saveas1", QStringLiteral("Save as..."), QKeySequence(Qt::CTRL | Qt::Key_S), "document-save");
  StartProcess1 = MakeAction("StartProcess1", QStringLiteral("Start Process"), QKeySequence(Qt::Key_F9), "start");
  Exit1 = MakeAction("Exit1", QStringLiteral("Exit"));
  connect(New1, &QAction::triggered, this, &Tfrm_Main::btn_NewClick);
  connect(Open1, &QAction::triggered, this, &Tfrm_Main::btn_OpenClick);
  connect(Saveas1, &QAction::triggered, this, &Tfrm_Main::btn_SaveClick);
  connect(StartProcess1, &QAction::triggered, this, &Tfrm_Main::btn_StartClick);
  connect(Exit1, &QAction::triggered, this, &Tfrm_Main::Exit1Click);

  // Images
  Paste1 = MakeAction("Paste1", QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V));
  SelectAll1 = MakeAction("SelectAll1", QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A));
  AddImages1 = MakeAction("AddImages1", QStringLiteral("Add Images..."), QKeySequence(Qt::CTRL | Qt::Key_D), "add-images");
  AddFolderwithImages1 = MakeAction("AddFolderwithImages1", QStringLiteral("Add Folder with Images..."), {}, "add-folder");
  RemoveImages1 = MakeAction("RemoveImages1", QStringLiteral("Remove Images"), QKeySequence(Qt::Key_Delete), "remove");
  Preview1 = MakeAction("Preview1", QStringLiteral("Preview"), QKeySequence(Qt::Key_F3), "preview");
  ImageProperties1 = MakeAction("ImageProperties1", QStringLiteral("Image Properties"), QKeySequence(Qt::Key_F4), "properties");
  RotateImageLeft1 = MakeAction("RotateImageLeft1", QStringLiteral("Rotate Image Left"), {}, "rotate-left");
  RotateImageRight1 = MakeAction("RotateImageRight1", QStringLiteral("Rotate Image Right"), {}, "rotate-right");
  connect(Paste1, &QAction::triggered, this, &Tfrm_Main::Paste1Click);
  connect(SelectAll1, &QAction::triggered, this, &Tfrm_Main::SelectAll1Click);
  connect(AddImages1, &QAction::triggered, this, &Tfrm_Main::btn_AddImagesClick);
  connect(AddFolderwithImages1, &QAction::triggered, this, &Tfrm_Main::btn_AddFolderClick);
  connect(RemoveImages1, &QAction::triggered, this, &Tfrm_Main::btn_RemoveImagesClick);
  connect(Preview1, &QAction::triggered, this, &Tfrm_Main::btn_PreviewClick);
  connect(ImageProperties1, &QAction::triggered, this, &Tfrm_Main::btn_ImagePropertiesClick);
  connect(RotateImageLeft1, &QAction::triggered, this, &Tfrm_Main::btn_RotateLeftClick);
  connect(RotateImageRight1, &QAction::triggered, this, &Tfrm_Main::btn_RotateRightClick);

  // Tasks. Remove Tasks shows Del but leaves the key to Remove Images: its shortcut only
  // acts while its own menu has the keyboard.
  AddTasks1 = MakeAction("AddTasks1", QStringLiteral("Add Tasks..."), QKeySequence(Qt::Key_Insert), "add");
  RemoveTasks1 = MakeAction("RemoveTasks1", QStringLiteral("Remove Tasks"), QKeySequence(Qt::Key_Delete), "remove");
  RemoveTasks1->setShortcutContext(Qt::WidgetShortcut);
  connect(AddTasks1, &QAction::triggered, this, &Tfrm_Main::btn_AddTasksClick);
  connect(RemoveTasks1, &QAction::triggered, this, &Tfrm_Main::btn_RemoveTasksClick);

  // Settings: check marks are the options.
  auto mark = [this](const char* name, const QString& text, bool on) {
    // The start values given here hold only until LoadSettingsNow applies the stored options on
    // the first show.
    QAction* a = MakeAction(name, text);
    a->setCheckable(true);
    a->setChecked(on);
    return a;
  };
  FitImageinFullPreview1 = mark("FitImageinFullPreview1", QStringLiteral("Fit Image in Full Preview Mode"), true);
  LoadEXIFThumbnails1 = mark("LoadEXIFThumbnails1", QStringLiteral("Load EXIF Thumbnails"), true);
  KeepImageTimestamps1 = mark("KeepImageTimestamps1", QStringLiteral("Keep Image Timestamps"), true);
  PreserveFolderStructure1 = mark("PreserveFolderStructure1", QStringLiteral("Preserve Folder Structure"), false);
  AutoRotatebyEXIFOrientation1 =
      mark("AutoRotatebyEXIFOrientation1", QStringLiteral("Auto-Rotate by EXIF Orientation"), false);
  // Runs only: the processed preview always decodes at full size.
  FastDecode1 = mark("FastDecode1", QStringLiteral("Fast Decoding of Reduced Images"), false);
  // Qt shows the status tip in the status bar while the menu item is hovered.
  FastDecode1->setStatusTip(QStringLiteral(
      "Faster JPEG and raw decoding when the resize makes them at least half as small; "
      "output differs slightly"));
  RememberTaskSettings1 = mark("RememberTaskSettings1", QStringLiteral("Remember Task Settings"), false);
  MultipleTaskSelection1 = mark("MultipleTaskSelection1", QStringLiteral("Multiple Task Selection"), false);
  LoadDefaultSettings1 = MakeAction("LoadDefaultSettings1", QStringLiteral("Restore Default Settings"));
  // The other check marks have no slot. Their state is read where it is used: in CurrentOptions,
  // StartRun, the preview, the rotation and the task dialog.
  connect(LoadEXIFThumbnails1, &QAction::triggered, this, &Tfrm_Main::LoadEXIFThumbnails1Click);
  connect(LoadDefaultSettings1, &QAction::triggered, this, &Tfrm_Main::LoadDefaultSettings1Click);

  // View
  List1 = MakeAction("List1", QStringLiteral("List"), {}, "view-list");
  Thumbnails1 = MakeAction("Thumbnails1", QStringLiteral("Thumbnails"), {}, "view-thumbnails");
  List1->setCheckable(true);
  Thumbnails1->setCheckable(true);
  List1->setChecked(true);
  // In an exclusive group, checking one view action unchecks the other. The toolbar buttons are
  // not in the group, so the two click slots set them by hand.
  viewGroup_ = new QActionGroup(this);
  viewGroup_->setExclusive(true);
  viewGroup_->addAction(List1);
  viewGroup_->addAction(Thumbnails1);
  LogTab1 = mark("LogTab1", QStringLiteral("Log Tab"), true);
  // These are connected to triggered, not toggled, so the setChecked calls inside btn_ListClick
  // and ApplyOptions do not call these slots again.
  connect(List1, &QAction::triggered, this, &Tfrm_Main::btn_ListClick);
  connect(Thumbnails1, &QAction::triggered, this, &Tfrm_Main::btn_ThumbsClick);
  connect(LogTab1, &QAction::triggered, this, &Tfrm_Main::LogTab1Click);

  // Help
  Help2 = MakeAction("Help2", QStringLiteral("Help"), QKeySequence(Qt::Key_F1), "help");
  // While a check started from the menu runs, this action is disabled, and CheckforUpdate1Click
  // reads that state as "running".
  CheckforUpdate1 = MakeAction("CheckforUpdate1", QStringLiteral("Check for Update..."));
  CheckforUpdateonStartup1 = mark("CheckforUpdateonStartup1", QStringLiteral("Check for Update on Startup"), true);
  About1 = MakeAction("About1", QStringLiteral("About..."));
  connect(Help2, &QAction::triggered, this, &Tfrm_Main::Help2Click);
  connect(CheckforUpdate1, &QAction::triggered, this, &Tfrm_Main::CheckforUpdate1Click);
  connect(About1, &QAction::triggered, this, &Tfrm_Main::About1Click);

  // Popup menu of the image views: the same commands; its keys are shown only (the main
  // menu owns them), its enabling is set each time it opens.
  auto popupItem = [this](const char* name, const QString& text, const QKeySequence& key,
                          const char* icon, void (Tfrm_Main::*slot)()) {
    QAction* a = MakeAction(name, text, key, icon);
    a->setShortcutContext(Qt::WidgetShortcut);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  // The popup items call the same slots as the main-menu items. Because they belong only to
  // mnu_List, their keys are shown but never fire a second time.
  AddImages2 = popupItem("AddImages2", QStringLiteral("Add Images..."), QKeySequence(Qt::CTRL | Qt::Key_D), "add-images", &Tfrm_Main::btn_AddImagesClick);
  AddFolderwithImages2 = popupItem("AddFolderwithImages2", QStringLiteral("Add Folder with Images..."), {}, "add-folder", &Tfrm_Main::btn_AddFolderClick);
  RemoveImages2 = popupItem("RemoveImages2", QStringLiteral("Remove Images"), QKeySequence(Qt::Key_Delete), "remove", &Tfrm_Main::btn_RemoveImagesClick);
  Preview2 = popupItem("Preview2", QStringLiteral("Preview"), QKeySequence(Qt::Key_F3), "preview", &Tfrm_Main::btn_PreviewClick);
  ImageProperties2 = popupItem("ImageProperties2", QStringLiteral("Image Properties"), QKeySequence(Qt::Key_F4), "properties", &Tfrm_Main::btn_ImagePropertiesClick);
  RotateImageLeft2 = popupItem("RotateImageLeft2", QStringLiteral("Rotate Image Left"), {}, "rotate-left", &Tfrm_Main::btn_RotateLeftClick);
  RotateImageRight2 = popupItem("RotateImageRight2", QStringLiteral("Rotate Image Right"), {}, "rotate-right", &Tfrm_Main::btn_RotateRightClick);
}

void Tfrm_Main::BuildMenus() {
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("mnu_Main"));
  bar->setAccessibleName(QStringLiteral("Main menu"));
  auto menu = [bar](const char* name, const QString& title) {
    QMenu* m = bar->addMenu(title);
    m->setObjectName(QLatin1String(name));
    return m;
  };
  File1 = menu("File1", QStringLiteral("&File"));
  File1->addAction(New1);
  File1->addSeparator();
  File1->addAction(Open1);
  File1->addAction(Saveas1);
  File1->addSeparator();
  File1->addAction(StartProcess1);
  File1->addSeparator();
  File1->addAction(Exit1);

  Images1 = menu("Images1", QStringLiteral("&Images"));
  Images1->addAction(Paste1);
  Images1->addAction(SelectAll1);
  Images1->addSeparator();
  Images1->addAction(AddImages1);
  Images1->addAction(AddFolderwithImages1);
  Images1->addSeparator();
  Images1->addAction(RemoveImages1);
  Images1->addSeparator();
  Images1->addAction(Preview1);
  Images1->addAction(ImageProperties1);
  Images1->addSeparator();
  Images1->addAction(RotateImageLeft1);
  Images1->addAction(RotateImageRight1);
  // Paste is checked again each time the Images menu opens, as well as when the clipboard reports
  // a change.
  connect(Images1, &QMenu::aboutToShow, this, &Tfrm_Main::Images1Click);

  Tasks1 = menu("Tasks1", QStringLiteral("&Tasks"));
  Tasks1->addAction(AddTasks1);
  Tasks1->addSeparator();
  Tasks1->addAction(RemoveTasks1);

  Settings1 = menu("Settings1", QStringLiteral("&Settings"));
  Settings1->addAction(FitImageinFullPreview1);
  Settings1->addAction(LoadEXIFThumbnails1);
  Settings1->addSeparator();
  Settings1->addAction(KeepImageTimestamps1);
  Settings1->addAction(PreserveFolderStructure1);
  Settings1->addAction(AutoRotatebyEXIFOrientation1);
  Settings1->addAction(FastDecode1);
  Settings1->addSeparator();
  Settings1->addAction(RememberTaskSettings1);
  Settings1->addAction(MultipleTaskSelection1);
  Settings1->addSeparator();
  Settings1->addAction(LoadDefaultSettings1);

  View1 = menu("View1", QStringLiteral("&View"));
  View1->addAction(List1);
  View1->addAction(Thumbnails1);
  View1->addSeparator();
  View1->addAction(LogTab1);

  Help1 = menu("Help1", QStringLiteral("&Help"));
  Help1->addAction(Help2);
  Help1->addSeparator();
  Help1->addAction(CheckforUpdate1);
  Help1->addAction(CheckforUpdateonStartup1);
  Help1->addSeparator();
  Help1->addAction(About1);

  // One popup serves both image views. mnu_ListPopup sets which of its items are enabled just
  // before each popup.
  mnu_List = new QMenu(this);
  mnu_List->setObjectName(QStringLiteral("mnu_List"));
  mnu_List->addAction(AddImages2);
  mnu_List->addAction(AddFolderwithImages2);
  mnu_List->addSeparator();
  mnu_List->addAction(RemoveImages2);
  mnu_List->addSeparator();
  mnu_List->addAction(Preview2);
  mnu_List->addAction(ImageProperties2);
  mnu_List->addSeparator();
  mnu_List->addAction(RotateImageLeft2);
  mnu_List->addAction(RotateImageRight2);
  for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(lw_Files),
                                  static_cast<QAbstractItemView*>(lw_Thumbs)}) {
    // With CustomContextMenu the view emits customContextMenuRequested instead of showing a menu
    // of its own.
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& pos) {
      mnu_ListPopup();
      // For a scroll area, `pos` is given in viewport coordinates, so it is mapped to global
      // coordinates from the viewport, not from the view.
      mnu_List->popup(view->viewport()->mapToGlobal(pos));
    });
  }
}

QToolButton* Tfrm_Main::MakeButton(QToolBar* bar, const char* name, const QString& hint,
                                   const char* icon, const QString& text) {
  auto* b = new QToolButton(bar);
  b->setObjectName(QLatin1String(name));
  // The tooltip keeps the key, for example "(Ctrl+D)". The accessible name drops it through
  // HintName.
  b->setToolTip(hint);
  b->setAccessibleName(HintName(hint));
  b->setAutoRaise(true);
  // With TabFocus, clicking a button leaves the keyboard focus where it was, for example on the
  // image list. The button still receives focus by Tab.
  b->setFocusPolicy(Qt::TabFocus);
  if (icon) b->setIcon(PaletteIcon(QLatin1String(icon)));
  // A button with text shows it beside the icon, like Add Images and Start. All the others show
  // only the icon, and their hint acts as their label.
  if (!text.isEmpty()) {
    b->setText(text);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  } else {
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
  }
  bar->addWidget(b);
  return b;
}

void Tfrm_Main::BuildLayout() {
  // Main toolbar
  tlb_Main = new QToolBar(QStringLiteral("Main toolbar"), this);
  tlb_Main->setObjectName(QStringLiteral("tlb_Main"));
  tlb_Main->setAccessibleName(QStringLiteral("Main toolbar"));
  tlb_Main->setMovable(false);
  tlb_Main->setFloatable(false);
  tlb_Main->setIconSize(QSize(24, 24));
  addToolBar(Qt::TopToolBarArea, tlb_Main);
  btn_AddImages = MakeButton(tlb_Main, "btn_AddImages", QStringLiteral("Add Images (Ctrl+D)"), "add-images",
                             QStringLiteral("Add Images"));
  btn_AddFolder = MakeButton(tlb_Main, "btn_AddFolder", QStringLiteral("Add Folder with Images"), "add-folder");
  tlb_Main->addSeparator();
  btn_List = MakeButton(tlb_Main, "btn_List", QStringLiteral("List"), "view-list");
  btn_Thumbs = MakeButton(tlb_Main, "btn_Thumbs", QStringLiteral("Thumbnails"), "view-thumbnails");
  // The list and thumbnail buttons are checkable, but they are not grouped. btn_ListClick and
  // btn_ThumbsClick set both of them together with the matching menu action.
  btn_List->setCheckable(true);
  btn_Thumbs->setCheckable(true);
  btn_List->setChecked(true);
  tlb_Main->addSeparator();
  btn_Start = MakeButton(tlb_Main, "btn_Start", QStringLiteral("Start Process (F9)"), "start",
                         QStringLiteral(" Start"));
  connect(btn_AddImages, &QToolButton::clicked, this, &Tfrm_Main::btn_AddImagesClick);
  connect(btn_AddFolder, &QToolButton::clicked, this, &Tfrm_Main::btn_AddFolderClick);
  connect(btn_List, &QToolButton::clicked, this, &Tfrm_Main::btn_ListClick);
  connect(btn_Thumbs, &QToolButton::clicked, this, &Tfrm_Main::btn_ThumbsClick);
  connect(btn_Start, &QToolButton::clicked, this, &Tfrm_Main::btn_StartClick);

  // `bar` is taken by reference, so the caller's tb_Images or tb_Tasks pointer is set inside this
  // call. The MakeButton calls that follow depend on it.
  auto header = [](QWidget* pane, const char* labelName, const QString& title, QToolBar*& bar,
                   const char* barName, const QString& barTitle) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(4, 0, 0, 0);
    row->setSpacing(2);
    auto* label = new QLabel(title, pane);
    label->setObjectName(QLatin1String(labelName));
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    row->addWidget(label);
    bar = new QToolBar(barTitle, pane);
    bar->setObjectName(QLatin1String(barName));
    bar->setAccessibleName(barTitle);
    bar->setIconSize(QSize(16, 16));
    row->addWidget(bar);
    row->addStretch(1);
    return row;
  };

  // Image pane
  pnl_Images = new QWidget(this);
  pnl_Images->setObjectName(QStringLiteral("pnl_Images"));
  pnl_Images->setAccessibleName(QStringLiteral("Images"));
  pnl_Images->setMinimumWidth(100);
  auto* imagesLayout = new QVBoxLayout(pnl_Images);
  imagesLayout->setContentsMargins(0, 0, 0, 0);
  imagesLayout->setSpacing(0);
  imagesLayout->addLayout(header(pnl_Images, "lbl_Images", QStringLiteral("Images "), tb_Images,
                                 "tb_Images", QStringLiteral("Image commands")));
  btn_Preview = MakeButton(tb_Images, "btn_Preview", QStringLiteral("Preview (F3)"), "preview");
  btn_ImageProperties = MakeButton(tb_Images, "btn_ImageProperties", QStringLiteral("Image Properties (F4)"), "properties");
  tb_Images->addSeparator();
  btn_RotateLeft = MakeButton(tb_Images, "btn_RotateLeft", QStringLiteral("Rotate Image Left"), "rotate-left");
  btn_RotateRight = MakeButton(tb_Images, "btn_RotateRight", QStringLiteral("Rotate Image Right"), "rotate-right");
  tb_Images->addSeparator();
  btn_RemoveImages = MakeButton(tb_Images, "btn_RemoveImages", QStringLiteral("Remove Images (Del)"), "remove");
  connect(btn_Preview, &QToolButton::clicked, this, &Tfrm_Main::btn_PreviewClick);
  connect(btn_ImageProperties, &QToolButton::clicked, this, &Tfrm_Main::btn_ImagePropertiesClick);
  connect(btn_RotateLeft, &QToolButton::clicked, this, &Tfrm_Main::btn_RotateLeftClick);
  connect(btn_RotateRight, &QToolButton::clicked, this, &Tfrm_Main::btn_RotateRightClick);
  connect(btn_RemoveImages, &QToolButton::clicked, this, &Tfrm_Main::btn_RemoveImagesClick);

  lw_Files = new QTreeView(pnl_Images);
  lw_Files->setObjectName(QStringLiteral("lw_Files"));
  lw_Files->setAccessibleName(QStringLiteral("Image list"));
  // The report view and the grid share images_. A row index means the same image in both, which
  // lets the view-switching slots carry the selection from one to the other.
  lw_Files->setModel(images_);
  lw_Files->setRootIsDecorated(false);
  lw_Files->setItemsExpandable(false);
  lw_Files->setUniformRowHeights(true);
  lw_Files->setAllColumnsShowFocus(true);
  lw_Files->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lw_Files->setSelectionBehavior(QAbstractItemView::SelectRows);
  lw_Files->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lw_Files->setSortingEnabled(false);  // the model sorts itself (ColumnClick)
  QHeaderView* h = lw_Files->header();
  h->setObjectName(QStringLiteral("hdr_Files"));
  h->setAccessibleName(QStringLiteral("Image list columns"));
  h->setSectionsClickable(true);
  h->setSortIndicatorShown(true);
  // This indicator only shows the model's sort. lw_FilesColumnClick copies it back from the model
  // after each click.
  h->setSortIndicator(ImageListModel::ColName, Qt::AscendingOrder);
  h->setStretchLastSection(true);
  // These are starting widths; ApplyOptions replaces them with the stored ones.
  h->resizeSection(0, 150);
  h->resizeSection(1, 80);
  h->resizeSection(2, 100);
  // The model decides both the column and the direction for each click, for example reversing the
  // order on a second click of the same column.
  connect(h, &QHeaderView::sectionClicked, this, &Tfrm_Main::lw_FilesColumnClick);
  imagesLayout->addWidget(lw_Files, 1);

  lw_Thumbs = new QListView(pnl_Images);
  lw_Thumbs->setObjectName(QStringLiteral("lw_Thumbs"));
  lw_Thumbs->setAccessibleName(QStringLiteral("Image thumbnails"));
  // The loader must exist before SetUpView, which receives it together with the model.
  thumbLoader_ = new ThumbnailLoader(this);
  ThumbnailDelegate::SetUpView(lw_Thumbs, images_, thumbLoader_);
  // The report view is shown first. ApplyOptions may switch to the grid once the settings are
  // read.
  lw_Thumbs->hide();
  imagesLayout->addWidget(lw_Thumbs, 1);

  for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(lw_Files),
                                  static_cast<QAbstractItemView*>(lw_Thumbs)}) {
    view->setAcceptDrops(true);
    view->viewport()->setAcceptDrops(true);
    // DropOnly lets the views accept drops but never start a drag of their own rows.
    view->setDragDropMode(QAbstractItemView::DropOnly);
    // A scroll area delivers drag and drop events to its viewport. The filter on each viewport
    // therefore handles them before the view's own drop handling can.
    view->viewport()->installEventFilter(this);
  }
  // activated: a double click, or Enter on the current item.
  connect(lw_Files, &QAbstractItemView::activated, this, &Tfrm_Main::lw_FilesDblClick);
  connect(lw_Thumbs, &QAbstractItemView::activated, this, &Tfrm_Main::lw_ThumbsDblClick);

  // Task pane
  pnl_Tasks = new QWidget(this);
  pnl_Tasks->setObjectName(QStringLiteral("pnl_Tasks"));
  pnl_Tasks->setAccessibleName(QStringLiteral("Tasks"));
  pnl_Tasks->setMinimumWidth(100);
  auto* tasksLayout = new QVBoxLayout(pnl_Tasks);
  tasksLayout->setContentsMargins(0, 0, 0, 0);
  tasksLayout->setSpacing(0);
  tasksLayout->addLayout(header(pnl_Tasks, "lbl_Tasks", QStringLiteral("Tasks "), tb_Tasks, "tb_Tasks",
                                QStringLiteral("Task commands")));
  btn_AddTasks = MakeButton(tb_Tasks, "btn_AddTasks", QStringLiteral("Add Tasks (Ins)"), "add");
  mnu_Tasks = new QMenu(this);
  mnu_Tasks->setObjectName(QStringLiteral("mnu_Tasks"));
  // `kw` is copied into the connection, so each menu item keeps its own keyword. Its icon is named
  // "task-" followed by that keyword.
  auto taskItem = [this](QMenu* m, const char* name, const QString& text, const char* keyword) {
    QAction* a = m->addAction(text);
    a->setObjectName(QLatin1String(name));
    const QString kw = QLatin1String(keyword);
    a->setIcon(PaletteIcon(QStringLiteral("task-") + kw));
    connect(a, &QAction::triggered, this, [this, kw] { AddTaskFromMenu(kw); });
    return a;
  };
  taskItem(mnu_Tasks, "Resize1", QStringLiteral("Resize..."), TaskKeywords::Resize);
  taskItem(mnu_Tasks, "Watermark1", QStringLiteral("Watermark..."), TaskKeywords::Watermark);
  taskItem(mnu_Tasks, "Convert1", QStringLiteral("Convert..."), TaskKeywords::Convert);
  taskItem(mnu_Tasks, "Rename1", QStringLiteral("Rename..."), TaskKeywords::Rename);
  taskItem(mnu_Tasks, "RemoveInfo1", QStringLiteral("Remove Info"), TaskKeywords::RemoveInfo);
  taskItem(mnu_Tasks, "RemoveEXIF1", QStringLiteral("Remove EXIF"), TaskKeywords::RemoveExif);
  mnu_Tasks->addSeparator();
  QMenu* effects = mnu_Tasks->addMenu(QStringLiteral("Effects"));
  effects->setObjectName(QStringLiteral("Effects1"));
  taskItem(effects, "FlipVertical1", QStringLiteral("Flip Vertical"), TaskKeywords::FlipVertical);
  taskItem(effects, "FlipHorizontal1", QStringLiteral("Flip Horizontal"), TaskKeywords::FlipHorizontal);
  taskItem(effects, "Rotate1", QStringLiteral("Rotate..."), TaskKeywords::Rotate);
  taskItem(effects, "Colorize1", QStringLiteral("Colorize..."), TaskKeywords::Colorize);
  taskItem(effects, "Adjustment1", QStringLiteral("Adjustment..."), TaskKeywords::Adjustment);
  taskItem(effects, "Crop1", QStringLiteral("Crop..."), TaskKeywords::Crop);
  taskItem(effects, "Filter1", QStringLiteral("Filter..."), TaskKeywords::Filter);
  taskItem(effects, "Round1", QStringLiteral("Round..."), TaskKeywords::Round);
  taskItem(effects, "Shadow1", QStringLiteral("Shadow"), TaskKeywords::Shadow);
  // This item has no slot and no icon, and FormShow hides it.
  UpdateEXIF1 = mnu_Tasks->addAction(QStringLiteral("Update EXIF..."));
  UpdateEXIF1->setObjectName(QStringLiteral("UpdateEXIF1"));
  btn_AddTasks->setMenu(mnu_Tasks);
  // In MenuButtonPopup mode the arrow opens mnu_Tasks. The main part of the button emits clicked,
  // which opens the task dialog.
  btn_AddTasks->setPopupMode(QToolButton::MenuButtonPopup);
  connect(btn_AddTasks, &QToolButton::clicked, this, &Tfrm_Main::btn_AddTasksClick);
  tb_Tasks->addSeparator();
  btn_RemoveTasks = MakeButton(tb_Tasks, "btn_RemoveTasks", QStringLiteral("Remove Tasks (Del)"), "remove");
  connect(btn_RemoveTasks, &QToolButton::clicked, this, &Tfrm_Main::btn_RemoveTasksClick);

  lw_Tasks = new QTreeView(pnl_Tasks);
  lw_Tasks->setObjectName(QStringLiteral("lw_Tasks"));
  lw_Tasks->setAccessibleName(QStringLiteral("Task list"));
  lw_Tasks->setModel(tasks_);
  lw_Tasks->setRootIsDecorated(false);
  lw_Tasks->setItemsExpandable(false);
  lw_Tasks->setUniformRowHeights(true);
  lw_Tasks->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lw_Tasks->setSelectionBehavior(QAbstractItemView::SelectRows);
  lw_Tasks->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A header that cannot be clicked offers no sort, so the task order is never changed from the
  // header.
  lw_Tasks->header()->setSectionsClickable(false);
  lw_Tasks->header()->setStretchLastSection(true);
  // doubleClicked, not activated: pressing Enter on a task does not open its editor.
  connect(lw_Tasks, &QAbstractItemView::doubleClicked, this, &Tfrm_Main::lw_TasksDblClick);
  tasksLayout->addWidget(lw_Tasks, 1);

  spl_Left = new QSplitter(Qt::Horizontal, this);
  spl_Left->setObjectName(QStringLiteral("spl_Left"));
  spl_Left->setAccessibleName(QStringLiteral("Images and tasks"));
  spl_Left->addWidget(pnl_Images);
  spl_Left->addWidget(pnl_Tasks);
  spl_Left->setChildrenCollapsible(false);
  // The image pane keeps its width when the window grows; the task pane takes the rest.
  spl_Left->setStretchFactor(0, 0);
  spl_Left->setStretchFactor(1, 1);

  mem_Log = new QPlainTextEdit(this);
  mem_Log->setObjectName(QStringLiteral("mem_Log"));
  mem_Log->setAccessibleName(QStringLiteral("Log"));
  mem_Log->setReadOnly(true);
  mem_Log->setUndoRedoEnabled(false);
  // An always-shown scroll bar keeps the log's text width the same while the log grows.
  mem_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mem_Log->setMinimumHeight(100);

  spl_Bottom = new QSplitter(Qt::Vertical, this);
  spl_Bottom->setObjectName(QStringLiteral("spl_Bottom"));
  spl_Bottom->setAccessibleName(QStringLiteral("Lists and log"));
  spl_Bottom->addWidget(spl_Left);
  spl_Bottom->addWidget(mem_Log);
  spl_Bottom->setChildrenCollapsible(false);
  // When the window grows, the lists take the extra height and the log keeps its own.
  spl_Bottom->setStretchFactor(0, 1);
  spl_Bottom->setStretchFactor(1, 0);
  spl_Left->setMinimumHeight(100);
  setCentralWidget(spl_Bottom);
  // These sizes come from the member values present at construction. ApplyOptions sets them again
  // from the settings.
  spl_Left->setSizes({listWidth_, 255});
  spl_Bottom->setSizes({400, logHeight_});

  QStatusBar* sts = statusBar();
  sts->setObjectName(QStringLiteral("sts_Bar"));
  sts->setAccessibleName(QStringLiteral("Status"));
  sts_Text = new QLabel(sts);
  sts_Text->setObjectName(QStringLiteral("sts_Text"));
  sts_Text->setAccessibleName(QStringLiteral("Image count"));
  // With stretch 1 the count label takes the bar's width. A temporary showMessage from a rotation
  // hides it until that message ends.
  sts->addWidget(sts_Text, 1);
}

// ---------------------------------------------------------------------------------------
// Start-up and shut-down

void Tfrm_Main::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // showEvent also fires after a minimise and restore, so the start-up work is guarded to run only
  // on the first show.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void Tfrm_Main::FormShow() {
  setWindowTitle(kCaption);
  // These words are read at the first show. Before then StatusText has no words, but with no
  // images it returns an empty text anyway.
  wordImage_ = Translate(QStringLiteral("Pixmill"), QStringLiteral("92"), QStringLiteral("image"));
  wordImages_ = Translate(QStringLiteral("Pixmill"), QStringLiteral("93"), QStringLiteral("images"));
  wordSelected_ = Translate(QStringLiteral("Pixmill"), QStringLiteral("88"), QStringLiteral("selected"));
  AppendLog(kLogStart, LogColor::Black);
  lw_Files->header()->setSortIndicator(ImageListModel::ColName, Qt::AscendingOrder);
  RefreshImageCommands();
  // This must come before the centring below, because ApplyOptions resizes the window to its
  // stored size.
  LoadSettingsNow();
  if (const QScreen* s = screen()) {  // centred on the screen at its restored size
    const QRect area = s->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  UpdateEXIF1->setVisible(false);
  // The adding dialog is modal: it opens from the event loop, after the window is shown.
  QTimer::singleShot(0, this, &Tfrm_Main::AfterFirstShow);
}

void Tfrm_Main::AfterFirstShow() {
  // Files handed over before the first show are added first. In that case the start-up update
  // check is skipped for this run.
  if (!PendingFiles.isEmpty()) {
    // A fresh list of sources is saved as UTF-8 unless a project file read later sets another
    // encoding.
    projectEncoding_ = TextEncoding::Utf8;
    RunAddImages();
  } else if (CheckforUpdateonStartup1->isChecked()) {
    StartUpdateCheckOnStartup();
  }
}

void Tfrm_Main::StartUpdateCheckOnStartup() {
  // With no update address configured, the start-up check does nothing and reports nothing.
  if (UpdateUrl().isEmpty()) return;
  // This is cleared before the timer starts, so this check reports only a newer version.
  updateFromMenu_ = false;
  tmr_Update->start();
}

void Tfrm_Main::closeEvent(QCloseEvent* event) {
  SaveSettingsNow();  // a failure is reported; the window closes anyway
  event->accept();
}

void Tfrm_Main::Exit1Click() { close(); }

// ---------------------------------------------------------------------------------------
// Settings

AppOptions Tfrm_Main::CurrentOptions() const {
  AppOptions o;
  o.ViewList = List1->isChecked();
  o.ViewLog = LogTab1->isChecked();
  o.CheckforUpdateonStartup = CheckforUpdateonStartup1->isChecked();
  o.FitImageinFullPreview = FitImageinFullPreview1->isChecked();
  o.LoadEXIFThumbnails = LoadEXIFThumbnails1->isChecked();
  o.KeepImageTimestamps = KeepImageTimestamps1->isChecked();
  o.PreserveFolderStructure = PreserveFolderStructure1->isChecked();
  o.AutoOrient = AutoRotatebyEXIFOrientation1->isChecked();
  o.FastDecode = FastDecode1->isChecked();
  o.RememberTaskSettings = RememberTaskSettings1->isChecked();
  o.MultipleTaskSelection = MultipleTaskSelection1->isChecked();
  o.PHeight = previewHeight_;
  o.PWidth = previewWidth_;
  o.Height = height();
  o.Width = width();
  // A hidden pane reports a size of 0, so while it is hidden the last remembered width is stored
  // instead. value() also covers a size list that is too short.
  o.ListWidth = pnl_Images->isVisible() ? spl_Left->sizes().value(0, listWidth_) : listWidth_;
  // The hidden log reports 0 in the same way, so its height from before it was hidden is saved.
  o.LogHeight = mem_Log->isVisible() ? spl_Bottom->sizes().value(1, logHeight_) : logHeight_;
  const QHeaderView* h = lw_Files->header();
  o.Col0Width = h->sectionSize(0);
  o.Col1Width = h->sectionSize(1);
  o.Col2Width = h->sectionSize(2);
  o.Col3Width = h->sectionSize(3);
  return o;
}

void Tfrm_Main::ApplyOptions(const AppOptions& o) {
  // The click slots are called so that both views, both toolbar buttons and the menu check agree
  // with the stored view.
  if (o.ViewList)
    btn_ListClick();
  else
    btn_ThumbsClick();
  LogTab1->setChecked(o.ViewLog);
  CheckforUpdateonStartup1->setChecked(o.CheckforUpdateonStartup);
  FitImageinFullPreview1->setChecked(o.FitImageinFullPreview);
  LoadEXIFThumbnails1->setChecked(o.LoadEXIFThumbnails);
  // setChecked does not emit triggered, so the thumbnail loader is told about the stored choice
  // directly.
  LoadEXIFThumbnails1Click();
  KeepImageTimestamps1->setChecked(o.KeepImageTimestamps);
  PreserveFolderStructure1->setChecked(o.PreserveFolderStructure);
  AutoRotatebyEXIFOrientation1->setChecked(o.AutoOrient);
  FastDecode1->setChecked(o.FastDecode);
  RememberTaskSettings1->setChecked(o.RememberTaskSettings);
  MultipleTaskSelection1->setChecked(o.MultipleTaskSelection);
  previewHeight_ = o.PHeight;
  previewWidth_ = o.PWidth;
  // A stored size of 0 gives 640x480, the minimum; 100000 gives 16384.
  resize(Clamp(o.Width, minimumWidth(), kMaxExtent), Clamp(o.Height, minimumHeight(), kMaxExtent));
  listWidth_ = Clamp(o.ListWidth, 100, kMaxExtent);
  logHeight_ = Clamp(o.LogHeight, 100, kMaxExtent);
  // Before the first layout the splitter may still be narrow. For example, listWidth_ 300 on a
  // 200-pixel splitter gives a total of 400 and sizes {300, 100}, which keeps the image pane's
  // stored width.
  const int splitWidth = std::max(spl_Left->width(), listWidth_ + 100);
  spl_Left->setSizes({listWidth_, splitWidth - listWidth_});
  // The slot is called, not triggered, so that the log's visibility and height follow the check
  // state just set.
  LogTab1Click();
  QHeaderView* h = lw_Files->header();
  // Column widths from 0 to 16384 are kept as stored, so a column of width 0 stays hidden.
  h->resizeSection(0, Clamp(o.Col0Width, 0, kMaxExtent));
  h->resizeSection(1, Clamp(o.Col1Width, 0, kMaxExtent));
  h->resizeSection(2, Clamp(o.Col2Width, 0, kMaxExtent));
  h->resizeSection(3, Clamp(o.Col3Width, 0, kMaxExtent));
}

void Tfrm_Main::LoadSettingsNow() {
  AppOptions o;
  // LoadSettings fills both the window options and the task settings; only the window options are
  // applied here.
  LoadSettings(SettingsFilePath(), o, taskSettings_);
  ApplyOptions(o);
}

bool Tfrm_Main::SaveSettingsNow() {
  // SaveSettings reports a failure by throwing. The message text is decoded as local 8-bit, and
  // false is returned, which closeEvent does not use.
  try {
    SaveSettings(SettingsFilePath(), CurrentOptions(), taskSettings_);
    return true;
  } catch (const std::exception& e) {
    QMessageBox box(QMessageBox::Critical, kCaption, QString::fromLocal8Bit(e.what()), QMessageBox::Ok, this);
    box.exec();
    return false;
  }
}

void Tfrm_Main::LoadDefaultSettings1Click() {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Question"), kRestoreQuestion,
                  QMessageBox::Yes | QMessageBox::No, this);
  if (box.exec() != QMessageBox::Yes) return;
  // The restored default size only shows on a normal window, so a maximised, minimised or
  // full-screen window is made normal first.
  if (isMaximized() || isMinimized() || isFullScreen()) showNormal();
  AppOptions o;
  // This fills both `o` and taskSettings_ with the defaults. ApplyOptions then shows the window
  // part.
  RestoreDefaultSettings(SettingsFilePath(), o, taskSettings_);
  ApplyOptions(o);
}

void Tfrm_Main::LoadEXIFThumbnails1Click() {
  thumbLoader_->SetUseExifThumbnails(LoadEXIFThumbnails1->isChecked());
}

// ---------------------------------------------------------------------------------------
// Log

void Tfrm_Main::AppendLog(const QString& text, uint32_t color) { AppendLogLines({LogLine{text, color}}); }

void Tfrm_Main::AppendLogLines(const std::vector<LogLine>& lines) {
  // An empty list adds nothing. Without this return, the scroll bar would still jump to the end.
  if (lines.empty()) return;
  QScrollBar* bar = mem_Log->verticalScrollBar();
  QTextCursor c(mem_Log->document());
  c.movePosition(QTextCursor::End);
  c.beginEditBlock();
  for (const LogLine& line : lines) {
    // A new empty document already holds one empty block. logStarted_ therefore keeps the first
    // line from being preceded by a blank one.
    if (logStarted_) c.insertBlock();
    logStarted_ = true;
    // Plain lines take the palette's text colour (black on a light desktop, readable on a
    // dark one); the other three keep their colour.
    QTextCharFormat f;
    if (line.color != LogColor::Black) f.setForeground(LogQColor(line.color));
    // An empty format is set on the cursor as well. Otherwise a coloured line's colour would carry
    // over to the next plain line.
    c.setCharFormat(f);
    c.insertText(line.text, f);
  }
  c.endEditBlock();
  // The log scrolls to its end after each batch of lines, once per call rather than once per line.
  bar->setValue(bar->maximum());
}

std::vector<LogLine> Tfrm_Main::LogLines() const {
  std::vector<LogLine> out;
  // After btn_NewClick clears the log, the document still holds one empty block. Checking
  // logStarted_ makes that state count as no lines.
  if (!logStarted_) return out;
  for (QTextBlock b = mem_Log->document()->begin(); b.isValid(); b = b.next()) {
    LogLine line{b.text(), LogColor::Black};
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat f = it.fragment().charFormat();
      // Only the first fragment of each line is examined; a line without a foreground colour
      // counts as Black.
      if (f.hasProperty(QTextFormat::ForegroundBrush)) line.color = LogColorOf(f.foreground().color());
      break;
    }
    out.push_back(line);
  }
  return out;
}

void Tfrm_Main::LogTab1Click() {
  const bool show = LogTab1->isChecked();
  // The height is remembered before hiding, because a hidden log's splitter size is 0.
  if (!show && mem_Log->isVisible()) logHeight_ = spl_Bottom->sizes().value(1, logHeight_);
  mem_Log->setVisible(show);
  if (show) {
    // For example, a 300-pixel splitter with logHeight_ 250 gets a total of 350 and sizes {100,
    // 250}, so the lists keep at least 100 pixels.
    const int total = std::max(spl_Bottom->height(), logHeight_ + 100);
    spl_Bottom->setSizes({total - logHeight_, logHeight_});
  }
}

// ---------------------------------------------------------------------------------------
// Image list

bool Tfrm_Main::IsThumbnailView() const { return Thumbnails1->isChecked(); }

QList<int> Tfrm_Main::SelectedImageRows() const {
  // Distinct rows of the shown view's selection: the grid may select several columns of a
  // row (Select All), the report whole rows.
  const QItemSelectionModel* sel = IsThumbnailView() ? lw_Thumbs->selectionModel() : lw_Files->selectionModel();
  // Ranges may overlap in rows, for example a grid range with several columns of one row. Sorting
  // and unique give each row once: {2, 2, 0} becomes {0, 2}.
  QList<int> rows;
  for (const QItemSelectionRange& r : sel->selection())
    for (int row = r.top(); row <= r.bottom(); ++row) rows << row;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

QString Tfrm_Main::StatusText() const {
  const int n = images_->Count();
  if (n == 0) return {};
  // For example, 12 images with 3 selected give "12 images (3 selected)", and a single image uses
  // the singular word.
  QString text = QStringLiteral("%1 %2").arg(n).arg(n == 1 ? wordImage_ : wordImages_);
  const int k = int(SelectedImageRows().size());
  if (k > 0) text += QStringLiteral(" (%1 %2)").arg(k).arg(wordSelected_);
  return text;
}

void Tfrm_Main::RefreshImageCommands() {
  const int k = int(SelectedImageRows().size());
  // Remove works on any non-empty selection. Preview, properties and the two rotations need
  // exactly one selected image.
  RemoveImages1->setEnabled(k > 0);
  btn_RemoveImages->setEnabled(k > 0);
  for (QAction* a : {Preview1, ImageProperties1, RotateImageLeft1, RotateImageRight1}) a->setEnabled(k == 1);
  for (QToolButton* b : {btn_Preview, btn_ImageProperties, btn_RotateLeft, btn_RotateRight}) b->setEnabled(k == 1);
  sts_Text->setText(StatusText());
}

void Tfrm_Main::mnu_ListPopup() {
  const int k = int(SelectedImageRows().size());
  // The popup follows the same rule as the main menu, applied when the popup opens rather than on
  // each selection change.
  RemoveImages2->setEnabled(k > 0);
  for (QAction* a : {Preview2, ImageProperties2, RotateImageLeft2, RotateImageRight2}) a->setEnabled(k == 1);
}

void Tfrm_Main::lw_FilesColumnClick(int column) {
  // The model decides the column and the direction. The indicator is then set from what the model
  // reports, so header and model cannot disagree.
  images_->ColumnClick(column);
  lw_Files->header()->setSortIndicator(images_->SortColumn(),
                                       images_->SortDescending() ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void Tfrm_Main::btn_ListClick() {
  btn_List->setChecked(true);
  btn_Thumbs->setChecked(false);
  List1->setChecked(true);
  lw_Files->show();
  QItemSelectionModel* grid = lw_Thumbs->selectionModel();
  const QModelIndex current = grid->currentIndex();
  // Only a grid item that is both current and selected is carried over, and it becomes the one
  // selected row of the list.
  if (current.isValid() && grid->isSelected(current)) {
    lw_Files->selectionModel()->setCurrentIndex(
        images_->index(current.row(), 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    lw_Files->scrollTo(images_->index(current.row(), 0));
  }
  // The grid's selection is cleared so that a later switch back to the grid starts from the list's
  // selection, not an old one.
  grid->clear();
  lw_Thumbs->hide();
  if (!refillingGrid_) thumbLoader_->Clear();  // the hidden grid holds no pictures
  lw_Files->setFocus();
  RefreshImageCommands();
}

void Tfrm_Main::btn_ThumbsClick() {
  btn_List->setChecked(false);
  btn_Thumbs->setChecked(true);
  Thumbnails1->setChecked(true);
  // This is read before lw_Files is hidden, because hiding the focused widget moves the focus
  // elsewhere.
  const bool hadFocus = lw_Files->hasFocus();
  const QModelIndexList rows = lw_Files->selectionModel()->selectedRows(0);
  // Only a single selected row carries over to the grid; a larger selection is dropped.
  const int remembered = rows.size() == 1 ? rows.first().row() : -1;
  lw_Files->selectionModel()->clearSelection();
  lw_Files->hide();
  QItemSelectionModel* grid = lw_Thumbs->selectionModel();
  grid->clear();
  lw_Thumbs->show();
  // Cells on screen are requested as they paint; the rest follow in list order.
  thumbLoader_->Prefetch(images_->FullPaths());
  if (remembered >= 0) {
    const QModelIndex i = images_->index(remembered, ImageListModel::ColName);
    grid->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
    lw_Thumbs->scrollTo(i);
  }
  if (hadFocus) lw_Thumbs->setFocus();
  RefreshImageCommands();
}

void Tfrm_Main::btn_RemoveImagesClick() {
  const QList<int> rows = SelectedImageRows();
  if (rows.isEmpty()) return;
  // When every row is selected, Clear empties the model in one step instead of removing each row.
  if (rows.size() == images_->Count())
    images_->Clear();
  else
    images_->RemoveRows(rows);
  // After a removal, the grid starts again with no selection.
  if (IsThumbnailView()) lw_Thumbs->selectionModel()->clearSelection();
  RefreshImageCommands();
}

void Tfrm_Main::SelectAll1Click() {
  if (IsThumbnailView())
    lw_Thumbs->selectAll();
  else
    lw_Files->selectAll();
  RefreshImageCommands();
}

// Preview, properties, the lossless rotations and opening act on the current image; all but
// opening need exactly one selected image.
void Tfrm_Main::btn_PreviewClick() {
  // These lambdas are evaluated each time the preview asks, so they follow the selection that
  // `step` moves while the preview stays open.
  if (SelectedImageRows().size() != 1) return;
  // The current image: the first selected row of the list, or the grid's current
  // thumbnail.
  const auto currentRow = [this]() -> int {
    const QList<int> rows = SelectedImageRows();
    if (!rows.isEmpty()) return rows.first();
    const QModelIndex current =
        IsThumbnailView() ? lw_Thumbs->selectionModel()->currentIndex() : lw_Files->selectionModel()->currentIndex();
    return current.isValid() ? current.row() : -1;
  };
  PreviewSource source;
  source.currentPath = [this, currentRow] {
    const int row = currentRow();
    // If the row is out of range, for example after the list shrank, the result is an empty path.
    return row >= 0 && row < images_->Count() ? images_->At(row).FullPath() : QString();
  };
  // The arrow keys move the selection to the next or previous image; it stays moved.
  source.step = [this, currentRow](int delta) {
    const int row = currentRow();
    const int next = row + delta;
    // Moving past either end is refused. For example, row 0 with delta -1 gives next = -1, so the
    // result is false and the selection stays.
    if (row < 0 || next < 0 || next >= images_->Count()) return false;
    if (IsThumbnailView()) {
      const QModelIndex i = images_->index(next, ImageListModel::ColName);
      lw_Thumbs->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
      lw_Thumbs->scrollTo(i);
    } else {
      const QModelIndex i = images_->index(next, 0);
      lw_Files->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
      lw_Files->scrollTo(i);
    }
    RefreshImageCommands();
    return true;
  };
  Tfrm_Preview preview(taskSettings_, tasks_->List(), FitImageinFullPreview1->isChecked(),
                       QSize(previewWidth_, previewHeight_), std::move(source), this);
  preview.SetAutoOrient(AutoRotatebyEXIFOrientation1->isChecked());
  // The dialog is modal. Its closed size is read only after exec returns.
  preview.exec();
  // Saved with the settings when the program closes.
  previewWidth_ = preview.ClosedSize().width();
  previewHeight_ = preview.ClosedSize().height();
}

QString Tfrm_Main::CurrentImagePath() const {
  const QList<int> rows = SelectedImageRows();
  int row = -1;
  if (IsThumbnailView()) {
    const QModelIndex current = lw_Thumbs->selectionModel()->currentIndex();
    // In the grid, the current cell wins if it is selected. Otherwise the first selected row is
    // used.
    row = current.isValid() && lw_Thumbs->selectionModel()->isSelected(current) ? current.row()
                                                                                : rows.value(0, -1);
  } else {
    row = rows.value(0, -1);
  }
  // An out-of-range row gives an empty path, which every caller treats as "nothing to do".
  return row >= 0 && row < images_->Count() ? images_->At(row).FullPath() : QString();
}

void Tfrm_Main::btn_ImagePropertiesClick() {
  if (SelectedImageRows().size() != 1) return;
  const QString path = CurrentImagePath();
  if (path.isEmpty() || !QFileInfo::exists(path)) return;  // a file that is gone: nothing
  ShowImageProperties(path, this);
}

void Tfrm_Main::btn_RotateLeftClick() { RotateCurrentImage(true); }
void Tfrm_Main::btn_RotateRightClick() { RotateCurrentImage(false); }

void Tfrm_Main::RotateCurrentImage(bool left) {
  // rotating_ is set until the worker's result arrives, so a second rotation click in the meantime
  // is ignored.
  if (rotating_ || SelectedImageRows().size() != 1) return;
  const QString path = CurrentImagePath();
  if (path.isEmpty()) return;
  const QString name = QFileInfo(path).fileName();
  const bool keep = KeepImageTimestamps1->isChecked();
  const jpegrotate::Direction direction = left ? jpegrotate::Direction::Left : jpegrotate::Direction::Right;
  rotating_ = true;
  // This message stays until the result replaces it.
  statusBar()->showMessage(QStringLiteral("Rotating %1...").arg(name));
  // The file is read, turned, checked and written off the user-interface thread; the
  // commands stay where they are and a second rotation waits for this one.
  auto* watcher = new QFutureWatcher<jpegrotate::Result>(this);
  // `path` and `name` are copied into the connection. The result therefore names the file that was
  // rotated, even if the selection has moved since.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, path, name] {
    // deleteLater, because the watcher is still delivering this signal when the handler runs.
    watcher->deleteLater();
    rotating_ = false;
    const jpegrotate::Result r = watcher->result();
    if (!r.ok) {
      // A non-JPEG file gets its own wording. Any other failure shows the error text the rotation
      // returned.
      statusBar()->showMessage(r.notJpeg ? QStringLiteral("%1 was not rotated: only JPEG files are rotated in place").arg(name)
                                         : QStringLiteral("%1 was not rotated: %2").arg(name, r.error));
      return;
    }
    // This message disappears after 5000 ms and the image count shows again.
    statusBar()->showMessage(QStringLiteral("%1 rotated").arg(name), 5000);
    // The cached thumbnails show the old turn (with the time stamp kept, the cache would
    // even take them for current): drop them so that the grid makes them again.
    for (int side : {128, 256}) QFile::remove(ThumbnailLoader::CachePath(path, side));
    thumbLoader_->Forget(path);
    if (IsThumbnailView()) lw_Thumbs->viewport()->update();
  });
  // The lambda captures only values, so the worker thread never touches the window or its models.
  watcher->setFuture(QtConcurrent::run([path, direction, keep] { return jpegrotate::RotateFile(path, direction, keep); }));
}

void Tfrm_Main::lw_FilesDblClick() {
  // With no selection nothing opens, even if the grid has a current cell.
  if (SelectedImageRows().isEmpty()) return;
  const QString path = CurrentImagePath();
  // The desktop decides the program; when none handles the file nothing is reported.
  if (!path.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void Tfrm_Main::lw_ThumbsDblClick() { lw_FilesDblClick(); }

// ---------------------------------------------------------------------------------------
// Adding images and project files

void Tfrm_Main::RunAddImages() {
  // This is read before the dialog runs, to know whether the grid has to be refilled afterwards.
  const bool thumbs = IsThumbnailView();
  {
    // The dialog lives in its own scope. Its destructor waits for its worker thread before the
    // grid is refilled.
    Tfrm_Insert dialog(*images_, PendingFiles, this);
    dialog.exec();
  }
  if (thumbs) {
    // The grid is refilled from the list; the thumbnails already made are kept.
    refillingGrid_ = true;
    btn_ListClick();
    btn_ThumbsClick();
    refillingGrid_ = false;
  }
  // The pending list is emptied only after the dialog has read it.
  PendingFiles.clear();
  RefreshImageCommands();
}

void Tfrm_Main::AddPaths(const QStringList& paths) {
  PendingFiles = paths;
  // Paths added this way count as a new source, so a later save writes UTF-8.
  projectEncoding_ = TextEncoding::Utf8;
  RunAddImages();
}

void Tfrm_Main::btn_AddImagesClick() {
  const QStringList files = QFileDialog::getOpenFileNames(this, QStringLiteral("Add Images"), lastFolder_,
                                                          ImageDialogFilter());
  if (files.isEmpty()) return;
  // The next file dialog opens in the folder of the first chosen file.
  lastFolder_ = QFileInfo(files.first()).absolutePath();
  AddPaths(files);
}

void Tfrm_Main::btn_AddFolderClick() {
  const QString folder = QFileDialog::getExistingDirectory(this, kAddFolderTitle, lastFolder_,
                                                           QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return;
  lastFolder_ = folder;
  AddPaths({folder});
}

// The test is the same as LocalPaths uses, so Paste and a drop accept exactly the paths that would
// be added.
bool Tfrm_Main::HoldsLocalFiles(const QMimeData* mime) { return !LocalPaths(mime).isEmpty(); }

void Tfrm_Main::SetPasteEnabled() { Paste1->setEnabled(HoldsLocalFiles(QApplication::clipboard()->mimeData())); }

void Tfrm_Main::Images1Click() { SetPasteEnabled(); }

void Tfrm_Main::Paste1Click() {
  // The clipboard is checked again at the moment of use, in case it changed since Paste was last
  // enabled.
  SetPasteEnabled();
  if (!Paste1->isEnabled()) return;
  AddPaths(LocalPaths(QApplication::clipboard()->mimeData()));
}

void Tfrm_Main::DropPaths(const QStringList& paths, bool onListView) {
  PendingFiles = paths;
  // A drop on the list view does not count as a new source for the project encoding.
  if (!onListView) projectEncoding_ = TextEncoding::Utf8;
  RunAddImages();
}

bool Tfrm_Main::eventFilter(QObject* watched, QEvent* event) {
  const bool listView = watched == lw_Files->viewport();
  if (listView || watched == lw_Thumbs->viewport()) {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so a single cast covers both event types.
        auto* e = static_cast<QDragMoveEvent*>(event);
        if (HoldsLocalFiles(e->mimeData())) {
          e->setDropAction(Qt::CopyAction);
          e->accept();
        } else {
          e->ignore();
        }
        // Returning true keeps the view from applying its own drag handling to the same event.
        return true;
      }
      case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        const QStringList paths = LocalPaths(e->mimeData());
        if (paths.isEmpty()) {
          e->ignore();
          return true;
        }
        e->setDropAction(Qt::CopyAction);
        e->accept();
        // The drag source waits for the drop to end: the modal dialog opens afterwards.
        QTimer::singleShot(0, this, [this, paths, listView] { DropPaths(paths, listView); });
        return true;
      }
      default:
        break;
    }
  }
  // All other events, and events of other objects, take the normal path.
  return QMainWindow::eventFilter(watched, event);
}

void Tfrm_Main::btn_NewClick() {
  mem_Log->clear();
  // This is reset before AppendLog, so the start line goes into the cleared log without a blank
  // line above it.
  logStarted_ = false;
  AppendLog(kLogStart, LogColor::Black);
  // The grid's selection is cleared before the model is emptied, so nothing is left selected when
  // rows reappear.
  lw_Thumbs->selectionModel()->clear();
  images_->Clear();
  thumbLoader_->Clear();
  tasks_->Clear();
  RefreshImageCommands();
  RefreshTaskCommands();
}

void Tfrm_Main::btn_OpenClick() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open"), lastFolder_, kProjectFilter);
  if (path.isEmpty()) return;
  lastFolder_ = QFileInfo(path).absolutePath();
  OpenProject(path);
}

void Tfrm_Main::OpenProject(const QString& path) {
  // A missing file is ignored without a message.
  if (!QFileInfo::exists(path)) return;  // a name typed by hand that names nothing
  const ProjectReadResult r = ReadProjectFile(path);
  if (!r.ok) {
    Warn(this, r.error);
    return;
  }
  if (r.truncated)
    AppendLog(QStringLiteral("Only the first %1 paths of %2 were read.").arg(r.paths.size()).arg(path),
              LogColor::Red);
  PendingFiles = r.paths;
  // Only a marked encoding (a UTF-8 BOM or UTF-16 in either byte order) is kept for saving;
  // everything else is saved as plain UTF-8.
  const bool marked = r.encoding == TextEncoding::Utf8Bom || r.encoding == TextEncoding::Utf16LE ||
                      r.encoding == TextEncoding::Utf16BE;
  projectEncoding_ = marked ? r.encoding : TextEncoding::Utf8;
  RunAddImages();
}

void Tfrm_Main::btn_SaveClick() {
  QFileDialog dialog(this, QStringLiteral("Save as"), lastFolder_, kProjectFilter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // If the user types a name without a suffix, the dialog adds ".pmf".
  dialog.setDefaultSuffix(QStringLiteral("pmf"));
  if (dialog.exec() != QDialog::Accepted) return;
  const QString path = dialog.selectedFiles().value(0);
  if (path.isEmpty()) return;
  lastFolder_ = QFileInfo(path).absolutePath();
  SaveProject(path);
}

bool Tfrm_Main::SaveProject(const QString& path) {
  QString error;
  // The paths are written in list order, in the encoding of the project last opened or UTF-8. On
  // failure the error text filled here is shown.
  if (WriteProjectFile(path, images_->FullPaths(), projectEncoding_, error)) return true;
  Warn(this, error);
  return false;
}

// ---------------------------------------------------------------------------------------
// Tasks

void Tfrm_Main::btn_AddTasksClick() {
  // The lambda reads the check mark each time the dialog calls it, so a change made while the
  // dialog is open takes effect.
  Tfrm_Task dialog(taskSettings_, *tasks_, [this] { return MultipleTaskSelection1->isChecked(); }, this);
  dialog.exec();
  RefreshTaskCommands();
}

void Tfrm_Main::AddTaskFromMenu(const QString& keyword) {
  const std::optional<TaskKind> kind = TaskKindFromKeyword(keyword);
  // A keyword that names no kind does nothing.
  if (!kind) return;
  const int row = ChooseTaskKind(*kind, taskSettings_, *tasks_, this);
  // A row of 0 or more is the task just added; it becomes the current row of the task list.
  if (row >= 0) lw_Tasks->setCurrentIndex(tasks_->index(row));
  RefreshTaskCommands();
}

void Tfrm_Main::btn_RemoveTasksClick() {
  QList<int> rows;
  for (const QModelIndex& i : lw_Tasks->selectionModel()->selectedRows(0)) rows << i.row();
  if (rows.isEmpty()) return;
  tasks_->RemoveRows(rows);
  RefreshTaskCommands();
}

void Tfrm_Main::lw_TasksDblClick() {
  // The first selected entry, in list order, opens its kind's editor; kinds without an
  // editor do nothing.
  QList<int> rows;
  for (const QModelIndex& i : lw_Tasks->selectionModel()->selectedRows(0)) rows << i.row();
  if (rows.isEmpty()) return;
  // selectedRows lists rows in the order they were selected. The smallest row is the first
  // selected entry in list order.
  const QString keyword = tasks_->List().At(*std::min_element(rows.begin(), rows.end())).keyword;
  const std::optional<TaskKind> kind = TaskKindFromKeyword(keyword);
  if (!kind) return;
  const int row = OpenTaskEditor(*kind, taskSettings_, *tasks_, this);
  if (row >= 0) lw_Tasks->setCurrentIndex(tasks_->index(row));
  RefreshTaskCommands();
}

void Tfrm_Main::RefreshTaskCommands() {
  // The selection model is tested before use, so a view without one counts as having no selection.
  const bool any = lw_Tasks->selectionModel() && lw_Tasks->selectionModel()->hasSelection();
  RemoveTasks1->setEnabled(any);
  btn_RemoveTasks->setEnabled(any);
}

// ---------------------------------------------------------------------------------------
// Batch run

void Tfrm_Main::btn_StartClick() {
  // An empty refusal means the run may start. Otherwise its text explains why not.
  const QString refusal = StartRefusal(images_->Count(), tasks_->List());
  if (!refusal.isEmpty()) {
    Warn(this, refusal);
    return;
  }
  // A missing chooser counts as cancelled, like an empty folder.
  const QString folder = chooseOutputFolder_ ? chooseOutputFolder_() : QString();
  if (folder.isEmpty()) return;
  StartRun(folder);
}

void Tfrm_Main::StartRun(const QString& chosen) {
  // A relative choice is resolved against the current directory. For example, "out/../photos"
  // becomes the absolute path of "photos".
  const QString folder = QDir::cleanPath(QDir::current().absoluteFilePath(chosen));
  // mkpath also succeeds for a folder that already exists. The isDir test catches a path that
  // names a regular file.
  if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
    Warn(this, QStringLiteral("The output folder \"%1\" cannot be created.").arg(folder));
    return;
  }
  {
    // A real file is created to prove the folder is writable. QTemporaryFile removes it again when
    // `probe` goes out of scope.
    QTemporaryFile probe(folder + QStringLiteral("/.pixmill-probe-XXXXXX"));
    if (!probe.open()) {
      Warn(this, QStringLiteral("The output folder \"%1\" cannot be written.").arg(folder));
      return;
    }
  }
  // The folder is remembered only after it has passed both checks.
  lastFolder_ = folder;

  BatchInput input;
  input.Images.reserve(size_t(images_->Count()));
  for (int i = 0; i < images_->Count(); ++i) {
    const ImageEntry& e = images_->At(i);
    // Each row gives its name and folder, in the current list order, which is the order the run
    // receives them.
    input.Images.push_back(BatchImage{e.Name, e.Path});
  }
  input.Tasks = tasks_->List();
  input.Settings = taskSettings_;
  input.KeepImageTimestamps = KeepImageTimestamps1->isChecked();
  input.PreserveFolderStructure = PreserveFolderStructure1->isChecked();
  input.AutoOrient = AutoRotatebyEXIFOrientation1->isChecked();
  input.FastDecode = FastDecode1->isChecked();
  input.OutputFolder = folder;

  // The header lines reach the log before the process dialog opens.
  AppendLogLines(RunHeaderLines(input));
  // The process dialog passes its log lines through this function, which appends them to the
  // window's log.
  Tfrm_Process dialog(std::move(input), [this](const std::vector<LogLine>& lines) { AppendLogLines(lines); },
                      this);
  dialog.exec();
}

// ---------------------------------------------------------------------------------------
// Help

QString Tfrm_Main::HelpFilePath() { return ::HelpFilePath(); }

void Tfrm_Main::Help2Click() { OpenHelp(this); }

QString Tfrm_Main::UpdateUrl() const {
  // The address comes from the "URL" key of the settings' Update section, as returned by
  // UpdateAddress. An empty result means no check is possible.
  return UpdateAddress(ProfileFile(SettingsFilePath()).ReadString(QStringLiteral("Update"), QStringLiteral("URL"), {}));
}

void Tfrm_Main::CheckforUpdate1Click() {
  if (!CheckforUpdate1->isEnabled()) return;  // a check from the menu is running
  if (UpdateUrl().isEmpty()) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Update"), QStringLiteral("No update address is configured."),
                    QMessageBox::Ok, this);
    box.exec();
    return;
  }
  // Disabled until the check ends: a second check from the menu cannot start meanwhile.
  CheckforUpdate1->setEnabled(false);
  updateFromMenu_ = true;
  tmr_Update->start();
}

void Tfrm_Main::tmr_UpdateTimer() {
  tmr_Update->stop();
  // The flag is copied now, so a later check does not change how this one reports.
  const bool fromMenu = updateFromMenu_;
  // Each check has its own download; it reports from the event loop and is deleted then.
  auto* fetcher = new UpdateFetcher({}, this);
  connect(fetcher, &UpdateFetcher::finished, this, [this, fetcher, fromMenu](const UpdateFetchResult& result) {
    fetcher->deleteLater();
    UpdateCheckDone(result, fromMenu);
  });
  // This is called after the connection, so the finished signal cannot be missed.
  fetcher->Start(QUrl(UpdateUrl()));
}

void Tfrm_Main::UpdateCheckDone(const UpdateFetchResult& result, bool fromMenu) {
  QString reason;
  // `reason` is filled only when the check fails, and is used only for the message shown from the
  // menu.
  switch (JudgeUpdate(result, QLatin1String(kPixmillVersion), &reason)) {
    case UpdateVerdict::Newer: {
      QMessageBox box(QMessageBox::Information, QStringLiteral("Update"),
                      QStringLiteral("A new version is available: ") + result.text +
                          QStringLiteral("\n\nDo you want to visit the download page now?"),
                      QMessageBox::Yes | QMessageBox::No, this);
      if (box.exec() == QMessageBox::Yes) {
        // The project's page; without one, the site that published the update file.
        QUrl page(QString::fromUtf8(kPixmillHomepageUrl));
        // Without a configured project page, the update file's address is resolved against "/",
        // which gives the root of its site.
        if (page.isEmpty()) page = QUrl(UpdateUrl()).resolved(QUrl(QStringLiteral("/")));
        QDesktopServices::openUrl(page);
      }
      break;
    }
    case UpdateVerdict::Latest:
      if (fromMenu) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Update"),
                        QStringLiteral("You are using the latest version."), QMessageBox::Ok, this);
        box.exec();
      }
      break;
    case UpdateVerdict::Failed:  // a start-up check stays silent
      if (fromMenu) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Update"), UpdateFailureMessage(reason),
                        QMessageBox::Ok, this);
        box.exec();
      }
      break;
  }
  // Only a check from the menu disabled the action, so only such a check enables it again.
  if (fromMenu) CheckforUpdate1->setEnabled(true);
}

void Tfrm_Main::About1Click() {
  // The About box is modal and lives only while it is open.
  Tfrm_About about(this);
  about.exec();
}
