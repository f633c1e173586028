#include "process/BatchEngine.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/ImageOps.h"
#include "process/OutputNaming.h"
#include "storage/AtomicFile.h"

// ---------------------------------------------------------------------------------------
// Texts

QString StartRefusal(int64_t imageCount, const TaskList& tasks) {
  if (imageCount <= 0) return QStringLiteral("Please add at least one image.");
  if (tasks.IsEmpty()) return QStringLiteral("Please add at least one task.");
  if (tasks.CheckedTaskCount() == 0) return QStringLiteral("Please select at least one task.");
  return {};
}

std::vector<LogLine> RunHeaderLines(const BatchInput& input) {
  std::vector<LogLine> lines;
  lines.push_back({QString(), LogColor::Black});
  lines.push_back({QStringLiteral("Output directory: "), LogColor::Green});
  lines.push_back({QStringLiteral("  ") + input.OutputFolder, LogColor::Black});
  lines.push_back({QStringLiteral("Selected tasks: "), LogColor::Green});
  for (const TaskEntry& e : input.Tasks.Entries())
    if (e.checked) lines.push_back({QStringLiteral("  ") + e.caption, LogColor::Black});
  lines.push_back({QStringLiteral("Settings: "), LogColor::Green});
  if (input.KeepImageTimestamps)
    lines.push_back({QStringLiteral("  Keep image timestamps"), LogColor::Black});
  if (input.PreserveFolderStructure)
    lines.push_back({QStringLiteral("  Preserve folder structure"), LogColor::Black});
  return lines;
}

QString PercentText(int64_t done, int64_t total) {
  if (total <= 0) return QStringLiteral("0%");
  // Round half to even on exact integers.
  const int64_t scaled = done * 100;
  int64_t q = scaled / total;
  const int64_t r2 = (scaled % total) * 2;
  if (r2 > total || (r2 == total && (q & 1))) ++q;
  return QString::number(q) + QLatin1Char('%');
}

QString ElapsedText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t minutes = (seconds / 60) % 60;
  return QStringLiteral("%1:%2")
      .arg(static_cast<qlonglong>(minutes), 2, 10, QLatin1Char('0'))
      .arg(static_cast<qlonglong>(seconds % 60), 2, 10, QLatin1Char('0'));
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
// Which image the calling worker thread is handling in a parallel run (-1: none), whether
// its reports go straight to the queue (it reached the head of the list order for a
// prompt), whether its overwrite decision is still pending, and its processor.
thread_local int64_t tlsImage = -1;
thread_local bool tlsDirect = false;
thread_local bool tlsDecisionPending = false;
thread_local ImageProcessor* tlsProcessor = nullptr;
}  // namespace

struct BatchEngine::Report {
  enum Kind { Log, Progress, Source, Target, Failed, Ask, Finished } kind;
  QString text;
  QString detail;
  uint32_t color = 0;
  int64_t a = 0, b = 0, c = 0;
  std::promise<int> answer;
  bool answered = false;
};

BatchEngine::BatchEngine(BatchInput input, BatchObserver& observer, ImageProcessor* processor)
    : input_(std::move(input)), observer_(observer), processor_(processor) {
  copyRun_ = input_.IsCopyRun();
  renameChecked_ = input_.Tasks.IsTaskChecked(QStringLiteral("rename"));
  convertChecked_ = input_.Tasks.IsTaskChecked(QStringLiteral("convert"));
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
  if (worker_.joinable()) worker_.join();
}

void BatchEngine::Start() {
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { Worker(); });
}

void BatchEngine::Enqueue(std::unique_ptr<Report> report) {
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) {
      // Nobody will deliver it any more: a question is answered with Cancel.
      if (report->kind == Report::Ask) report->answer.set_value(OverwriteAnswer::Cancel);
      return;
    }
    // The front end drains the whole queue at once, so it waits only on an empty queue or,
    // when it coalesces, on a question or the end.
    wasEmpty = queue_.empty();
    const bool urgent = report->kind == Report::Ask || report->kind == Report::Finished;
    if (urgent) ++urgent_;
    queue_.push_back(std::move(report));
    wasEmpty = wasEmpty || urgent;
  }
  if (wasEmpty) {
    wake_.notify_all();
    if (notifier_) notifier_();
  }
}

