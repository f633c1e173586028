#pragma once
// The batch window: a small modal dialog that starts the batch engine about 100 ms after
// it is shown, shows the current source and target names, the elapsed time (stopped while
// an overwrite prompt is open), the percentage and a progress bar, and offers Cancel. The
// engine's reports arrive on the UI thread through a queued notifier; log lines are handed
// to the main window in batches, one call per event-loop turn, so the log never slows a run.
// The overwrite prompt is a QMessageBox with Yes / No / Yes to All / Cancel. Progress also
// goes to the desktop's taskbar entry (the Unity launcher D-Bus signal).
//
// The run is set up exactly as the command-line program sets up its runs (SetUpBatchRun),
// so the same images, tasks and settings write the same files and log the same lines. The
// window closes itself when the run has ended; Cancel, Enter, Esc and the window manager's
// close only ask the run to stop after the images in progress.
#include <QDialog>
#include <QElapsedTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "process/BatchEngine.h"
#include "process/BatchSetup.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TaskbarProgress;

class Tfrm_Process : public QDialog {
  Q_OBJECT
 public:
  // `appendLog` receives every log line of the run in order (the main window's AppendLog).
  // `jobs`: images processed at once (0: one per core, as pixmill-batch without -j); the
  // input's own Jobs and ThreadsPerImage are replaced by the shared setup.
  Tfrm_Process(BatchInput input, std::function<void(const std::vector<LogLine>&)> appendLog,
               QWidget* parent = nullptr, int jobs = 0);
  ~Tfrm_Process() override;

  const BatchResult& Result() const;

  // Esc: the same as Cancel; the window stays until the run has ended.
  void reject() override;

 public slots:
  // Cancel: the images in progress are finished, then the run ends with its summary.
  void btn_CancelClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Observer;
  friend class Observer;

  void StartRun();            // tmr_Start's tick
  void Notified();            // a queued call from the engine's notifier
  void Deliver();             // hands the queued reports to the observer
  void FlushLog();            // the pending log lines to appendLog, in one call
  void EndRun();              // after the last report: flush, clear the taskbar, close
  void ElapsedTick();
  void SetProgress(int64_t done, int64_t total, int64_t errors);
  OverwriteAnswer AskOverwrite(const QString& fileName);
  void SetLabel(QLabel* label, const QString& text);

  BatchInput input_;
  std::function<void(const std::vector<LogLine>&)> appendLog_;
  int jobs_ = 0;

  QLabel* lbl_Source = nullptr;
  QLabel* lbl_Dest = nullptr;
  QLabel* lbl_Of = nullptr;
  QLabel* lbl_Elapsed = nullptr;
  QLabel* lbl_Total = nullptr;
  QLabel* lbl_Percent = nullptr;
  QProgressBar* prg_Total = nullptr;
  QPushButton* btn_Cancel = nullptr;
  QTimer* tmr_Start = nullptr;
  QTimer* tmr_Elapsed = nullptr;
  QTimer* tmr_Deliver = nullptr;  // a coalesced delivery

  std::unique_ptr<TaskbarProgress> taskbar_;
  std::unique_ptr<Observer> observer_;
  BatchProcessors processors_;           // outlives engine_
  std::unique_ptr<BatchEngine> engine_;  // destroyed first
  BatchResult result_;
  std::vector<LogLine> pendingLog_;
  std::atomic<bool> posted_{false};      // a queued Notified() is on its way
  QElapsedTimer sinceDelivery_;
  int64_t elapsedSeconds_ = 0;
  QString lastPercent_;                  // the percentage shown
  bool started_ = false;
  bool abortRequested_ = false;
  bool delivering_ = false;
  bool redeliver_ = false;
  bool ended_ = false;
};
