/*
 * Tests the batch command line's run modes: splitting a run into shards with --shard k/n, dry
 * runs, JSON output, overwrite decisions on existing targets, and the progress line. Most tests
 * call RunBatchCli in the same process through RunInProcess, which captures both output streams in
 * strings and supplies an empty standard input. Each test makes its input PNGs in its own
 * temporary directory through the fixture. It then reads output directories back with Tree, so
 * both file names and bytes count. Sharded runs share one output directory and together must equal
 * a single run.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/batch/BatchCli.h"
#include "app/batch/RunModes.h"

namespace {

// Outcome of one in-process run: status stays -1 only if RunBatchCli never returned a value into
// it.
struct CliRun {
  int status = -1;
  QString out, err;
};

// The last CliIo flag tells the CLI whether its error stream is a terminal, which
// ProgressGoesToATerminalOnly shows is what turns the progress line on.
CliRun RunInProcess(const QStringList& args, bool stderrIsTerminal = false) {
  CliRun r;
  QString input;
  QTextStream out(&r.out), err(&r.err), in(&input);
  CliIo io{out, err, &in, false, stderrIsTerminal};
  r.status = RunBatchCli(args, io);
  return r;
}

// Relative path -> content of every file under `root`.
QMap<QString, QByteArray> Tree(const QString& root) {
  QMap<QString, QByteArray> files;
  // QDir::Hidden makes dot files count too, and Subdirectories makes nested outputs part of the
  // comparison.
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    // A file that cannot be opened fails the test but still enters the map, with empty content.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    // Keys are relative to root, so trees under different directories compare equal when they hold
    // the same names and bytes.
    files.insert(QDir(root).relativeFilePath(path), f.readAll());
  }
  return files;
}

// Empty pieces are dropped, so a trailing newline adds no empty last line.
QStringList Lines(const QString& text) { return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

class RunModesTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString in;
  void SetUp() override {
    in = tmp.path() + "/in";
    QDir().mkpath(in);
  }
  // `count` small PNGs that differ in size and colour, named so that the list order is
  // p00, p01, ...
  void MakeImages(int count) {
    for (int i = 0; i < count; ++i) {
      // The width grows with i so every file differs; for example, i = 3 gives a 9x5 image of
      // colour (60, 234, 90).
      QImage image(6 + i, 5, QImage::Format_RGB32);
      image.fill(qRgb(20 * i % 256, 255 - 7 * i, 90));
      // The index is padded to two digits (i = 7 gives p07.png), so name order equals creation
      // order.
      ASSERT_TRUE(image.save(QStringLiteral("%1/p%2.png").arg(in).arg(i, 2, 10, QLatin1Char('0'))));
    }
  }
  QString Out(const QString& name) const { return tmp.path() + "/" + name; }
};

// A run's tasks: sequence-numbered names with a conversion (decoded and written), or the
// copy run of Rename alone.
const std::vector<QStringList> kNamingRuns = {
    {"-t", "rename,convert", "--set", "Rename.Name=img_", "--set", "Convert.Format=1"},
    {"-t", "rename", "--set", "Rename.Name=copy"},
};

}  // namespace

// Runs each naming task set once whole, then for n = 1..3 runs shards 1/n..n/n one after another
// into one shared directory, and compares the result with the single run.
TEST_F(RunModesTest, ShardsTogetherWriteExactlyWhatOneRunWrites) {
  // Twelve images: one run numbers them with two digits, which a share of four must keep.
  MakeImages(12);
  for (const QStringList& tasks : kNamingRuns) {
    // tasks[1] is the task list, so each task set gets its own output directory.
    const QString single = Out("single" + tasks[1]);
    const CliRun whole = RunInProcess(QStringList{"-o", single, in} + tasks);
    ASSERT_EQ(whole.status, 0) << whole.err.toStdString();
    const auto expected = Tree(single);
    ASSERT_EQ(expected.size(), 12);
    // The first image is numbered 01, so the digit count comes from the full list of twelve; each
    // shard must keep it even when its own share is smaller.
    ASSERT_TRUE(expected.contains(tasks[1] == "rename" ? "copy01.png" : "img_01.png"));
    for (int n = 1; n <= 3; ++n) {
      const QString sharded = Out(QStringLiteral("sharded%1%2").arg(tasks[1]).arg(n));
      for (int k = 1; k <= n; ++k) {
        const CliRun part = RunInProcess(
            QStringList{"--shard", QStringLiteral("%1/%2").arg(k).arg(n), "-o", sharded, in} + tasks);
        ASSERT_EQ(part.status, 0) << part.err.toStdString();
      }
      // Equality means the shards wrote disjoint files whose names and bytes match the single run,
      // with sequence numbers taken from positions in the whole list.
      EXPECT_EQ(Tree(sharded), expected) << tasks.join(' ').toStdString() << " in " << n << " shards";
    }
  }
}

// Seven images p00..p06 and shard 2/3: the shard takes zero-based list positions 1 and 4. Their
// targets keep the numbers of the whole list, 2 and 5, not 1 and 2.
TEST_F(RunModesTest, ShardTakesEveryNthImageOfTheNameOrder) {
  MakeImages(7);
  const CliRun r = RunInProcess({"--dry-run", "--json", "--shard", "2/3", "-o", Out("o"), "-t",
                                 "rename", "--set", "Rename.Name=n", in});
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  QStringList pairs;
  // With --json each output line is one JSON object; only objects of type "image" add a
  // source>target pair.
  for (const QString& line : Lines(r.out)) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    if (o.value("type") == "image")
      pairs << QFileInfo(o.value("source").toString()).fileName() + ">" +
                   QFileInfo(o.value("target").toString()).fileName();
  }
  EXPECT_EQ(pairs, QStringList({"p01.png>n2.png", "p04.png>n5.png"}));
}

// Shard 3 of 4 over two images gets nothing: the run still exits 0, notes the idle shard on
// stderr, and creates no output directory.
TEST_F(RunModesTest, MoreShardsThanImagesLeaveTheExtraOnesIdle) {
  MakeImages(2);
  const CliRun r = RunInProcess({"--shard", "3/4", "-o", Out("o"), "-t", "rename", in});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.contains("shard 3/4 has no images (2 in the list)")) << r.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(Out("o")));
}

TEST_F(RunModesTest, BadShardIsAUsageError) {
  MakeImages(1);
  // Covers values that are zero or above the count, negative numbers, missing or extra parts,
  // stray characters, a leading space, and numbers too large to fit. Each must exit with status 2
  // and quote the argument back.
  for (const char* bad : {"0/3", "4/3", "1/0", "0/0", "-1/3", "1/-3", "x", "1", "/3", "1/", "1/3/5",
                          " 1/3", "1/3x", "a/b", "99999999999999/99999999999999"}) {
    const CliRun r = RunInProcess({"--shard", bad, "-o", Out("o"), "-t", "rename", in});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(r.err.contains(QStringLiteral("bad --shard '%1'").arg(bad))) << r.err.toStdString();
  }
  // None of the rejected runs got as far as creating the output directory.
  EXPECT_FALSE(QFileInfo::exists(Out("o")));
}

TEST_F(RunModesTest, ShardsWithOneTargetForImagesOfDifferentSharesAreNamed) {
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  QDir().mkpath(in + "/a");
  QDir().mkpath(in + "/b");
  ASSERT_TRUE(image.save(in + "/a/same.png"));
  ASSERT_TRUE(image.save(in + "/b/same.png"));
  // removeexif keeps file names and the folders are not preserved, so a/same.png and b/same.png
  // share one target. Because the two files fall in different shards, the conflict is reported
  // even in a dry run.
  const CliRun r = RunInProcess({"--dry-run", "--shard", "1/2", "-o", Out("o"), "-t", "removeexif", in});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.contains("fall in different shards")) << r.err.toStdString();
}

TEST_F(RunModesTest, DryRunNamesWhatTheRunWritesAndTouchesNothing) {
  MakeImages(3);
  // Not an image at all: a dry run does not read it, the real run fails on it.
  QFile broken(in + "/p99.png");
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a picture");
  broken.close();
  const auto sources = Tree(in);
  // The parent "nested" does not exist yet; a dry run must not create it either.
  const QString out = Out("nested/out");
  // With Convert.Format=0 the targets end in .jpg. --preserve-folders repeats the input folder's
  // path below the output directory.
  const QStringList run = {"-o", out, "-t", "rename,convert", "--set", "Rename.Name=x",
                           "--set", "Convert.Format=0", "--preserve-folders", in};

  const CliRun dry = RunInProcess(QStringList{"--dry-run"} + run);
  ASSERT_EQ(dry.status, 0) << dry.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(Out("nested")));
  EXPECT_EQ(Tree(in), sources);
  const QStringList lines = Lines(dry.out);
  // The header of a real run, one line per image, the summary.
  EXPECT_EQ(lines.value(0), "Output directory: ");
  EXPECT_EQ(lines.value(1), "  " + out);
  // The summary counts four images, including the broken one, because a dry run never decodes
  // anything.
  EXPECT_EQ(lines.last(), "Dry run: 4 images: 4 write. Nothing was read or written.");
  QStringList planned;
  for (const QString& line : lines) {
    if (!line.startsWith("write ")) continue;
    planned << line.section(" -> ", 1);
    EXPECT_TRUE(line.section(" -> ", 0, 0).endsWith(".png")) << line.toStdString();
  }
  ASSERT_EQ(planned.size(), 4);

  const CliRun real = RunInProcess(run);
  // Status 1 means the run finished but at least one image failed.
  EXPECT_EQ(real.status, 1);  // p99.png fails
  const QString base = out + in;
  QStringList written;
  for (const QString& name : Tree(out).keys()) written << out + "/" + name;
  // The first three planned targets are exactly files the real run wrote.
  for (const QString& t : planned.mid(0, 3)) EXPECT_TRUE(written.contains(t)) << t.toStdString();
  // The broken image was planned as x4.jpg, fourth in the rename numbering, yet it was never
  // written.
  EXPECT_EQ(planned.value(3), base + "/x4.jpg");
  EXPECT_EQ(written.size(), 3);
}

// Standard input here is empty and not a terminal, so the run's default answer to an overwrite
// question is no. The "cancel" answer marks the conflicting image cancel and every later one
// not-reached.
TEST_F(RunModesTest, DryRunDecidesExistingTargetsByTheOverwriteAnswer) {
  MakeImages(3);
  const QString out = Out("o");
  QDir().mkpath(out);
  // An empty file already sits at the second image's target.
  QFile existing(out + "/p01.png");
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.close();
  struct Case {
    QStringList extra;
    QStringList actions;
  };
  const std::vector<Case> cases = {
      {{}, {"copy", "skip", "copy"}},  // not a terminal: the default answer is no
      {{"--overwrite", "no"}, {"copy", "skip", "copy"}},
      {{"--overwrite", "yes"}, {"copy", "overwrite", "copy"}},
      {{"--overwrite", "all"}, {"copy", "overwrite", "copy"}},
      {{"--overwrite", "ask"}, {"copy", "ask", "copy"}},
      {{"--overwrite", "cancel"}, {"copy", "cancel", "not-reached"}},
  };
  for (const Case& c : cases) {
    const CliRun r = RunInProcess(QStringList{"--dry-run", "-o", out, "-t", "rename", "--set",
                                              "Rename.Name=", in} + c.extra);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    QStringList actions;
    for (const QString& line : Lines(r.out))
      if (line.contains(" -> ")) actions << line.section(' ', 0, 0);
    EXPECT_EQ(actions, c.actions) << c.extra.join(' ').toStdString();
  }
  // Two images with one target: the second finds the first one's file.
  QDir().mkpath(in + "/sub");
  ASSERT_TRUE(QFile::copy(in + "/p00.png", in + "/sub/p00.png"));
  const CliRun r = RunInProcess({"--dry-run", "--json", "-o", out, "-t", "removeexif", in});
  QStringList actions;
  for (const QString& line : Lines(r.out)) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    if (o.value("type") == "image") actions << o.value("action").toString();
    else EXPECT_EQ(o.value("actions").toObject().value("skip").toInteger(), 2) << line.toStdString();
  }
  // Two skips: one for the existing p01.png, and one for the duplicate, whose target the other
  // p00.png already claims within the plan.
  EXPECT_EQ(actions, QStringList({"write", "skip", "skip", "write"}));
  // The dry run wrote nothing; only the file the test created remains.
  EXPECT_EQ(Tree(out).size(), 1);
}

TEST_F(RunModesTest, JsonRunGivesOneObjectPerImageAndASummary) {
  MakeImages(2);
  QFile broken(in + "/p50.png");
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a picture");
  broken.close();
  const QString out = Out("o");
  QDir().mkpath(out);
  QFile existing(out + "/p01.png");
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("keep me");
  existing.close();

  // Three images: p00 is written, p01's existing target is kept under the default "no" answer, and
  // p50 fails to decode.
  const CliRun r = RunInProcess({"--json", "-o", out, "-t", "removeexif", in});
  EXPECT_EQ(r.status, 1);
  const QStringList lines = Lines(r.out);
  // Exactly three image objects plus the summary, with no plain log lines mixed in.
  ASSERT_EQ(lines.size(), 4) << r.out.toStdString();  // no log lines in between
  struct Expect {
    QString source, status;
    bool hasError;
  };
  const std::vector<Expect> expected = {
      {"p00.png", "ok", false}, {"p01.png", "kept", false}, {"p50.png", "error", true}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const QJsonObject o = QJsonDocument::fromJson(lines[int(i)].toUtf8()).object();
    EXPECT_EQ(o.value("type"), "image");
    EXPECT_EQ(o.value("source").toString(), in + "/" + expected[i].source);
    EXPECT_EQ(o.value("target").toString(), out + "/" + expected[i].source);
    EXPECT_EQ(o.value("status").toString(), expected[i].status) << expected[i].source.toStdString();
    EXPECT_EQ(o.value("error").toString().isEmpty(), !expected[i].hasError);
    EXPECT_TRUE(o.value("milliseconds").isDouble());
  }
  const QJsonObject summary = QJsonDocument::fromJson(lines[3].toUtf8()).object();
  EXPECT_EQ(summary.value("type"), "summary");
  EXPECT_EQ(summary.value("total").toInteger(), 3);
  EXPECT_EQ(summary.value("done").toInteger(), 3);
  EXPECT_EQ(summary.value("ok").toInteger(), 1);
  EXPECT_EQ(summary.value("kept").toInteger(), 1);
  EXPECT_EQ(summary.value("errors").toInteger(), 1);
  // The default of true makes a missing "aborted" key fail the check.
  EXPECT_EQ(summary.value("aborted").toBool(true), false);
  // The kept target is untouched; the plain log is the default without --json.
  QFile kept(out + "/p01.png");
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "keep me");
  const CliRun plain = RunInProcess({"-o", Out("plain"), "-t", "removeexif", in});
  EXPECT_TRUE(plain.out.contains("Processing p00.png... OK"));
  EXPECT_FALSE(plain.out.contains("{"));
}

// The rate and time left appear only once some images are done. For 5 of 10 in 2 s, the rate is
// 2.5/s and 5 left / 2.5 gives 00:02. For 30 of 100 in 1 s, 70/30 ≈ 2.33 is shown as 00:03. For 1
// of 10000 in 1 s, 9999 s is 2:46:39. When done equals total, no time left is shown.
TEST(ProgressLine, ShowsRateAndTimeLeftOnceImagesAreDone) {
  struct Case {
    int64_t done, total, errors;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 10, 0, 0.0, "Processed: 0 of 10 (Errors: 0) 0%"},
      {0, 10, 0, 3.0, "Processed: 0 of 10 (Errors: 0) 0%"},
      {5, 10, 1, 2.0, "Processed: 5 of 10 (Errors: 1) 50% 2.5 images/s, 00:02 left"},
      {30, 100, 0, 1.0, "Processed: 30 of 100 (Errors: 0) 30% 30 images/s, 00:03 left"},
      {10, 10, 0, 4.0, "Processed: 10 of 10 (Errors: 0) 100% 2.5 images/s"},
      {1, 10000, 0, 1.0, "Processed: 1 of 10000 (Errors: 0) 0% 1.0 images/s, 2:46:39 left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine(c.done, c.total, c.errors, c.seconds), QString::fromLatin1(c.text));
}

// The same run prints progress to stderr only when the stream is marked as a terminal.
TEST_F(RunModesTest, ProgressGoesToATerminalOnly) {
  MakeImages(2);
  const CliRun terminal = RunInProcess({"-o", Out("a"), "-t", "rename", in}, true);
  EXPECT_TRUE(terminal.err.contains("Processed: 2 of 2 (Errors: 0) 100% ")) << terminal.err.toStdString();
  EXPECT_TRUE(terminal.err.contains(" images/s"));
  const CliRun pipe = RunInProcess({"-o", Out("b"), "-t", "rename", in}, false);
  EXPECT_FALSE(pipe.err.contains("Processed:"));
}

// Runs the built executable four times at once under GNU parallel, and is skipped when parallel is
// not found. The eleven images split unevenly across the four shards.
TEST_F(RunModesTest, GnuParallelRecipeMatchesOneRun) {
  const QString parallel = QStandardPaths::findExecutable("parallel");
  if (parallel.isEmpty()) GTEST_SKIP() << "GNU parallel is not installed";
  MakeImages(11);
  const QStringList tasks = kNamingRuns[0];
  const CliRun whole = RunInProcess(QStringList{"-o", Out("single"), in} + tasks);
  ASSERT_EQ(whole.status, 0);
  // parallel pixmill-batch --shard {}/4 -o DIR -t ... INPUT ::: 1 2 3 4
  QProcess p;
  // After ":::", parallel substitutes each of 1..4 for {}. Four processes therefore run shards
  // 1/4..4/4 into one directory, and "--halt now,fail=1" stops all of them at the first failure.
  p.start(parallel, QStringList{"--will-cite", "--halt", "now,fail=1", PIXMILL_BATCH_EXE,
                                "--shard", "{}/4", "-q", "-o", Out("sharded"), in} +
                        tasks + QStringList{":::", "1", "2", "3", "4"});
  // A two-minute limit for all four processes together.
  ASSERT_TRUE(p.waitForFinished(120000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_EQ(Tree(Out("sharded")), Tree(Out("single")));
}
