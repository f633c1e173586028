#include "process/BatchEngine.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/ImageOps.h"
#include "process/OutputNaming.h"
#include "storage/AtomicFile.h"

// ---------------------------------------------------------------------------------------
// Texts

std::vector<LogLine> RunHeaderLines(const BatchInput& input) {
  std::vector<LogLine> lines;
  lines.push_back({QString(), LogColor::Black});
  lines.push_back({RunText::OutputFolderHeading(), LogColor::Green});
  lines.push_back({RunText::HeaderItem(input.OutputFolder), LogColor::Black});
  lines.push_back({RunText::TasksHeading(), LogColor::Green});
  for (const TaskEntry& e : input.Tasks.Entries())
    if (e.checked) lines.push_back({RunText::HeaderItem(e.caption), LogColor::Black});
  lines.push_back({RunText::SettingsHeading(), LogColor::Green});
  if (input.KeepImageTimestamps)
    lines.push_back({RunText::KeepTimestampsItem(), LogColor::Black});
  if (input.PreserveFolderStructure)
    lines.push_back({RunText::PreserveFoldersItem(), LogColor::Black});
  return lines;
}

ImageTarget TargetOfImage(const BatchInput& input, size_t i) {
  const BatchImage& image = input.Images[i];
  const bool subset = input.NameIndices.size() == input.Images.size() && input.NameCount > 0;
  const int64_t index = subset ? input.NameIndices[i] : static_cast<int64_t>(i);
  const int64_t count = subset ? input.NameCount : static_cast<int64_t>(input.Images.size());
  OutputNameInput naming{image.Name, image.Path, index, count,
                         input.Tasks.IsTaskChecked(QStringLiteral("rename")),
                         input.Tasks.IsTaskChecked(QStringLiteral("convert")), input.IsCopyRun()};
  ImageTarget t;
  t.outputName = OutputName(naming, input.Settings);
  t.path = TargetPath(input.OutputFolder,
                      RelativeFolder(image.Path, input.PreserveFolderStructure), t.outputName);
  return t;
}

// ---------------------------------------------------------------------------------------
// File helpers

namespace {

QString ErrnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Copies the open descriptors' data; falls back to read/write where the kernel cannot.
bool CopyData(int in, int out, int& err) {
  bool kernelCopy = true;
  for (;;) {
    if (kernelCopy) {
      const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EPERM) {
        kernelCopy = false;
        continue;
      }
      err = errno;
      return false;
    }
    static thread_local std::vector<char> buffer(1 << 20);
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return true;
    const char* p = buffer.data();
    while (n > 0) {
      const ssize_t w = write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      p += w;
      n -= w;
    }
  }
}

bool SourceTime(const QString& path, timespec& time) {
  struct stat st;
  if (stat(QFile::encodeName(path).constData(), &st) != 0) return false;
  time = st.st_mtim;
  return true;
}

// A name that cannot lead out of the target folder.
bool IsSafeFileName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool PathExists(const QString& path) {
  struct stat st;
  return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

bool CopyFileAtomically(const QString& source, const QString& target, QString& error) {
  const QByteArray src = QFile::encodeName(source);
  const int in = open(src.constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = QStringLiteral("Cannot open \"%1\": %2").arg(source, ErrnoText(errno));
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = QStringLiteral("\"%1\" is not a regular file").arg(source);
    close(in);
    return false;
  }

  // Content, the source's permission bits and its times; the temporary's name, the
  // replacement of a link at the target and the sync rules are AtomicFile's.
  AtomicFile out(target);
  out.SetPermissions(st.st_mode & 0777);
  int err = 0;
  if (const AtomicFile::Status opened = out.Open(); !opened) {
    // A directory at the target is a failure of the copy, not of the folder.
    if (opened.code != EISDIR) {
      const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
      error = QStringLiteral("Cannot create a file in \"%1\": %2")
                  .arg(slash < 0 ? QStringLiteral(".") : target.left(slash + 1), ErrnoText(opened.code));
      close(in);
      return false;
    }
    err = opened.code;
  }
  bool ok = err == 0 && CopyData(in, out.Descriptor(), err);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok && futimens(out.Descriptor(), times) != 0) ok = false, err = errno;
  close(in);
  if (ok) {
    if (const AtomicFile::Status committed = out.Commit(); !committed) ok = false, err = committed.code;
  }
  if (!ok) {
    out.Discard();
    error = QStringLiteral("Cannot copy \"%1\" to \"%2\": %3").arg(source, target, ErrnoText(err));
  }
  return ok;
}