void BatchEngine::Emit(int kind, const QString& text, uint32_t color, int64_t a, int64_t b,
                       int64_t c, const QString& detail) {
  auto r = std::make_unique<Report>();
  r->kind = static_cast<Report::Kind>(kind);
  r->text = text;
  r->detail = detail;
  r->color = color;
  r->a = a;
  r->b = b;
  r->c = c;
  if (parallel_ && tlsImage >= 0 && !tlsDirect) {
    std::lock_guard<std::mutex> lock(pmutex_);
    slots_[static_cast<size_t>(tlsImage)].reports.push_back(std::move(r));
    return;
  }
  Enqueue(std::move(r));
}

int BatchEngine::Ask(const QString& fileName) {
  // In a parallel run a question waits until every earlier image has been reported, so the
  // front end sees it exactly where one worker would have asked it.
  if (parallel_ && tlsImage >= 0 && !tlsDirect) WaitUntilFlushed(tlsImage);
  auto r = std::make_unique<Report>();
  r->kind = Report::Ask;
  r->text = fileName;
  std::future<int> answer = r->answer.get_future();
  Enqueue(std::move(r));
  // The promise keeps the answer even when it is given before this wait begins.
  return answer.get();
}

bool BatchEngine::DeliverReports(int timeoutMs, int coalesceMs) {
  if (finishedDelivered_) return false;
  std::deque<std::unique_ptr<Report>> batch;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                   [this] { return !queue_.empty(); });
    if (coalesceMs > 0 && !queue_.empty())
      wake_.wait_until(lock, lastDelivery_ + std::chrono::milliseconds(coalesceMs),
                       [this] { return urgent_ > 0; });
    batch.swap(queue_);
    urgent_ = 0;
    lastDelivery_ = std::chrono::steady_clock::now();
  }
  size_t next = 0;
  try {
    for (; next < batch.size(); ++next) {
      Deliver(*batch[next]);
    }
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
    case Report::Finished:
      finishedDelivered_ = true;
      if (worker_.joinable()) worker_.join();
      observer_.Finished(Result());
      break;
  }
}

BatchResult BatchEngine::Run() {
  Start();
  while (DeliverReports(100, 20)) {
  }
  return Result();
}

void BatchEngine::Worker() {
  const ImageOps::ScopedThreadBudget budget(input_.ThreadsPerImage);
  if (input_.Jobs > 1 && input_.Images.size() > 1 && (copyRun_ || !processors_.empty())) {
    ParallelWorker();
    return;
  }
  tlsProcessor = processors_.empty() ? processor_ : processors_.front();
  const int64_t count = static_cast<int64_t>(input_.Images.size());
  Emit(Report::Progress, QString(), 0, 0, count, 0);
  Emit(Report::Log, QStringLiteral("Process started..."), LogColor::Green);
  for (int64_t i = 0; i < count; ++i) {
    if (abort_.load()) {
      aborted_.store(true);
      break;
    }
    bool ok = false;
    try {
      ok = HandleImage(i);
    } catch (const std::exception& e) {
      // Out of memory and the like: still an error of this image only.
      const QString name = input_.Images[static_cast<size_t>(i)].Name;
      Emit(Report::Failed, name, 0, 0, 0, 0, QString::fromLocal8Bit(e.what()));
      Emit(Report::Log, QStringLiteral("Processing %1... Error").arg(name), LogColor::Red);
    }
    if (!ok) errors_.fetch_add(1);
    done_.store(i + 1);
    Emit(Report::Progress, QString(), 0, i + 1, count, errors_.load());
  }
  EmitSummary();
}

void BatchEngine::EmitSummary() {
  const int64_t errors = errors_.load();
  if (errors == 0)
    Emit(Report::Log, QStringLiteral("Done. No errors."), LogColor::Blue);
  else
    Emit(Report::Log, QStringLiteral("Done. %1 errors.").arg(static_cast<qlonglong>(errors)),
         LogColor::Red);
  Emit(Report::Finished, QString());
}

