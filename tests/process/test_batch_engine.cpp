/*
 * Tests for the batch engine: the percent, elapsed-time and start-refusal texts, copy runs that
 * only rename, overwrite prompts, failures that are kept to one image, mirrored folder trees,
 * aborts, processing runs with fake processors, the worker count, per-thread set-up and the
 * threaded delivery of reports. A Recorder stands in for the front end, storing every report in
 * arrival order and replaying scripted overwrite answers. EngineTest gives each test a fresh
 * temporary source and output folder, and CopyInput fills a BatchInput from them. Each test builds
 * a BatchEngine from the input, the observer and optionally processors, then calls Run, or calls
 * Start and later delivers reports itself.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <deque>
#include <new>
#include <stdexcept>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

#include "process/BatchEngine.h"

namespace {

using enum OverwriteAnswer;

// Keeps every callback in arrival order, so tests can compare whole sequences of logs, prompts,
// names and progress rather than only final counts.
struct Recorder : BatchObserver {
  std::vector<LogLine> log;
  std::vector<QString> prompts;
  std::vector<QString> failures;
  std::vector<QString> sources, targets;
  std::vector<std::array<int64_t, 3>> progress;
  std::deque<OverwriteAnswer> answers;  // scripted overwrite answers
  bool finished = false;

  void Log(const QString& text, uint32_t color) override { log.push_back({text, color}); }
  void Progress(int64_t d, int64_t t, int64_t e) override { progress.push_back({d, t, e}); }
  void CurrentSource(const QString& n) override { sources.push_back(n); }
  void CurrentTarget(const QString& n) override { targets.push_back(n); }
  void ImageFailed(const QString& n, const QString& m) override { failures.push_back(n + ": " + m); }
  OverwriteAnswer AskOverwrite(const QString& f) override {
    prompts.push_back(f);
    // Once the scripted answers run out, every further prompt is declined, so a case may script
    // fewer answers than there are prompts.
    if (answers.empty()) return OverwriteAnswer::No;
    const OverwriteAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  void Finished(const BatchResult&) override { finished = true; }

  // Drops the colours so that tests can compare the log text alone against a QStringList.
  QStringList Texts() const {
    QStringList t;
    for (const LogLine& l : log) t << l.text;
    return t;
  }
};

// Creates the parent folders first, so nested paths such as src + "x/p.jpg" work without setup.
// The ASSERT only ends this helper, not the calling test.
void WriteFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  // The marker keeps a missing file apart from an empty one when contents are compared.
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

// Reads the modification time through POSIX stat, keeping the nanoseconds that the tests compare.
timespec MTime(const QString& path) {
  struct stat st {};
  stat(QFile::encodeName(path).constData(), &st);
  return st.st_mtim;
}

void SetMTime(const QString& path, int64_t sec, long nsec) {
  timespec t{sec, nsec};
  QString err;
  ASSERT_TRUE(SetModificationTime(path, t, err)) << err.toStdString();
}

// src ends with a slash because every image entry pairs a name with a folder, and the two are
// joined by plain concatenation. Only out exists after SetUp; WriteFile creates src when the first
// source is written.
class EngineTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString src, out;
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    src = tmp.path() + "/src/";
    out = tmp.path() + "/out";
    QDir().mkpath(out);
  }
  // n source images a.jpg, b.jpg, ... holding "data-a" etc.
  BatchInput CopyInput(int n, bool rename = true) {
    // Image i is named 'a' + i, with contents "data-<name>", so each output file can be traced
    // back to its source. With rename set, the only task is rename, which makes this a copy run;
    // otherwise the task list is left empty for the caller to fill.
    BatchInput in;
    for (int i = 0; i < n; ++i) {
      const QString name = QString(QChar('a' + i)) + ".jpg";
      WriteFile(src + name, "data-" + name.toLatin1());
      in.Images.push_back({name, src});
    }
    if (rename) in.Tasks.AddTask("rename", in.Settings);
    in.OutputFolder = out;
    return in;
  }
};

}  // namespace

TEST(BatchTexts, PercentAndElapsed) {
  EXPECT_EQ(PercentText(1, 3), "33%");
  EXPECT_EQ(PercentText(2, 3), "67%");
  // PercentText rounds halves to even: 1/8 is 12.5 and gives 12, while 3/8 is 37.5 and gives 38. A
  // total of zero gives 0% rather than dividing by zero.
  EXPECT_EQ(PercentText(1, 8), "12%");  // 12.5 rounds to even
  EXPECT_EQ(PercentText(3, 8), "38%");  // 37.5 rounds to even
  EXPECT_EQ(PercentText(0, 0), "0%");
  EXPECT_EQ(ElapsedText(61), "01:01");
  EXPECT_EQ(ElapsedText(61 * 60), "01:00");

  TaskList tasks;
  // The checks go in order: images first, then whether any task exists, then whether any task is
  // checked. An empty string means the run may start.
  EXPECT_EQ(StartRefusal(0, tasks), "Please add at least one image.");
  EXPECT_EQ(StartRefusal(3, tasks), "Please add at least one task.");
  tasks.AddTaskEntry("shadow", "Effects: Shadow");
  tasks.SetChecked(0, false);
  EXPECT_EQ(StartRefusal(3, tasks), "Please select at least one task.");
  tasks.SetChecked(0, true);
  EXPECT_EQ(StartRefusal(3, tasks), "");
}

TEST_F(EngineTest, CopyRunRenamesKeepsTimeAndPermissionsAndLogsInOrder) {
  BatchInput in = CopyInput(3);
  in.KeepImageTimestamps = false;  // a copy keeps the time regardless
  // The odd nanosecond value shows that the copy keeps the full precision of the source time, not
  // just whole seconds.
  SetMTime(src + "b.jpg", 1400000000, 123456789);
  chmod(QFile::encodeName(src + "c.jpg").constData(), 0640);

  const std::vector<LogLine> header = RunHeaderLines(in);
  QStringList headerTexts;
  for (const LogLine& l : header) headerTexts << l.text;
  EXPECT_EQ(headerTexts, (QStringList{"", "Output directory: ", "  " + out, "Selected tasks: ",
                                      "  Rename (\"Image_\")", "Settings: "}));
  // The header line "Output directory: " is shown in green.
  EXPECT_EQ(header[1].color, LogColor::Green);

  Recorder rec;
  BatchEngine engine(in, rec);
  const BatchResult result = engine.Run();
  EXPECT_TRUE(rec.finished);
  EXPECT_EQ(result.errors, 0);
  EXPECT_EQ(result.done, 3);

  EXPECT_EQ(ReadFile(out + "/Image_1.jpg"), "data-a.jpg");
  EXPECT_EQ(ReadFile(out + "/Image_2.jpg"), "data-b.jpg");
  EXPECT_EQ(ReadFile(out + "/Image_3.jpg"), "data-c.jpg");
  EXPECT_EQ(MTime(out + "/Image_2.jpg").tv_sec, 1400000000);
  EXPECT_EQ(MTime(out + "/Image_2.jpg").tv_nsec, 123456789);
  EXPECT_EQ(QFileInfo(out + "/Image_3.jpg").permissions() & 0x0777,
            QFileInfo(src + "c.jpg").permissions() & 0x0777);
  EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden).size(), 3);  // no temporaries

  EXPECT_EQ(rec.Texts(), (QStringList{"Process started...", "Processing a.jpg... OK",
                                      "Processing b.jpg... OK", "Processing c.jpg... OK",
                                      "Done. No errors."}));
  EXPECT_EQ(rec.log.front().color, LogColor::Green);
  EXPECT_EQ(rec.log.back().color, LogColor::Blue);
  EXPECT_EQ(rec.sources, (std::vector<QString>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(rec.targets, (std::vector<QString>{"Image_1.jpg", "Image_2.jpg", "Image_3.jpg"}));
  // Progress is given as (done, total, errors) and is reported four times for three images,
  // starting at 0 of 3.
  ASSERT_EQ(rec.progress.size(), 4u);
  EXPECT_EQ(rec.progress.front(), (std::array<int64_t, 3>{0, 3, 0}));
  EXPECT_EQ(rec.progress.back(), (std::array<int64_t, 3>{3, 3, 0}));
  EXPECT_TRUE(rec.prompts.empty());
}

// Before each case, Image_1..3 in the output are pre-filled with "old", so every rename target
// collides and needs an answer. Yes to All stops the questions for the rest of the run. Cancel
// leaves the current image unwritten yet logged as OK, skips every later image, and is not counted
// as an error.
TEST_F(EngineTest, OverwriteAnswersInCopyRun) {
  struct Case {
    const char* title;
    std::deque<OverwriteAnswer> answers;
    std::vector<QString> prompts;
    QByteArray expected[3];  // content of Image_1..3 afterwards
    QStringList log;
  };
  const QByteArray old = "old";
  const std::vector<Case> cases = {
      {"No to all three", {No, No, No}, {"Image_1.jpg", "Image_2.jpg", "Image_3.jpg"}, {old, old, old},
       {"Process started...", "Processing a.jpg... OK", "Processing b.jpg... OK",
        "Processing c.jpg... OK", "Done. No errors."}},
      {"Yes, No, Yes", {Yes, No, Yes}, {"Image_1.jpg", "Image_2.jpg", "Image_3.jpg"},
       {"data-a.jpg", old, "data-c.jpg"},
       {"Process started...", "Processing a.jpg... OK", "Processing b.jpg... OK",
        "Processing c.jpg... OK", "Done. No errors."}},
      {"No, then Yes to All asks no more", {No, YesToAll}, {"Image_1.jpg", "Image_2.jpg"},
       {old, "data-b.jpg", "data-c.jpg"},
       {"Process started...", "Processing a.jpg... OK", "Processing b.jpg... OK",
        "Processing c.jpg... OK", "Done. No errors."}},
      {"Cancel stops after the current image", {Yes, Cancel}, {"Image_1.jpg", "Image_2.jpg"},
       {"data-a.jpg", old, old},
       {"Process started...", "Processing a.jpg... OK", "Processing b.jpg... OK",
        "Done. No errors."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Clears what the previous case wrote; WriteFile then recreates the folder along with the old
    // targets.
    QDir(out).removeRecursively();
    for (int i = 1; i <= 3; ++i) WriteFile(out + QString("/Image_%1.jpg").arg(i), old);
    Recorder rec;
    rec.answers = c.answers;
    BatchEngine engine(CopyInput(3), rec);
    const BatchResult r = engine.Run();
    EXPECT_EQ(rec.prompts, c.prompts);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(ReadFile(out + QString("/Image_%1.jpg").arg(i + 1)), c.expected[i]) << i;
    EXPECT_EQ(rec.Texts(), c.log);
    EXPECT_EQ(r.errors, 0);
  }
}

TEST_F(EngineTest, SameNameTwiceIsAskedAndYesToAllLastsOneRun) {
  BatchInput in;
  WriteFile(src + "x/p.jpg", "one");
  WriteFile(src + "y/p.jpg", "two");
  // The third entry repeats the first source. A blank name keeps the source names, so all three
  // entries aim at out/p.jpg. The first is written without a prompt, the second asks and gets Yes
  // to All, and the third overwrites silently, which leaves "one" from x/p.jpg.
  in.Images = {{"p.jpg", src + "x/"}, {"p.jpg", src + "y/"}, {"p.jpg", src + "x/"}};
  in.Tasks.AddTask("rename", in.Settings);
  in.Settings.RenameName = "";  // blank name: sources keep their names
  in.OutputFolder = out;
  {
    Recorder rec;
    rec.answers = {YesToAll};
    BatchEngine(in, rec).Run();
    EXPECT_EQ(rec.prompts, (std::vector<QString>{"p.jpg"}));
    EXPECT_EQ(ReadFile(out + "/p.jpg"), "one");
  }
  // out/p.jpg now exists from the first run, so every entry asks, and the earlier Yes to All does
  // not carry over.
  Recorder again;  // a new run asks again
  again.answers = {No, No, No};
  BatchEngine(in, again).Run();
  EXPECT_EQ(again.prompts.size(), 3u);
}

// b.jpg is deleted before the run, and a folder takes the place of Image_4.jpg. The folder counts
// as an existing target, so d.jpg prompts, the Yes answer tries the replace, and it fails. Both
// failures are errors, yet the run goes on with the next image.
TEST_F(EngineTest, FailuresAreContainedAndLeaveNothingBehind) {
  BatchInput in = CopyInput(5);
  QFile::remove(src + "b.jpg");                    // vanished source
  QDir().mkpath(out + "/Image_4.jpg");             // target is a folder
  Recorder rec;
  rec.answers = {Yes};  // replace the "existing" folder: the rename fails
  BatchEngine engine(in, rec);
  const BatchResult r = engine.Run();
  EXPECT_EQ(r.errors, 2);
  EXPECT_EQ(rec.Texts(), (QStringList{"Process started...", "Processing a.jpg... OK",
                                      "Processing b.jpg... Error", "Processing c.jpg... OK",
                                      "Processing d.jpg... Error", "Processing e.jpg... OK",
                                      "Done. 2 errors."}));
  // log[2] is the line for b.jpg, the first error.
  EXPECT_EQ(rec.log[2].color, LogColor::Red);
  EXPECT_EQ(rec.log.back().color, LogColor::Red);
  EXPECT_EQ(rec.progress.back(), (std::array<int64_t, 3>{5, 5, 2}));
  ASSERT_EQ(rec.failures.size(), 2u);
  EXPECT_TRUE(rec.failures[0].startsWith("b.jpg: ")) << rec.failures[0].toStdString();
  // The number of a failed image is used up.
  EXPECT_EQ(ReadFile(out + "/Image_5.jpg"), "data-e.jpg");
  EXPECT_FALSE(QFile::exists(out + "/Image_2.jpg"));
  // The listing includes hidden files, so a leftover temporary file would show up here; the
  // Image_4.jpg folder is still there.
  const QStringList left = QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  EXPECT_EQ(left, (QStringList{"Image_1.jpg", "Image_3.jpg", "Image_4.jpg", "Image_5.jpg"}));
}

TEST_F(EngineTest, UnsafeRenameNameStaysInsideOutputFolder) {
  BatchInput in = CopyInput(2);
  // A name that climbs out of the output folder is refused for each image, so both count as errors
  // and nothing is created beside the output folder.
  in.Settings.RenameName = "../escape";
  Recorder rec;
  const BatchResult r = BatchEngine(in, rec).Run();
  EXPECT_EQ(r.errors, 2);
  EXPECT_TRUE(QDir(tmp.path()).entryList({"escape*"}).isEmpty());
}

// The whole absolute source folder path is repeated under out. With Prefix set, the name of the
// source's own folder comes first (Paris, 2016), and numbering carries on across folders, so the
// images get 1 and 2.
TEST_F(EngineTest, PreserveFolderStructureMirrorsTheSourceTree) {
  BatchInput in;
  WriteFile(src + "2015/Paris/a.jpg", "a");
  WriteFile(src + "2016/b.jpg", "b");
  in.Images = {{"a.jpg", src + "2015/Paris/"}, {"b.jpg", src + "2016/"}};
  in.Tasks.AddTask("rename", in.Settings);
  in.Settings.Prefix = true;
  in.PreserveFolderStructure = true;
  in.OutputFolder = out;
  Recorder rec;
  EXPECT_EQ(BatchEngine(in, rec).Run().errors, 0);
  EXPECT_EQ(ReadFile(out + src + "2015/Paris/ParisImage_1.jpg"), "a");
  EXPECT_EQ(ReadFile(out + src + "2016/2016Image_2.jpg"), "b");
  EXPECT_TRUE(RunHeaderLines(in).back().text == "  Preserve folder structure");
}

TEST_F(EngineTest, CancelBeforeTheFirstImageTouchesNothing) {
  BatchInput in = CopyInput(3);
  Recorder rec;
  BatchEngine engine(in, rec);
  // An abort asked for before Run still logs the start and done lines, but no image is processed.
  engine.RequestAbort();
  const BatchResult r = engine.Run();
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(rec.Texts(), (QStringList{"Process started...", "Done. No errors."}));
  EXPECT_TRUE(QDir(out).isEmpty());
}

namespace {
// Picks its behaviour from the end of the source path: a false return with a message, a
// runtime_error, or bad_alloc. Every other image succeeds, and "processed" is written only when
// the job asks for a save.
struct FakeProcessor : ImageProcessor {
  std::vector<ProcessJob> jobs;
  bool ProcessImage(const ProcessJob& job, QString& error) override {
    jobs.push_back(job);
    if (job.sourcePath.endsWith("bad.jpg")) {
      error = "cannot decode";
      return false;
    }
    if (job.sourcePath.endsWith("throw.jpg")) throw std::runtime_error("decoder exploded");
    if (job.sourcePath.endsWith("huge.jpg")) throw std::bad_alloc();
    if (job.save) WriteFile(job.targetPath, "processed");
    return true;
  }
};
}  // namespace

TEST_F(EngineTest, ProcessingRunSavesByAnswerAndStampsOnlyWrittenTargets) {
  BatchInput in = CopyInput(3, false);
  in.Tasks.AddTask("rename", in.Settings);
  in.Tasks.AddTask("convert", in.Settings);
  // With a convert task, Format 1 gives .png targets, so the pre-made Image_1.png and Image_2.png
  // collide, and the answers are Yes for the first and No for the second.
  in.Settings.Format = 1;
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) SetMTime(src + n, 1300000000, 5);
  WriteFile(out + "/Image_1.png", "old");
  WriteFile(out + "/Image_2.png", "old");
  SetMTime(out + "/Image_2.png", 1500000000, 0);

  FakeProcessor proc;
  Recorder rec;
  rec.answers = {Yes, No};
  EXPECT_EQ(BatchEngine(in, rec, {&proc}).Run().errors, 0);
  ASSERT_EQ(proc.jobs.size(), 3u);  // a declined image is still processed
  EXPECT_TRUE(proc.jobs[0].save);
  EXPECT_FALSE(proc.jobs[1].save);
  EXPECT_TRUE(proc.jobs[2].save);
  EXPECT_EQ(proc.jobs[2].outputName, "Image_3.png");
  EXPECT_EQ(proc.jobs[2].targetPath, out + "/Image_3.png");
  EXPECT_EQ(ReadFile(out + "/Image_1.png"), "processed");
  EXPECT_EQ(ReadFile(out + "/Image_2.png"), "old");
  // Only a target that was actually written gets the source time, down to the nanoseconds.
  EXPECT_EQ(MTime(out + "/Image_1.png").tv_sec, 1300000000);
  EXPECT_EQ(MTime(out + "/Image_1.png").tv_nsec, 5);
  EXPECT_EQ(MTime(out + "/Image_2.png").tv_sec, 1500000000);  // declined: keeps its own time

  // Cancel in a processing run: the current image is not saved, nothing later is touched.
  Recorder cancel;
  // Image_1.png now exists, so the very first image prompts. Cancel there still processes it, but
  // without saving.
  cancel.answers = {Cancel};
  FakeProcessor proc2;
  BatchEngine(in, cancel, {&proc2}).Run();
  ASSERT_EQ(proc2.jobs.size(), 1u);
  EXPECT_FALSE(proc2.jobs[0].save);
  EXPECT_EQ(cancel.Texts(), (QStringList{"Process started...", "Processing a.jpg... OK", "Done. No errors."}));
}

TEST_F(EngineTest, ProcessingErrorsAndMissingProcessor) {
  BatchInput in;
  for (const char* n : {"ok.jpg", "bad.jpg", "throw.jpg", "huge.jpg", "last.jpg"}) {
    WriteFile(src + n, "x");
    in.Images.push_back({n, src});
  }
  in.Tasks.AddTask("shadow", in.Settings);
  in.OutputFolder = out;
  FakeProcessor proc;
  Recorder rec;
  // Each kind of failure costs only its own image: a false return reports its message, a
  // runtime_error its what() text, and bad_alloc becomes "Not enough memory". last.jpg is still
  // processed.
  EXPECT_EQ(BatchEngine(in, rec, {&proc}).Run().errors, 3);
  EXPECT_EQ(rec.failures, (std::vector<QString>{"bad.jpg: cannot decode",
                                                "throw.jpg: decoder exploded",
                                                "huge.jpg: Not enough memory"}));
  EXPECT_EQ(rec.Texts(), (QStringList{"Process started...", "Processing ok.jpg... OK",
                                      "Processing bad.jpg... Error", "Processing throw.jpg... Error",
                                      "Processing huge.jpg... Error", "Processing last.jpg... OK",
                                      "Done. 3 errors."}));
  EXPECT_EQ(rec.log[4].color, LogColor::Red);

  Recorder none;
  // Without any processor, every image in a processing run fails with the same message.
  EXPECT_EQ(BatchEngine(in, none).Run().errors, 5);
  EXPECT_EQ(none.failures.front(), "ok.jpg: Image processing is not available");
}

TEST_F(EngineTest, WorkersAreTheJobsThatHaveAProcessorAndAnImage) {
  FakeProcessor a, b, c;
  struct Case {
    const char* title;
    bool copy;
    int jobs;
    std::vector<ImageProcessor*> processors;
    int images;
    int workers;
  };
  // The cases show that a processing run gets the smallest of jobs, images and non-null
  // processors, and a copy run ignores processors. At least one worker is always counted: no
  // processor gives 1, and zero jobs gives 1.
  const std::vector<Case> cases = {
      {"one processor, several jobs", false, 3, {&a}, 5, 1},
      {"a processor per job", false, 3, {&a, &b, &c}, 5, 3},
      {"more processors than jobs", false, 2, {&a, &b, &c}, 5, 2},
      {"fewer images than jobs", false, 3, {&a, &b, &c}, 2, 2},
      {"no processor", false, 3, {}, 5, 1},
      {"null entries are left out", false, 3, {&a, nullptr, &b}, 5, 2},
      {"a copy run needs no processor", true, 3, {}, 5, 3},
      {"no jobs asked", true, 0, {}, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    BatchInput in = CopyInput(c.images, c.copy);
    if (!c.copy) in.Tasks.AddTask("shadow", in.Settings);
    in.Jobs = c.jobs;
    Recorder rec;
    EXPECT_EQ(BatchEngine(in, rec, c.processors).Workers(), c.workers);
  }
}

// A shared atomic counter puts every Prepare and ProcessImage call on one timeline across all
// threads. Values 0..2 must go to the three Prepare calls, so no image starts before all set-ups
// end, even with the 20 ms sleep in each one. Each processor must then work only on the thread
// that prepared it.
TEST_F(EngineTest, EachWorkerPreparesOnItsOwnThreadBeforeAnyImageIsProcessed) {
  // Records, in one sequence over all workers, when each processor was prepared and on which
  // thread it then worked.
  struct Probe : ImageProcessor {
    std::atomic<int>* clock = nullptr;
    int preparedAt = -1, prepareCount = 0, firstImageAt = -1;
    std::thread::id preparedOn;
    std::vector<std::thread::id> workedOn;
    void Prepare() override {
      ++prepareCount;
      preparedAt = (*clock)++;
      preparedOn = std::this_thread::get_id();
      // A slow set-up: no other worker may start an image meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool ProcessImage(const ProcessJob&, QString&) override {
      const int now = (*clock)++;
      if (firstImageAt < 0) firstImageAt = now;
      workedOn.push_back(std::this_thread::get_id());
      return true;
    }
  };
  std::atomic<int> clock{0};
  Probe probes[3];
  std::vector<ImageProcessor*> processors;
  for (Probe& p : probes) {
    p.clock = &clock;
    processors.push_back(&p);
  }
  BatchInput in = CopyInput(9, false);
  in.Tasks.AddTask("shadow", in.Settings);
  in.Jobs = 3;
  in.KeepImageTimestamps = false;  // the probe writes nothing
  Recorder rec;
  EXPECT_EQ(BatchEngine(in, rec, processors).Run().errors, 0);
  size_t images = 0;
  for (const Probe& p : probes) {
    EXPECT_EQ(p.prepareCount, 1);
    EXPECT_LT(p.preparedAt, 3);  // the three set-ups come first
    if (!p.workedOn.empty()) EXPECT_GE(p.firstImageAt, 3);
    for (std::thread::id t : p.workedOn) EXPECT_EQ(t, p.preparedOn);
    images += p.workedOn.size();
  }
  EXPECT_EQ(images, 9u);
}

TEST_F(EngineTest, DestroyingTheEngineDuringAPromptEndsTheWorker) {
  BatchInput in = CopyInput(3);
  WriteFile(out + "/Image_1.jpg", "old");
  Recorder rec;
  {
    BatchEngine engine(in, rec);
    // Start runs the batch in the background. Reports, including the overwrite prompt for the
    // existing Image_1.jpg, reach the observer only through delivery, which this test never calls.
    engine.Start();
    // The worker queues the question and waits; nobody delivers it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // must not hang
  EXPECT_TRUE(rec.prompts.empty());
  EXPECT_EQ(ReadFile(out + "/Image_1.jpg"), "old");
  // The worker went no further than the unanswered prompt: Image_1 keeps "old" and Image_2 was
  // never written.
  EXPECT_FALSE(QFile::exists(out + "/Image_2.jpg"));
}

TEST_F(EngineTest, NotifierDrivenDeliveryMissesNothing) {
  // A front end with an event loop delivers only when notified; every report must arrive.
  BatchInput in = CopyInput(20);
  // With 20 images the numbers are padded to two digits, so the seventh source, g.jpg, collides
  // with Image_07.jpg.
  WriteFile(out + "/Image_07.jpg", "old");
  Recorder rec;
  rec.answers = {Yes};
  BatchEngine engine(in, rec);
  std::mutex m;
  std::condition_variable cv;
  int pending = 0;
  // The engine calls this whenever it queues a report. The count is kept under the mutex so that a
  // notification between the wait and the delivery is not lost.
  engine.SetNotifier([&] {
    std::lock_guard<std::mutex> lock(m);
    ++pending;
    cv.notify_one();
  });
  engine.Start();
  for (;;) {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return pending > 0; }))
        << "a report was queued without a notification";
    pending = 0;
    lock.unlock();
    // DeliverReports returns false once the run has ended and everything has been delivered, which
    // ends the loop.
    if (!engine.DeliverReports(0)) break;
  }
  // 22 lines: one start line, one per image for all 20 images, and one done line.
  EXPECT_EQ(rec.Texts().size(), 22);
  EXPECT_EQ(rec.Texts().last(), "Done. No errors.");
  EXPECT_EQ(rec.prompts, (std::vector<QString>{"Image_07.jpg"}));
  EXPECT_EQ(ReadFile(out + "/Image_07.jpg"), "data-g.jpg");
}

TEST_F(EngineTest, FrontEndFailureStopsTheRunWithoutHanging) {
  // The front end fails while answering the first overwrite prompt. The exception leaves Run, the
  // run is marked aborted, and neither Image_1 nor any later target is written.
  struct Throwing : Recorder {
    OverwriteAnswer AskOverwrite(const QString&) override {
      throw std::runtime_error("dialog failed");
    }
  };
  BatchInput in = CopyInput(3);
  WriteFile(out + "/Image_1.jpg", "old");
  Throwing rec;
  {
    BatchEngine engine(in, rec);
    EXPECT_THROW(engine.Run(), std::runtime_error);
    EXPECT_TRUE(engine.AbortRequested());
  }  // the worker was released with Cancel and has ended
  EXPECT_EQ(ReadFile(out + "/Image_1.jpg"), "old");
  EXPECT_FALSE(QFile::exists(out + "/Image_2.jpg"));
}
