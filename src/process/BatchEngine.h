#pragma once
// The batch run: worker threads take the images in list order, copy (only Rename checked)
// or hand each image to an image processor, keep timestamps, mirror folders, count errors,
// and report every log line, label and progress step to a front end.
//
// Reports are queued by the workers and delivered, in list order, on the thread that calls
// DeliverReports (the front end's thread). The overwrite question travels the same queue:
// the worker waits for the answer, which the front end gives from its
// BatchObserver::AskOverwrite. One worker or several give the same reports, prompts and
// outputs; several only finish sooner.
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

#include "process/RunTexts.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"

// The answers of the overwrite prompt.
enum class OverwriteAnswer {
  Cancel,    // the target is kept and the run stops after this image
  Yes,       // this target is replaced
  No,        // this target is kept
  YesToAll,  // this and every later target of the run is replaced without asking
};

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
  // Every image is turned upright by its EXIF orientation before the tasks (Pipeline).
  // Then no run is a copy run: a copied file would keep its turn.
  bool AutoOrient = false;
  // Images the resize reduces to half their size or less may be decoded at a reduced size
  // (Pipeline::SetFastDecode): faster, and not byte-identical to the exact (default) mode.
  // A copy run decodes nothing, so this leaves it a copy run.
  bool FastDecode = false;
  // The positions the images have in a larger list they were taken from (one per image,
  // ascending) and that list's size: sequence numbers and their width in the output names
  // come from these, so a run over part of a list names its images as the whole list's
  // run would. Empty: the images are the whole list.
  std::vector<int64_t> NameIndices;
  int64_t NameCount = 0;

  // Only Rename checked: files are copied, not decoded.
  bool IsCopyRun() const {
    return !AutoOrient && Tasks.IsTaskChecked(QStringLiteral("rename")) &&
           Tasks.CheckedTaskCount() == 1;
  }
};

// The header the Start command logs before the run: output folder, checked tasks, options.
std::vector<LogLine> RunHeaderLines(const BatchInput& input);

// The output file name and the target path the run gives image i of the input.
struct ImageTarget {
  QString outputName;
  QString path;
};
ImageTarget TargetOfImage(const BatchInput& input, size_t i);

struct ProcessJob {
  QString sourcePath;
  QString targetPath;
  QString outputName;
  bool save;
};

class ImageProcessor {
 public:
  virtual ~ImageProcessor() = default;
  // Called once per run on the worker thread that will use this processor, before any
  // image of the run is decoded: loads what the processing needs from libraries that
  // allocate on first use and do not survive a failed allocation (the font engine), while
  // memory is still plentiful. Failures are ignored here; the image step that needs the
  // library reports them.
  virtual void Prepare() {}
  // Loads, transforms and (when job.save) saves one image; returns false with a message on
  // failure (may also throw; std::bad_alloc then counts as "Not enough memory").
  virtual bool ProcessImage(const ProcessJob& job, QString& error) = 0;
};

// How one image ended, reported once per image that the run worked on.
struct ImageOutcome {
  enum Status { Written, Kept, Failed };  // Kept: the target existed and was not replaced
  int64_t index = 0;                      // position in the run's image list
  QString source;                         // full path
  QString target;                         // full path
  Status status = Written;
  QString error;                          // why it failed
  int64_t milliseconds = 0;               // time the image's work took
};

struct BatchResult {
  int64_t total = 0;      // images in the run
  int64_t done = 0;       // images handled (OK or error)
  int64_t errors = 0;
  bool aborted = false;   // stopped by Cancel before the last image
};

// The front end. Every call arrives on the thread that calls DeliverReports, in the order
// the images have in the list.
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
  // How an image ended; comes after its log line.
  virtual void ImageFinished(const ImageOutcome& outcome) {}
  // The target `fileName` exists: replace it?
  virtual OverwriteAnswer AskOverwrite(const QString& fileName) = 0;
  // The last report of a run.
  virtual void Finished(const BatchResult& result) {}
};

class BatchEngine {
 public:
  // `processors`: one per worker, each used by one worker thread only (null entries are
  // left out). A processing run uses min(input.Jobs, processors, images) workers, at
  // least one: a caller that passes one processor gets one worker whatever input.Jobs
  // says, and without any processor every image fails ("Image processing is not
  // available"). A copy run needs no processor and uses min(input.Jobs, images) workers.
  BatchEngine(BatchInput input, BatchObserver& observer,
              std::vector<ImageProcessor*> processors = {});
  // Asks the workers to stop after the current image, answers a pending prompt with Cancel
  // and waits for them.
  ~BatchEngine();
  BatchEngine(const BatchEngine&) = delete;
  BatchEngine& operator=(const BatchEngine&) = delete;

  // Called by a worker (on its thread) when reports become available, that is when one is
  // queued while none is waiting, so that a front end with an event loop can schedule
  // DeliverReports(0) on its own thread; that call delivers everything queued by then.
  void SetNotifier(std::function<void()> notifier) { notifier_ = std::move(notifier); }

  // Starts the run's thread (once). Throws std::system_error when the system cannot start
  // a thread; nothing of the run has happened then. Workers beyond the first that cannot
  // be started are done without: the run goes on with fewer.
  void Start();
  // Cancel: the images in progress are finished, then the run ends with its summary.
  void RequestAbort() { abort_.store(true); }
  bool AbortRequested() const { return abort_.load(); }

