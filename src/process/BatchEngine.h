#pragma once
// The batch run: one worker thread walks the images in list order, copies (only Rename
// checked) or hands each image to the image processor, keeps timestamps, mirrors folders,
// counts errors, and reports every log line, label and progress step to a front end.
//
// Reports are queued by the worker and delivered, in the order produced, on the thread
// that calls DeliverReports (the front end's thread). The overwrite question travels the
// same queue: the worker waits for the answer, which the front end gives from its
// BatchObserver::AskOverwrite.
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <time.h>

#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"

// Log colours, 0x00BBGGRR.
namespace LogColor {
inline constexpr uint32_t Black = 0x000000;
inline constexpr uint32_t Green = 0x008000;
inline constexpr uint32_t Red = 0x0000FF;
inline constexpr uint32_t Blue = 0xFF0000;
}  // namespace LogColor

// Answers of the overwrite prompt (the message-dialog results).
namespace OverwriteAnswer {
inline constexpr int Cancel = 2;
inline constexpr int Yes = 6;
inline constexpr int No = 7;
inline constexpr int YesToAll = 10;
}  // namespace OverwriteAnswer

struct BatchImage {
  QString Name;  // file name
  QString Path;  // folder, ends with '/'
  QString FullPath() const { return Path + Name; }
};

// Everything a run reads; nothing of it changes while the run goes.
struct BatchInput {
  std::vector<BatchImage> Images;
  TaskList Tasks;
  TaskSettings Settings;
  bool KeepImageTimestamps = true;
  bool PreserveFolderStructure = false;
  QString OutputFolder;
  // Images in flight at once (1: one worker, the images strictly one after another). With
  // more, every report, prompt and output is still the same as with one worker.
  int Jobs = 1;
  // Threads each image's operations may use (0: one per core); set on every worker thread.
  int ThreadsPerImage = 0;

  // Only Rename checked: files are copied, not decoded.
  bool IsCopyRun() const {
    return Tasks.IsTaskChecked(QStringLiteral("rename")) && Tasks.CheckedTaskCount() == 1;
  }
};

struct LogLine {
  QString text;
  uint32_t color = LogColor::Black;
  bool operator==(const LogLine&) const = default;
};

// Why a run cannot start ("Please add at least one image.", "... task.", "Please select
// at least one task."), or an empty string.
QString StartRefusal(int64_t imageCount, const TaskList& tasks);
// The header the Start command logs before the run: output folder, checked tasks, options.
std::vector<LogLine> RunHeaderLines(const BatchInput& input);
// done / total * 100, rounded half to even, with "%".
QString PercentText(int64_t done, int64_t total);
// "mm:ss"; the minutes wrap after 59:59.
QString ElapsedText(int64_t seconds);

struct ProcessJob {
  QString sourcePath;
  QString targetPath;
  QString outputName;
  bool save;
};

class ImageProcessor {
 public:
  virtual ~ImageProcessor() = default;
  // Loads, transforms and (when job.save) saves one image; returns false with a message on
  // failure (may also throw std::exception).
  virtual bool ProcessImage(const ProcessJob& job, QString& error) = 0;
};

struct BatchResult {
  int64_t total = 0;      // images in the run
  int64_t done = 0;       // images handled (OK or error)
  int64_t errors = 0;
  bool aborted = false;   // stopped by Cancel before the last image
};

// The front end. Every call arrives on the thread that calls DeliverReports, in the order
// the worker produced it.
class BatchObserver {
 public:
  virtual ~BatchObserver() = default;
  virtual void Log(const QString& text, uint32_t color) = 0;
  // k images done of n, e errors so far.
  virtual void Progress(int64_t done, int64_t total, int64_t errors) {}
  virtual void CurrentSource(const QString& name) {}
  virtual void CurrentTarget(const QString& outputName) {}
  // Why image `name` failed (the log line itself only says "... Error").
  virtual void ImageFailed(const QString& name, const QString& message) {}
  // The target `fileName` exists: return OverwriteAnswer::Yes, No, Cancel or YesToAll.
  virtual int AskOverwrite(const QString& fileName) = 0;
  // The last report of a run.
  virtual void Finished(const BatchResult& result) {}
};