bool BatchEngine::HandleImage(int64_t i) {
  const BatchImage& image = input_.Images[static_cast<size_t>(i)];
  Emit(Report::Source, image.Name);

  const QString source = image.FullPath();
  timespec sourceTime{};
  const bool haveTime = SourceTime(source, sourceTime);

  const QString relative = RelativeFolder(image.Path, input_.PreserveFolderStructure);
  if (input_.PreserveFolderStructure) {
    // A folder that cannot be made shows up as the failure to write into it.
    QDir().mkpath(TargetPath(input_.OutputFolder, relative, QString()));
  }

  OutputNameInput naming{image.Name, image.Path, i, static_cast<int64_t>(input_.Images.size()),
                         renameChecked_, convertChecked_, copyRun_};
  const QString outputName = OutputName(naming, input_.Settings);
  Emit(Report::Target, outputName);
  const QString target = TargetPath(input_.OutputFolder, relative, outputName);

  QString error;
  bool ok = false;
  if (!IsSafeFileName(outputName)) {
    error = QStringLiteral("\"%1\" is not a valid output file name").arg(outputName);
  } else if (copyRun_) {
    ok = CopyImage(source, target, outputName, error);
  } else {
    ok = ProcessOne(source, target, outputName, haveTime ? &sourceTime : nullptr, error);
  }

  if (ok) {
    Emit(Report::Log, QStringLiteral("Processing %1... OK").arg(image.Name), LogColor::Green);
  } else {
    Emit(Report::Failed, image.Name, 0, 0, 0, 0, error);
    Emit(Report::Log, QStringLiteral("Processing %1... Error").arg(image.Name), LogColor::Red);
  }
  return ok;
}

bool BatchEngine::CopyImage(const QString& source, const QString& target,
                            const QString& outputName, QString& error) {
  bool copy = true;
  if (PathExists(target) && !yesToAll_.load()) {
    switch (Ask(outputName)) {
      case OverwriteAnswer::Yes:
        break;
      case OverwriteAnswer::YesToAll:
        yesToAll_.store(true);
        break;
      case OverwriteAnswer::Cancel:
        abort_.store(true);
        copy = false;
        break;
      default:
        copy = false;
        break;
    }
  }
  DecisionDone();
  // A declined target counts as done without error.
  if (!copy) return true;
  return CopyFileAtomically(source, target, error);
}