  // Delivers the queued reports to the observer on the calling thread, waiting up to
  // timeoutMs for the first one. With coalesceMs > 0 deliveries come at most that often
  // (a question or the end of the run is delivered at once), which spares thread switches
  // when images are quick. Returns false once the final report has been delivered.
  bool DeliverReports(int timeoutMs, int coalesceMs = 0);
  // Start and deliver on the calling thread until the run has ended.
  BatchResult Run();

  // Workers the run uses (see the constructor).
  int Workers() const { return workers_; }
  bool IsFinished() const { return finishedDelivered_; }
  BatchResult Result() const;
  const BatchInput& Input() const { return input_; }

 private:
  struct Report;
  // What one worker thread works with: its processor and the image it is on.
  struct WorkerState {
    ImageProcessor* processor = nullptr;
    int64_t image = -1;             // -1: reports belong to the run, not to an image
    bool decisionPending = false;   // the image has not yet passed its overwrite decision
    bool prepared = false;          // counted among the prepared workers
    bool kept = false;              // the image's existing target was not replaced
  };

  // The run's thread: the run's own reports, the workers, the summary. Never throws.
  void RunWorkers();
  void WorkerMain(WorkerState& worker) noexcept;
  void WorkerLoop(WorkerState& worker);
  void PrepareAndWait(WorkerState& worker);
  // The whole work on image i (label, name, prompt, copy or processing, timestamp, log
  // line); returns false when the image failed. Never throws.
  bool HandleImage(WorkerState& worker, int64_t i) noexcept;
  bool WorkOnImage(WorkerState& worker, int64_t i, QString& error);
  bool CopyImage(WorkerState& worker, const QString& source, const QString& target,
                 const QString& outputName, QString& error);
  bool ProcessOne(WorkerState& worker, const QString& source, const QString& target,
                  const QString& outputName, const timespec* sourceTime, QString& error);
  // The overwrite decision of an image: whether its target may be written. True when the
  // target does not exist or Yes to All was given earlier; otherwise the front end is
  // asked (Yes to All then holds for the rest of the run, Cancel stops it after this
  // image). Passes the decision turn on to the next image.
  bool MayWriteTarget(WorkerState& worker, const QString& target, const QString& outputName);
  OverwriteAnswer Ask(WorkerState& worker, const QString& fileName);

  void TakeDecisionTurn(int64_t i);
  void PassDecisionTurn(WorkerState& worker);
  void CompleteImage(int64_t i, bool ok, bool skipped) noexcept;

  // Reports. Each is queued for the front end, or, while an earlier image has not been
  // reported, kept with the worker's image until its turn. A report that cannot be
  // allocated is dropped: running out of memory never ends a worker.
  void ReportLog(WorkerState& worker, const LogLine& line) noexcept;
  void ReportSource(WorkerState& worker, const QString& name) noexcept;
  void ReportTarget(WorkerState& worker, const QString& outputName) noexcept;
  void ReportFailure(WorkerState& worker, const QString& name, const QString& message) noexcept;
  void ReportOutcome(WorkerState& worker, ImageOutcome outcome) noexcept;
  void ReportProgress(int64_t done, int64_t total, int64_t errors) noexcept;
  void ReportEnd() noexcept;
  void Post(WorkerState& worker, std::unique_ptr<Report> report);
  bool Enqueue(std::unique_ptr<Report>& report);
  void Deliver(Report& report);

  BatchInput input_;
  BatchObserver& observer_;
  std::vector<ImageProcessor*> processors_;
  std::function<void()> notifier_;
  bool copyRun_ = false;
  int workers_ = 1;

  std::atomic<bool> abort_{false};
  std::atomic<bool> yesToAll_{false};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<bool> aborted_{false};

  // The queue to the front end (guarded by mutex_).
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Report>> queue_;
  bool closing_ = false;
  bool ended_ = false;  // every report of the run is queued; the end follows them
  int urgent_ = 0;      // queued questions
  std::chrono::steady_clock::time_point lastDelivery_{};
  bool finishedDelivered_ = false;
  std::thread runner_;

  // Order of the images (guarded by pmutex_). Images pass their overwrite decision in list
  // order (decisionTurn_); their reports wait in per-image slots and are released in list
  // order (flushed_ counts the released images); the image at the head of the list
  // reports straight to the queue.
  struct ImageSlot {
    std::vector<std::unique_ptr<Report>> reports;
    bool complete = false;
    bool ok = false;
    bool skipped = false;
  };
  std::mutex pmutex_;
  std::condition_variable pwake_;
  std::vector<ImageSlot> slots_;
  std::vector<char> duplicateTarget_;  // the target equals an earlier image's
  int64_t nextImage_ = 0;
  int64_t decisionTurn_ = 0;
  int64_t flushed_ = 0;
  int64_t orderedErrors_ = 0;
  int started_ = 0;    // worker threads running
  int prepared_ = 0;   // workers whose processor is prepared
  bool launched_ = false;
};

// Copies `source` to `target` with its content, permission bits and modification time:
// written to a hidden temporary file next to the target and renamed over it, so a failed
// copy leaves no partial file and an existing target stays intact. False with a message on
// failure.
bool CopyFileAtomically(const QString& source, const QString& target, QString& error);
// Sets the modification time of `path` (not following a symbolic link), leaving its
// access time. False with a message on failure.
bool SetModificationTime(const QString& path, const timespec& time, QString& error);
