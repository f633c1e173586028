#pragma once
// The batch window: a small modal dialog that starts the batch engine about 100 ms after
// it is shown, shows the current source and target names, the elapsed time (stopped while
// an overwrite prompt is open), the percentage and a progress bar, and offers Cancel. The
// engine's reports arrive on the UI thread through a queued notifier; log lines are handed
// to the main window in batches, one call per event-loop turn, so the log never slows a run.
// The overwrite prompt is a QMessageBox with Yes / No / Yes to All / Cancel. Progress also
// goes to the desktop's taskbar entry (the Unity launcher D-Bus signal).
#include <QDialog>
#include <functional>
#include <memory>
#include <vector>

#include "process/BatchEngine.h"

class Tfrm_Process : public QDialog {
  Q_OBJECT
 public:
  // `appendLog` receives every log line of the run in order (the main window's AppendLog).
  Tfrm_Process(BatchInput input, std::function<void(const std::vector<LogLine>&)> appendLog,
               QWidget* parent = nullptr);
  ~Tfrm_Process() override;

  const BatchResult& Result() const;
};
