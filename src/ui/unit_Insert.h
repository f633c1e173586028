#pragma once
// The adding dialog: turns pending file and folder paths into rows of the image list in two
// phases, searching folders and then reading each accepted file's information. Both phases
// run on a worker thread; the modal dialog shows the counts ("Searching for images... N
// found", "Adding images... i of n") and its Abort button stops the work at the next entry
// or file. Rows are appended to the model on the UI thread, in the order found.
#include <QDialog>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

class ImageListModel;
class QLabel;
class QPushButton;
class QTimer;

// The recursive image search of one folder: files whose extension (any case) is one of the
// accepted image extensions, hidden files skipped, hidden folders not entered; within a
// folder the files in name order, then the subfolders depth first. `onMatch` gets the
// folder (ending with '/') and the file name; the search stops before the next file once
// `abort` is set. Folders that cannot be listed are skipped.
void SearchImageFolder(const QString& folder, const std::atomic<bool>& abort,
                       const std::function<void(const QString& folder, const QString& name)>& onMatch);

class Tfrm_Insert : public QDialog {
  Q_OBJECT
 public:
  // `checkDuplicates` is decided by the caller: true when the list held rows when the
  // dialog was created.
  Tfrm_Insert(ImageListModel& list, QStringList pendingFiles, QWidget* parent = nullptr);
  ~Tfrm_Insert() override;

  // Files appended by the last run (for tests and the caller's log).
  int AddedCount() const;

  // Called on the worker thread after each match of the search (with the count found so
  // far) and before each file of the adding phase (with its number, from 1): lets a test act
  // at a known moment of the work. Set before the dialog is shown.
  void SetStepHook(std::function<void(bool adding, int number)> hook);

 public slots:
  void btn_AbortClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Esc and the window manager's close request: ignored, the dialog closes only by itself.
  void reject() override;

 private:
  struct Work;
  void StartWork();
  void Refresh();
  void WorkFinished();

  ImageListModel& list_;
  std::unique_ptr<Work> work_;
  QLabel* lbl_Add = nullptr;
  QLabel* Image1 = nullptr;
  QPushButton* btn_Abort = nullptr;
  QTimer* refresh_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
  bool addingShown_ = false;
  int added_ = 0;
};