bool SetModificationTime(const QString& path, const timespec& time, QString& error) {
  const timespec times[2] = {{0, UTIME_OMIT}, time};
  if (utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    error = QStringLiteral("Cannot set the time of \"%1\": %2").arg(path, ErrnoText(errno));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Engine

namespace {

// The message of a failure that ended an image's work by an exception. Never throws: the
// texts for memory and unknown failures need no allocation.
QString FailureText(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return RunText::NotEnoughMemory();
  } catch (const std::exception& e) {
    try {
      return QString::fromLocal8Bit(e.what());
    } catch (...) {
      return RunText::NotEnoughMemory();
    }
  } catch (...) {
  }
  return RunText::ProcessingFailed();
}

}  // namespace

struct BatchEngine::Report {
  enum Kind { Log, Progress, Source, Target, Failed, Ask, Outcome } kind = Log;
  QString text;
  QString detail;
  uint32_t color = 0;
  int64_t a = 0, b = 0, c = 0;
  std::promise<OverwriteAnswer> answer;
  bool answered = false;
  ImageOutcome outcome;
};

BatchEngine::BatchEngine(BatchInput input, BatchObserver& observer,
                         std::vector<ImageProcessor*> processors)
    : input_(std::move(input)), observer_(observer) {
  copyRun_ = input_.IsCopyRun();
  for (ImageProcessor* p : processors)
    if (p) processors_.push_back(p);
  int64_t workers = std::max(1, input_.Jobs);
  if (!copyRun_) workers = std::min<int64_t>(workers, std::max<size_t>(1, processors_.size()));
  workers = std::min<int64_t>(workers, static_cast<int64_t>(input_.Images.size()));
  workers_ = static_cast<int>(std::max<int64_t>(1, workers));
}

BatchEngine::~BatchEngine() {
  abort_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (auto& r : queue_)
      if (r->kind == Report::Ask) r->answer.set_value(OverwriteAnswer::Cancel);
    queue_.clear();
  }
  if (runner_.joinable()) runner_.join();
}

void BatchEngine::Start() {
  if (runner_.joinable()) return;
  runner_ = std::thread([this] { RunWorkers(); });
}

BatchResult BatchEngine::Run() {
  Start();
  while (DeliverReports(100, 20)) {
  }
  return Result();
}

BatchResult BatchEngine::Result() const {
  BatchResult r;
  r.total = static_cast<int64_t>(input_.Images.size());
  r.done = done_.load();
  r.errors = errors_.load();
  r.aborted = aborted_.load();
  return r;
}

// ---------------------------------------------------------------------------------------
// Delivery to the front end

bool BatchEngine::Enqueue(std::unique_ptr<Report>& report) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) {
      // Nobody will deliver it any more: a question is answered with Cancel.
      if (report->kind == Report::Ask) report->answer.set_value(OverwriteAnswer::Cancel);
      return false;
    }
    // The front end drains the whole queue at once, so it waits only on an empty queue or,
    // when it coalesces, on a question or the end.
    const bool urgent = report->kind == Report::Ask;
    wake = queue_.empty() || urgent;
    try {
      queue_.push_back(std::move(report));
    } catch (...) {
      // No memory for the queue: the report is lost, a question counts as Cancel.
      if (report->kind == Report::Ask) report->answer.set_value(OverwriteAnswer::Cancel);
      return false;
    }
    if (urgent) ++urgent_;
  }
  if (wake) {
    wake_.notify_all();
    if (notifier_) notifier_();
  }
  return true;
}