bool BatchEngine::ProcessOne(const QString& source, const QString& target,
                             const QString& outputName, const timespec* sourceTime,
                             QString& error) {
  bool save = true;
  if (PathExists(target) && !yesToAll_.load()) {
    const int answer = Ask(outputName);
    if (answer == OverwriteAnswer::YesToAll) yesToAll_.store(true);
    if (answer == OverwriteAnswer::Cancel) abort_.store(true);
    save = answer == OverwriteAnswer::Yes || answer == OverwriteAnswer::YesToAll;
  }
  DecisionDone();
  ImageProcessor* processor = tlsProcessor ? tlsProcessor : processor_;
  if (!processor) {
    error = QStringLiteral("Image processing is not available");
    return false;
  }
  ProcessJob job{source, target, outputName, save};
  try {
    if (!processor->ProcessImage(job, error)) {
      if (error.isEmpty()) error = QStringLiteral("Processing failed");
      return false;
    }
  } catch (const std::exception& e) {
    error = QString::fromLocal8Bit(e.what());
    return false;
  } catch (...) {
    error = QStringLiteral("Processing failed");
    return false;
  }
  // A declined target keeps its own time.
  if (save && input_.KeepImageTimestamps) {
    if (!sourceTime) {
      error = QStringLiteral("Cannot read the time of \"%1\"").arg(source);
      return false;
    }
    if (!SetModificationTime(target, *sourceTime, error)) return false;
  }
  return true;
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
// Parallel run
//
// Several workers take the images in list order. Each image passes its overwrite decision
// (target check, prompt, Yes to All, Cancel) in list order, so answers apply exactly as they
// would one after another, and no image starts once an earlier Cancel has been given. A
// target that an earlier image of the run also writes is checked only after that image is
// done. Reports wait in per-image buffers and are released in list order, so logs, progress
// and prompts reach the front end as with one worker.

void BatchEngine::ParallelWorker() {
  const int64_t count = static_cast<int64_t>(input_.Images.size());
  parallel_ = true;
  slots_.clear();
  slots_.resize(static_cast<size_t>(count));
  duplicateTarget_.assign(static_cast<size_t>(count), 0);
  {
    QSet<QString> seen;
    for (int64_t i = 0; i < count; ++i) {
      const BatchImage& image = input_.Images[static_cast<size_t>(i)];
      const QString relative = RelativeFolder(image.Path, input_.PreserveFolderStructure);
      OutputNameInput naming{image.Name, image.Path, i, count, renameChecked_, convertChecked_,
                             copyRun_};
      const QString target =
          TargetPath(input_.OutputFolder, relative, OutputName(naming, input_.Settings));
      if (seen.contains(target)) duplicateTarget_[static_cast<size_t>(i)] = 1;
      seen.insert(target);
    }
  }
  Emit(Report::Progress, QString(), 0, 0, count, 0);
  Emit(Report::Log, QStringLiteral("Process started..."), LogColor::Green);

  int jobs = input_.Jobs;
  if (!copyRun_) jobs = std::min<int>(jobs, static_cast<int>(processors_.size()));
  jobs = static_cast<int>(std::min<int64_t>(jobs, count));
  std::vector<std::thread> threads;
  for (int k = 1; k < jobs; ++k) threads.emplace_back([this, k] { ParallelLoop(k); });
  ParallelLoop(0);
  for (std::thread& t : threads) t.join();

  EmitSummary();
}

void BatchEngine::ParallelLoop(int worker) {
  const ImageOps::ScopedThreadBudget budget(input_.ThreadsPerImage);
  tlsProcessor = copyRun_ ? nullptr : processors_[static_cast<size_t>(worker)];
  const int64_t count = static_cast<int64_t>(input_.Images.size());
  for (;;) {
    int64_t i;
    {
      std::lock_guard<std::mutex> lock(pmutex_);
      i = nextImage_++;
    }
    if (i >= count) break;
    WaitDecisionTurn(i);
    if (abort_.load()) {
      // Cancelled before this image started: it is not touched, nor is any later one.
      aborted_.store(true);
      {
        std::lock_guard<std::mutex> lock(pmutex_);
        slots_[static_cast<size_t>(i)].skipped = true;
        ++decisionTurn_;
      }
      pwake_.notify_all();
      CompleteImage(i, true);
      continue;
    }
    tlsImage = i;
    tlsDirect = false;
    tlsDecisionPending = true;
    bool ok = false;
    try {
      ok = HandleImage(i);
    } catch (const std::exception& e) {
      const QString name = input_.Images[static_cast<size_t>(i)].Name;
      Emit(Report::Failed, name, 0, 0, 0, 0, QString::fromLocal8Bit(e.what()));
      Emit(Report::Log, QStringLiteral("Processing %1... Error").arg(name), LogColor::Red);
    }
    DecisionDone();  // an image that failed before its decision releases the next one
    tlsImage = -1;
    tlsDirect = false;
    CompleteImage(i, ok);
  }
}

void BatchEngine::WaitDecisionTurn(int64_t i) {
  std::unique_lock<std::mutex> lock(pmutex_);
  pwake_.wait(lock, [&] { return decisionTurn_ == i; });
  // The same target written by an earlier image: its existence is known once that is done.
  if (duplicateTarget_[static_cast<size_t>(i)])
    pwake_.wait(lock, [&] { return flushed_ == i; });
}

void BatchEngine::DecisionDone() {
  if (!parallel_ || !tlsDecisionPending) return;
  tlsDecisionPending = false;
  {
    std::lock_guard<std::mutex> lock(pmutex_);
    ++decisionTurn_;
  }
  pwake_.notify_all();
}

void BatchEngine::WaitUntilFlushed(int64_t i) {
  std::vector<std::unique_ptr<Report>> own;
  {
    std::unique_lock<std::mutex> lock(pmutex_);
    pwake_.wait(lock, [&] { return flushed_ == i; });
    own.swap(slots_[static_cast<size_t>(i)].reports);
  }
  // Every earlier image has been reported; this one is now first in line and reports
  // straight to the queue from here on.
  for (auto& r : own) Enqueue(std::move(r));
  tlsDirect = true;
}

void BatchEngine::CompleteImage(int64_t i, bool ok) {
  const int64_t count = static_cast<int64_t>(input_.Images.size());
  std::lock_guard<std::mutex> lock(pmutex_);
  ImageSlot& slot = slots_[static_cast<size_t>(i)];
  slot.complete = true;
  slot.ok = ok;
  // Release every complete image at the head of the list order. The queue lock is taken
  // inside the parallel lock only, never the other way round.
  while (flushed_ < count && slots_[static_cast<size_t>(flushed_)].complete) {
    ImageSlot& head = slots_[static_cast<size_t>(flushed_)];
    for (auto& r : head.reports) Enqueue(std::move(r));
    head.reports.clear();
    if (!head.skipped) {
      if (!head.ok) {
        ++orderedErrors_;
        errors_.store(orderedErrors_);
      }
      done_.store(flushed_ + 1);
      auto r = std::make_unique<Report>();
      r->kind = Report::Progress;
      r->a = flushed_ + 1;
      r->b = count;
      r->c = orderedErrors_;
      Enqueue(std::move(r));
    }
    ++flushed_;
  }
  pwake_.notify_all();
}
