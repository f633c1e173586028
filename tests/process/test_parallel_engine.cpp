// Several workers must give exactly what one worker gives: the same reports in the same
// order (log lines, labels, progress, prompts), the same answers applied to the same
// images, and the same output bytes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <deque>

#include "imagefiles/ImageFileIO.h"
#include "process/BatchEngine.h"
#include "process/BatchSetup.h"
#include "process/Pipeline.h"

namespace {

// Records every report as one line, in arrival order.
struct Transcript : BatchObserver {
  // Every observer call in arrival order; runs are compared line by line, so any reordering
  // between worker counts fails.
  QStringList lines;
  // Answers are taken front first, one per question; once the queue is empty every question gets
  // No.
  std::deque<OverwriteAnswer> answers;
  void Log(const QString& t, uint32_t c) override {
    // The colour prints as six zero-padded hex digits, so 0xff becomes "0000ff" as the first test
    // expects.
    lines << QStringLiteral("log %1 %2").arg(t).arg(c, 6, 16, QLatin1Char('0'));
  }
  void Progress(int64_t d, int64_t t, int64_t e) override {
    lines << QStringLiteral("progress %1/%2 errors %3").arg(d).arg(t).arg(e);
  }
  void CurrentSource(const QString& n) override { lines << "source " + n; }
  void CurrentTarget(const QString& n) override { lines << "target " + n; }
  void ImageFailed(const QString& n, const QString&) override { lines << "failed " + n; }
  OverwriteAnswer AskOverwrite(const QString& f) override {
    // Logged before answering, so the transcript shows every question, including those answered by
    // the empty-queue default.
    lines << "ask " + f;
    if (answers.empty()) return OverwriteAnswer::No;
    const OverwriteAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  // A file that cannot be opened reads as a marker, which keeps it apart from real content in the
  // byte comparison.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Nine small photos (PNG, distinct content and sizes) and a broken file among them.
void MakeInputs(const QString& dir) {
  for (int i = 0; i < 9; ++i) {
    ImageBuffer img;
    // Each image grows by 7 x 5 pixels (i = 2 gives 54 x 40), so every output differs in size and
    // bytes.
    ASSERT_TRUE(img.Allocate(40 + 7 * i, 30 + 5 * i, PixelFormat::Rgb24));
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        uint8_t* p = img.Row(y) + 3 * x;
        p[0] = uint8_t(x * 5 + i * 20);
        p[1] = uint8_t(y * 7);
        p[2] = uint8_t((x ^ y) * 3 + i);
      }
    ImageParams params;
    ASSERT_TRUE(SaveImage(QStringLiteral("%1/p%2.png").arg(dir).arg(i), img, params));
  }
  // By name this file sorts after p4.png and before p5.png, so the failure lands mid-run.
  QFile broken(dir + "/p4_broken.png");
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("\x89PNG\r\n\x1a\n this is not an image");
}

struct RunResult {
  QStringList transcript;
  std::map<QString, QByteArray> files;
};

RunResult RunWith(int jobs, const QString& inputs, const QString& out,
                  std::deque<OverwriteAnswer> answers, const QStringList& existing) {
  // Each run starts from an empty folder holding only the "old content" files, so runs with
  // different worker counts meet the same conflicts.
  QDir(out).removeRecursively();
  QDir().mkpath(out);
  for (const QString& name : existing) {
    QFile f(out + "/" + name);
    f.open(QIODevice::WriteOnly);
    f.write("old content");
  }
  BatchInput input;
  // Sorted by name, so image order, numbering and question order are the same for every worker
  // count.
  for (const QString& name : QDir(inputs).entryList(QDir::Files, QDir::Name))
    input.Images.push_back({name, inputs + "/"});
  input.Settings.ResizeType = 1;
  input.Settings.Percent = 50;
  input.Settings.RenameName = QStringLiteral("Image_");
  input.Settings.Format = 0;
  for (const char* k : {"resize", "rename", "convert", "adjustment"})
    input.Tasks.AddTask(QString::fromLatin1(k), input.Settings);
  // Set after the tasks are added but before the pipelines are built below from input.Settings, so
  // every worker sees it.
  input.Settings.Brightness = 20;
  input.KeepImageTimestamps = false;
  input.OutputFolder = out + "/";
  input.Jobs = jobs;

  // The vector owns one Pipeline per worker and keeps them alive through engine.Run, which gets
  // only raw pointers.
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  std::vector<ImageProcessor*> processors;
  for (int k = 0; k < jobs; ++k) {
    pipelines.push_back(std::make_unique<Pipeline>(input.Settings, input.Tasks));
    processors.push_back(pipelines.back().get());
  }
  Transcript t;
  t.answers = std::move(answers);
  // All reports go to t by reference; the output folder is read back only after Run returns.
  BatchEngine engine(input, t, processors);
  engine.Run();
  RunResult r;
  r.transcript = t.lines;
  for (const QString& name : QDir(out).entryList(QDir::Files, QDir::Name))
    r.files[name] = ReadAll(out + "/" + name);
  return r;
}

TEST(ParallelEngine, SameReportsAnswersAndBytesAsOneWorker) {
  QTemporaryDir tmp;
  const QString in = tmp.path() + "/in";
  QDir().mkpath(in);
  MakeInputs(in);
  // Existing targets: the second is kept (No), the fourth replaced (Yes), then Yes to All
  // covers the rest without further questions.
  const QStringList existing = {"Image_02.jpg", "Image_04.jpg", "Image_07.jpg", "Image_09.jpg"};
  // Questions come in name order, and the first existing target is reached without one being
  // asked. So No keeps Image_02, Yes replaces Image_04, and YesToAll covers Image_07 and Image_09.
  const std::deque<OverwriteAnswer> answers = {OverwriteAnswer::No, OverwriteAnswer::Yes,
                                   OverwriteAnswer::YesToAll};
  const RunResult one = RunWith(1, in, tmp.path() + "/out1", answers, existing);
  ASSERT_EQ(one.transcript.count("ask Image_02.jpg"), 1);
  ASSERT_TRUE(one.transcript.contains("failed p4_broken.png"));
  // The closing summary counts the one broken file as an error.
  ASSERT_TRUE(one.transcript.contains(QStringLiteral("log Done. 1 errors. 0000ff")));
  ASSERT_EQ(one.files.at("Image_02.jpg"), QByteArray("old content"));
  ASSERT_NE(one.files.at("Image_04.jpg"), QByteArray("old content"));
  ASSERT_NE(one.files.at("Image_09.jpg"), QByteArray("old content"));
  // Two and three workers must match the one-worker transcript and every output byte.
  for (int jobs : {2, 3}) {
    const RunResult many = RunWith(jobs, in, tmp.path() + "/out" + QString::number(jobs),
                                   answers, existing);
    EXPECT_EQ(many.transcript, one.transcript) << "jobs " << jobs;
    EXPECT_EQ(many.files, one.files) << "jobs " << jobs;
  }
}

TEST(ParallelEngine, CancelLeavesLaterImagesUntouched) {
  QTemporaryDir tmp;
  const QString in = tmp.path() + "/in";
  QDir().mkpath(in);
  MakeInputs(in);
  const QStringList existing = {"Image_03.jpg", "Image_06.jpg"};
  // Yes replaces Image_03, and Cancel at Image_06 stops the run: Image_06 keeps its old content
  // and Image_07 is never written.
  const std::deque<OverwriteAnswer> answers = {OverwriteAnswer::Yes, OverwriteAnswer::Cancel};
  const RunResult one = RunWith(1, in, tmp.path() + "/out1", answers, existing);
  ASSERT_FALSE(one.files.count("Image_07.jpg"));
  ASSERT_EQ(one.files.at("Image_06.jpg"), QByteArray("old content"));
  const RunResult two = RunWith(2, in, tmp.path() + "/out2", answers, existing);
  EXPECT_EQ(two.transcript, one.transcript);
  EXPECT_EQ(two.files, one.files);
}

TEST(ParallelEngine, SetUpGivesEveryWorkerTheRunsDecodeOptions) {
  for (const bool fast : {false, true}) {
    BatchInput input;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) input.Images.push_back({name, "/in/"});
    input.Tasks.AddTask(QStringLiteral("resize"), input.Settings);
    input.FastDecode = fast;
    input.AutoOrient = !fast;
    // Asked for two workers, setup gives two Pipelines, each carrying the run's FastDecode and
    // AutoOrient.
    const BatchProcessors p = SetUpBatchRun(input, 2);
    ASSERT_EQ(p.list.size(), 2u);
    for (ImageProcessor* processor : p.list) {
      const auto* pipeline = dynamic_cast<const Pipeline*>(processor);
      ASSERT_NE(pipeline, nullptr);
      EXPECT_EQ(pipeline->FastDecode(), fast);
      EXPECT_EQ(pipeline->AutoOrient(), !fast);
    }
  }
  // A copy run decodes nothing, fast or not.
  BatchInput copy;
  copy.Images.push_back({"a.jpg", "/in/"});
  // A rename-only task list is a copy run, for which setup makes no processors at all.
  copy.Tasks.AddTask(QStringLiteral("rename"), copy.Settings);
  copy.FastDecode = true;
  EXPECT_TRUE(copy.IsCopyRun());
  EXPECT_TRUE(SetUpBatchRun(copy, 2).list.empty());
}

}  // namespace