bool BatchEngine::DeliverReports(int timeoutMs, int coalesceMs) {
  if (finishedDelivered_) return false;
  std::deque<std::unique_ptr<Report>> batch;
  bool end = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                   [this] { return !queue_.empty() || ended_; });
    if (coalesceMs > 0 && !queue_.empty())
      wake_.wait_until(lock, lastDelivery_ + std::chrono::milliseconds(coalesceMs),
                       [this] { return urgent_ > 0 || ended_; });
    batch.swap(queue_);
    // Nothing is queued after the end: once it is seen, this batch holds the last reports.
    end = ended_;
    urgent_ = 0;
    lastDelivery_ = std::chrono::steady_clock::now();
  }
  size_t next = 0;
  try {
    for (; next < batch.size(); ++next) Deliver(*batch[next]);
  } catch (...) {
    // The front end failed: stop the run and release a worker waiting for an answer.
    abort_.store(true);
    for (; next < batch.size(); ++next)
      if (batch[next]->kind == Report::Ask && !batch[next]->answered) {
        batch[next]->answer.set_value(OverwriteAnswer::Cancel);
        batch[next]->answered = true;
      }
    throw;
  }
  if (end) {
    finishedDelivered_ = true;
    if (runner_.joinable()) runner_.join();
    observer_.Finished(Result());
  }
  return !finishedDelivered_;
}