class BatchEngine {
 public:
  BatchEngine(BatchInput input, BatchObserver& observer, ImageProcessor* processor = nullptr);
  // One processor per parallel worker (input.Jobs of them; the first may be the one given
  // to the constructor). Each processor is used by one worker thread only.
  void SetProcessors(std::vector<ImageProcessor*> processors) {
    processors_ = std::move(processors);
  }
  // Asks the worker to stop after the current image, answers a pending prompt with Cancel
  // and waits for the worker.
  ~BatchEngine();
  BatchEngine(const BatchEngine&) = delete;
  BatchEngine& operator=(const BatchEngine&) = delete;

  // Called by the worker (on the worker thread) when reports become available, that is when
  // one is queued while none is waiting, so that a front end with an event loop can schedule
  // DeliverReports(0) on its own thread; that call delivers everything queued by then.
  void SetNotifier(std::function<void()> notifier) { notifier_ = std::move(notifier); }

  // Starts the worker thread (once).
  void Start();
  // Cancel: the image in progress is finished, then the run ends with its summary.
  void RequestAbort() { abort_.store(true); }
  bool AbortRequested() const { return abort_.load(); }

  // Delivers the queued reports to the observer on the calling thread, waiting up to
  // timeoutMs for the first one. With coalesceMs > 0 deliveries come at most that often
  // (a question or the end of the run is delivered at once), which spares thread switches
  // when images are quick. Returns false once the final report has been delivered.
  bool DeliverReports(int timeoutMs, int coalesceMs = 0);
  // Start and deliver on the calling thread until the run has ended.
  BatchResult Run();

  bool IsFinished() const { return finishedDelivered_; }
  BatchResult Result() const;
  const BatchInput& Input() const { return input_; }

 private:
  struct Report;

  void Worker();
  void Deliver(Report& report);
  // The closing log line ("Done. ...") and the final report.
  void EmitSummary();
  // The whole work on image i (label, name, prompt, copy or processing, timestamp, log
  // line); returns false when the image failed.
  bool HandleImage(int64_t i);
  bool CopyImage(const QString& source, const QString& target, const QString& outputName,
                 QString& error);
  bool ProcessOne(const QString& source, const QString& target, const QString& outputName,
                  const timespec* sourceTime, QString& error);
  int Ask(const QString& fileName);

  // Parallel run: several workers, reports released strictly in list order.
  void ParallelWorker();
  void ParallelLoop(int worker);
  void WaitDecisionTurn(int64_t i);
  void DecisionDone();
  void WaitUntilFlushed(int64_t i);
  void CompleteImage(int64_t i, bool ok);

  void Enqueue(std::unique_ptr<Report> report);
  void Emit(int kind, const QString& text, uint32_t color = 0, int64_t a = 0, int64_t b = 0,
            int64_t c = 0, const QString& detail = QString());

  BatchInput input_;
  BatchObserver& observer_;
  ImageProcessor* processor_;
  std::function<void()> notifier_;
  bool copyRun_ = false;
  bool renameChecked_ = false;
  bool convertChecked_ = false;

  std::atomic<bool> abort_{false};
  std::atomic<bool> yesToAll_{false};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<bool> aborted_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Report>> queue_;
  bool closing_ = false;
  int urgent_ = 0;  // queued questions and end reports
  std::chrono::steady_clock::time_point lastDelivery_{};
  bool finishedDelivered_ = false;
  std::thread worker_;

  // Parallel run state (guarded by pmutex_). Images pass their overwrite decision in list
  // order (decisionTurn_); their reports wait in per-image buffers and are released in
  // list order once complete (flushed_ counts the released images).
  struct ImageSlot {
    std::vector<std::unique_ptr<Report>> reports;
    bool complete = false;
    bool ok = false;
    bool skipped = false;
  };
  std::vector<ImageProcessor*> processors_;
  std::mutex pmutex_;
  std::condition_variable pwake_;
  std::vector<ImageSlot> slots_;
  std::vector<char> duplicateTarget_;  // the target equals an earlier image's
  int64_t nextImage_ = 0;
  int64_t decisionTurn_ = 0;
  int64_t flushed_ = 0;
  int64_t orderedErrors_ = 0;
  bool parallel_ = false;
};

// Copies `source` to `target` with its content, permission bits and modification time:
// written to a hidden temporary file next to the target and renamed over it, so a failed
// copy leaves no partial file and an existing target stays intact. False with a message on
// failure.
bool CopyFileAtomically(const QString& source, const QString& target, QString& error);
// Sets the modification time of `path` (not following a symbolic link), leaving its
// access time. False with a message on failure.
bool SetModificationTime(const QString& path, const timespec& time, QString& error);