void BatchEngine::Deliver(Report& r) {
  switch (r.kind) {
    case Report::Log:
      observer_.Log(r.text, r.color);
      break;
    case Report::Progress:
      observer_.Progress(r.a, r.b, r.c);
      break;
    case Report::Source:
      observer_.CurrentSource(r.text);
      break;
    case Report::Target:
      observer_.CurrentTarget(r.text);
      break;
    case Report::Failed:
      observer_.ImageFailed(r.text, r.detail);
      break;
    case Report::Ask:
      r.answer.set_value(observer_.AskOverwrite(r.text));
      r.answered = true;
      break;
    case Report::Outcome:
      observer_.ImageFinished(r.outcome);
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Reports

void BatchEngine::Post(WorkerState& worker, std::unique_ptr<Report> report) {
  if (worker.image < 0) {
    Enqueue(report);
    return;
  }
  std::lock_guard<std::mutex> lock(pmutex_);
  ImageSlot& slot = slots_[static_cast<size_t>(worker.image)];
  if (flushed_ == worker.image) {
    // Every earlier image has been reported: this one reports straight to the queue,
    // after what it kept so far. (The queue lock is taken inside this lock only, never
    // the other way round.)
    for (auto& kept : slot.reports) Enqueue(kept);
    slot.reports.clear();
    Enqueue(report);
  } else {
    slot.reports.push_back(std::move(report));
  }
}

void BatchEngine::ReportLog(WorkerState& worker, const LogLine& line) noexcept {
  try {
    auto r = std::make_unique<Report>();
    r->kind = Report::Log;
    r->text = line.text;
    r->color = line.color;
    Post(worker, std::move(r));
  } catch (...) {
  }
}

void BatchEngine::ReportSource(WorkerState& worker, const QString& name) noexcept {
  try {
    auto r = std::make_unique<Report>();
    r->kind = Report::Source;
    r->text = name;
    Post(worker, std::move(r));
  } catch (...) {
  }
}

void BatchEngine::ReportTarget(WorkerState& worker, const QString& outputName) noexcept {
  try {
    auto r = std::make_unique<Report>();
    r->kind = Report::Target;
    r->text = outputName;
    Post(worker, std::move(r));
  } catch (...) {
  }
}

void BatchEngine::ReportFailure(WorkerState& worker, const QString& name,
                                const QString& message) noexcept {
  try {
    auto r = std::make_unique<Report>();
    r->kind = Report::Failed;
    r->text = name;
    r->detail = message;
    Post(worker, std::move(r));
  } catch (...) {
  }
}

void BatchEngine::ReportOutcome(WorkerState& worker, ImageOutcome outcome) noexcept {
  try {
    auto r = std::make_unique<Report>();
    r->kind = Report::Outcome;
    r->outcome = std::move(outcome);
    Post(worker, std::move(r));
  } catch (...) {
  }
}

void BatchEngine::ReportProgress(int64_t done, int64_t total, int64_t errors) noexcept {
  try {
    auto r = std::make_unique<Report>();
    r->kind = Report::Progress;
    r->a = done;
    r->b = total;
    r->c = errors;
    Enqueue(r);
  } catch (...) {
  }
}

void BatchEngine::ReportEnd() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
  if (notifier_) notifier_();
}

OverwriteAnswer BatchEngine::Ask(WorkerState& worker, const QString& fileName) {
  // A question waits until every earlier image has been reported, so the front end sees it
  // exactly where one worker would have asked it.
  if (worker.image >= 0) {
    std::unique_lock<std::mutex> lock(pmutex_);
    pwake_.wait(lock, [&] { return flushed_ == worker.image; });
  }
  auto r = std::make_unique<Report>();
  r->kind = Report::Ask;
  r->text = fileName;
  std::future<OverwriteAnswer> answer = r->answer.get_future();
  Post(worker, std::move(r));
  // The promise keeps the answer even when it is given before this wait begins; a question
  // that could not be queued has been answered with Cancel.
  return answer.get();
}

// ---------------------------------------------------------------------------------------
// Workers
//
// Every run, one worker or several, goes the same way. The workers take the images in list
// order. Each image passes its overwrite decision (target check, prompt, Yes to All,
// Cancel) in list order, so answers apply exactly as they would one after another, and no
// image starts once an earlier Cancel has been given. A target that an earlier image of the
// run also writes is checked only after that image is done. The image at the head of the
// list reports straight to the front end; later ones keep their reports until every
// earlier image has been reported, so logs, progress and prompts reach the front end as
// with one worker.

void BatchEngine::RunWorkers() {
  const int64_t count = static_cast<int64_t>(input_.Images.size());
  WorkerState first;
  first.processor = processors_.empty() ? nullptr : processors_.front();
  std::vector<std::thread> threads;
  bool ready = false;
  try {
    slots_.resize(static_cast<size_t>(count));
    duplicateTarget_.assign(static_cast<size_t>(count), 0);
    QSet<QString> seen;
    for (int64_t i = 0; i < count; ++i) {
      const QString target = TargetOfImage(input_, static_cast<size_t>(i)).path;
      if (seen.contains(target)) duplicateTarget_[static_cast<size_t>(i)] = 1;
      seen.insert(target);
    }
    threads.reserve(static_cast<size_t>(workers_ - 1));
    ready = true;
  } catch (...) {
    // Not even the run's bookkeeping fits in memory: no image is touched.
    aborted_.store(true);
  }
  ReportProgress(0, count, 0);
  ReportLog(first, RunText::Started());

  if (ready) {
    for (int k = 1; k < workers_; ++k) {
      ImageProcessor* processor = copyRun_ ? nullptr : processors_[static_cast<size_t>(k)];
      try {
        threads.emplace_back([this, processor] {
          WorkerState worker;
          worker.processor = processor;
          WorkerMain(worker);
        });
      } catch (...) {
        // No thread to be had (std::system_error) or no memory for one: the run goes on
        // with the workers it has.
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(pmutex_);
      started_ = static_cast<int>(threads.size()) + 1;
      launched_ = true;
    }
    pwake_.notify_all();
    WorkerMain(first);
    for (std::thread& t : threads) t.join();
  }

  try {
    ReportLog(first, RunText::Summary(errors_.load()));
  } catch (...) {
  }
  ReportEnd();
}

void BatchEngine::WorkerMain(WorkerState& worker) noexcept {
  try {
    WorkerLoop(worker);
  } catch (...) {
    // Every image's failure is caught where it happens; this is the last guard of the
    // thread. The run stops, and whatever this worker held is released so that the other
    // workers and the front end are not left waiting.
    abort_.store(true);
    aborted_.store(true);
    if (!worker.prepared) {
      std::lock_guard<std::mutex> lock(pmutex_);
      ++prepared_;
    }
    pwake_.notify_all();
    if (worker.image >= 0) {
      PassDecisionTurn(worker);
      CompleteImage(worker.image, false, false);
      worker.image = -1;
    }
  }
}

void BatchEngine::PrepareAndWait(WorkerState& worker) {
  if (worker.processor) {
    try {
      worker.processor->Prepare();
    } catch (...) {
      // The step that needs what could not be prepared reports the failure itself.
    }
  }
  // No worker decodes an image before every worker has prepared.
  std::unique_lock<std::mutex> lock(pmutex_);
  ++prepared_;
  worker.prepared = true;
  pwake_.notify_all();
  pwake_.wait(lock, [this] { return launched_ && prepared_ >= started_; });
}

void BatchEngine::WorkerLoop(WorkerState& worker) {
  const ImageOps::ScopedThreadBudget budget(input_.ThreadsPerImage);
  PrepareAndWait(worker);
  const int64_t count = static_cast<int64_t>(input_.Images.size());
  for (;;) {
    int64_t i;
    {
      std::lock_guard<std::mutex> lock(pmutex_);
      i = nextImage_++;
    }
    if (i >= count) break;
    TakeDecisionTurn(i);
    if (abort_.load()) {
      // Cancelled before this image started: it is not touched, nor is any later one.
      aborted_.store(true);
      {
        std::lock_guard<std::mutex> lock(pmutex_);
        ++decisionTurn_;
      }
      pwake_.notify_all();
      CompleteImage(i, true, true);
      continue;
    }
    worker.image = i;
    worker.decisionPending = true;
    const bool ok = HandleImage(worker, i);
    PassDecisionTurn(worker);  // an image that failed before its decision releases the next
    worker.image = -1;
    CompleteImage(i, ok, false);
  }
}

void BatchEngine::TakeDecisionTurn(int64_t i) {
  std::unique_lock<std::mutex> lock(pmutex_);
  pwake_.wait(lock, [&] { return decisionTurn_ == i; });
  // The same target written by an earlier image: its existence is known once that is done.
  if (duplicateTarget_[static_cast<size_t>(i)])
    pwake_.wait(lock, [&] { return flushed_ == i; });
}

void BatchEngine::PassDecisionTurn(WorkerState& worker) {
  if (!worker.decisionPending) return;
  worker.decisionPending = false;
  {
    std::lock_guard<std::mutex> lock(pmutex_);
    ++decisionTurn_;
  }
  pwake_.notify_all();
}

void BatchEngine::CompleteImage(int64_t i, bool ok, bool skipped) noexcept {
  const int64_t count = static_cast<int64_t>(input_.Images.size());
  std::lock_guard<std::mutex> lock(pmutex_);
  ImageSlot& slot = slots_[static_cast<size_t>(i)];
  slot.complete = true;
  slot.ok = ok;
  slot.skipped = skipped;
  // Release every complete image at the head of the list order.
  while (flushed_ < count && slots_[static_cast<size_t>(flushed_)].complete) {
    ImageSlot& head = slots_[static_cast<size_t>(flushed_)];
    for (auto& r : head.reports) Enqueue(r);
    head.reports.clear();
    if (!head.skipped) {
      if (!head.ok) {
        ++orderedErrors_;
        errors_.store(orderedErrors_);
      }
      done_.store(flushed_ + 1);
      ReportProgress(flushed_ + 1, count, orderedErrors_);
    }
    ++flushed_;
  }
  pwake_.notify_all();
}

// ---------------------------------------------------------------------------------------
// One image

bool BatchEngine::HandleImage(WorkerState& worker, int64_t i) noexcept {
  const auto started = std::chrono::steady_clock::now();
  const QString& name = input_.Images[static_cast<size_t>(i)].Name;
  QString error;
  bool ok = false;
  worker.kept = false;
  try {
    ok = WorkOnImage(worker, i, error);
  } catch (...) {
    // Out of memory and the like: still an error of this image only.
    error = FailureText(std::current_exception());
  }
  if (!ok) ReportFailure(worker, name, error);
  try {
    ReportLog(worker, ok ? RunText::ImageDone(name) : RunText::ImageFailed(name));
  } catch (...) {
    // No memory for the line: the image's result still counts.
  }
  try {
    ImageOutcome outcome;
    outcome.index = i;
    outcome.source = input_.Images[static_cast<size_t>(i)].FullPath();
    outcome.target = TargetOfImage(input_, static_cast<size_t>(i)).path;
    outcome.status = !ok ? ImageOutcome::Failed
                         : worker.kept ? ImageOutcome::Kept : ImageOutcome::Written;
    outcome.error = ok ? QString() : error;
    outcome.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    ReportOutcome(worker, std::move(outcome));
  } catch (...) {
  }
  return ok;
}

bool BatchEngine::WorkOnImage(WorkerState& worker, int64_t i, QString& error) {
  const BatchImage& image = input_.Images[static_cast<size_t>(i)];
  ReportSource(worker, image.Name);

  const QString source = image.FullPath();
  timespec sourceTime{};
  const bool haveTime = SourceTime(source, sourceTime);

  const QString relative = RelativeFolder(image.Path, input_.PreserveFolderStructure);
  if (input_.PreserveFolderStructure) {
    // A folder that cannot be made shows up as the failure to write into it.
    QDir().mkpath(TargetPath(input_.OutputFolder, relative, QString()));
  }

  const ImageTarget named = TargetOfImage(input_, static_cast<size_t>(i));
  const QString& outputName = named.outputName;
  ReportTarget(worker, outputName);
  const QString& target = named.path;

  if (!IsSafeFileName(outputName)) {
    error = RunText::InvalidOutputName(outputName);
    return false;
  }
  if (copyRun_) return CopyImage(worker, source, target, outputName, error);
  return ProcessOne(worker, source, target, outputName, haveTime ? &sourceTime : nullptr, error);
}

bool BatchEngine::MayWriteTarget(WorkerState& worker, const QString& target,
                                 const QString& outputName) {
  bool write = true;
  if (PathExists(target) && !yesToAll_.load()) {
    switch (Ask(worker, outputName)) {
      case OverwriteAnswer::Yes:
        break;
      case OverwriteAnswer::YesToAll:
        yesToAll_.store(true);
        break;
      case OverwriteAnswer::Cancel:
        abort_.store(true);
        write = false;
        break;
      case OverwriteAnswer::No:
        write = false;
        break;
    }
  }
  worker.kept = !write;
  PassDecisionTurn(worker);
  return write;
}

bool BatchEngine::CopyImage(WorkerState& worker, const QString& source, const QString& target,
                            const QString& outputName, QString& error) {
  // A declined target counts as done without error.
  if (!MayWriteTarget(worker, target, outputName)) return true;
  return CopyFileAtomically(source, target, error);
}

bool BatchEngine::ProcessOne(WorkerState& worker, const QString& source, const QString& target,
                             const QString& outputName, const timespec* sourceTime,
                             QString& error) {
  // A declined target still has its image processed, only not saved.
  const bool save = MayWriteTarget(worker, target, outputName);
  if (!worker.processor) {
    error = RunText::NoProcessor();
    return false;
  }
  ProcessJob job{source, target, outputName, save};
  bool ok = false;
  try {
    ok = worker.processor->ProcessImage(job, error);
  } catch (...) {
    error = FailureText(std::current_exception());
    return false;
  }
  if (!ok) {
    if (error.isEmpty()) error = RunText::ProcessingFailed();
    return false;
  }
  // A declined target keeps its own time.
  if (save && input_.KeepImageTimestamps) {
    if (!sourceTime) {
      error = RunText::NoSourceTime(source);
      return false;
    }
    if (!SetModificationTime(target, *sourceTime, error)) return false;
  }
  return true;
}
