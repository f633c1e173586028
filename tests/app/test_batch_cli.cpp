/*
 * Tests the pixmill-batch command-line front end in two ways: in process through RunBatchCli with
 * streams over strings, and as the built executable through QProcess. The CliTest fixture builds
 * an input folder with mixed-case extensions, a subfolder, hidden entries and a text file. The
 * tests check the exit status, the exact stdout and stderr text, the output names and bytes,
 * overwrite prompts, project files, timestamps, per-image writer state and the precedence of the
 * fast-decode switch. Status 0 means success, 1 means some inputs or images failed, and 2 means a
 * usage error. Later tests call the image library and Pipeline directly to build fixtures and
 * reference bytes.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/batch/BatchCli.h"
#include "imagefiles/ImageFileIO.h"
#include "process/Pipeline.h"
#include "tasks/TaskList.h"

namespace {

// Creates the parent folders first, so fixtures can name nested paths such as in/sub/c.JPG in one
// call. An ASSERT inside a void helper only returns from the helper, so the calling test goes on
// after a failed open.
void WriteFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// Returns a marker instead of empty bytes when the file cannot be opened, so a missing output
// never matches expected empty or short contents.
QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct CliRun {
  // Starts at -1 so a run that never set it matches none of the exit codes 0, 1 or 2.
  int status = -1;
  QString out, err;
};

// Points two QTextStreams at the result strings and a third at a copy of stdinText, which serves
// as the terminal input that overwrite prompts read. The two trailing CliIo flags are passed as
// false.
CliRun RunInProcess(const QStringList& args, const QString& stdinText = QString()) {
  CliRun r;
  // Copied because QTextStream needs a non-const QString to read from.
  QString input = stdinText;
  QTextStream out(&r.out), err(&r.err), in(&input);
  CliIo io{out, err, &in, false, false};
  r.status = RunBatchCli(args, io);
  return r;
}

// Runs the built binary named by the PIXMILL_BATCH_EXE macro. The separate channels keep stdout
// and stderr apart. Closing the write channel at once gives the child end of input, so a prompt
// gets no answer instead of waiting. The wait uses EXPECT, so a timeout still returns whatever
// output was read.
CliRun RunExecutable(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(QStringLiteral(PIXMILL_BATCH_EXE), args);
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
          QString::fromUtf8(p.readAllStandardError())};
}

class CliTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString in, out;
  // The contents are single letters and not real images, which works because rename copies bytes.
  // The tests expect only A.png, b.jpg and sub/c.JPG to be taken, in that order. The hidden file,
  // the hidden folder's d.jpg and notes.txt are left out.
  void SetUp() override {
    in = tmp.path() + "/in";
    out = tmp.path() + "/out";
    WriteFile(in + "/b.jpg", "b");
    WriteFile(in + "/A.png", "A");
    WriteFile(in + "/sub/c.JPG", "c");
    WriteFile(in + "/.hidden.jpg", "h");
    WriteFile(in + "/.cache/d.jpg", "d");
    WriteFile(in + "/notes.txt", "n");
  }
};

}  // namespace

TEST_F(CliTest, UsageErrorsNameTheBadArgument) {
  const QString missing = tmp.path() + "/nope.ini";
  // A plain file, so the later output path tmp/afile/out cannot be created as a folder.
  WriteFile(tmp.path() + "/afile", "x");
  struct Case {
    QStringList args;
    QString message;
  };
  // Every case must end with status 2, its message on stderr and nothing on stdout. The last case
  // names tmp/notes-only, which is never created, and expects the no-image message.
  const std::vector<Case> cases = {
      {{"-o", out, "-t", "rename,sharpen", in}, "unknown task keyword 'sharpen'"},
      {{"-o", out, "-t", "Rename", in}, "unknown task keyword 'Rename'"},
      {{"-o", out, "-t", "rename", "--set", "Resize.Size=3", in}, "unknown --set key 'Resize.Size'"},
      {{"-o", out, "-t", "rename", "--set", "Resize.Percent=half", in}, "'half' is not an integer"},
      {{"-o", out, "-t", "rename", "--set", "Percent", in}, "bad --set 'Percent'"},
      {{"-t", "rename", in}, "missing output folder"},
      {{"-o", out, "-t", "rename"}, "no input given"},
      {{"-o", out, in}, "no tasks given"},
      {{"-o", out, "-t", " , ", in}, "Please add at least one task."},
      {{"--frobnicate", in}, "unknown option '--frobnicate'"},
      {{"-o"}, "option '-o' needs a value"},
      {{"-o", out, "-t", "rename", "--overwrite", "maybe", in}, "bad --overwrite answer 'maybe'"},
      {{"-o", out, "-t", "rename", "--font", "Serif,huge", in}, "bad --font item 'huge'"},
      {{"-o", out, "-t", "rename", "-s", missing, in}, "cannot read settings file"},
      {{"-o", out, "-t", "watermark", in}, "Please specify watermark image or text."},
      {{"-o", tmp.path() + "/afile/out", "-t", "rename", in}, "cannot create output folder"},
      {{"-o", out, "-t", "rename", tmp.path() + "/notes-only"}, "Please add at least one image."},
  };
  for (const Case& c : cases) {
    const CliRun r = RunInProcess(c.args);
    EXPECT_EQ(r.status, 2) << c.args.join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
  }
  // All cases share `out`, so this shows that no refused case created it.
  EXPECT_FALSE(QFileInfo::exists(out));  // nothing was written by a refused run
}

TEST_F(CliTest, CopyRunThroughTheExecutable) {
  // With Extension=1 the extension is lowercased. The three inputs are numbered in order, so A.png
  // becomes Trip_1.png, b.jpg becomes Trip_2.jpg and sub/c.JPG becomes Trip_3.jpg, each keeping
  // its bytes.
  WriteFile(tmp.path() + "/s.ini", "[Rename]\nName=Trip_\nExtension=1\n");
  const CliRun r = RunExecutable({"-o", out, "-t", "rename", "-s", tmp.path() + "/s.ini", in});
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  // "Keep image timestamps" appears although no option asked for it, so it is on by default. The
  // rename line quotes the name taken from the settings file.
  EXPECT_EQ(r.out, QString("\nOutput directory: \n  %1\nSelected tasks: \n  Rename (\"Trip_\")\n"
                           "Settings: \n  Keep image timestamps\nProcess started...\n"
                           "Processing A.png... OK\nProcessing b.jpg... OK\nProcessing c.JPG... OK\n"
                           "Done. No errors.\n")
                       .arg(out));
  // Hidden is included so that a stray hidden output would also show up in the list.
  EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden),
            (QStringList{"Trip_1.png", "Trip_2.jpg", "Trip_3.jpg"}));
  EXPECT_EQ(ReadFile(out + "/Trip_3.jpg"), "c");
  EXPECT_FALSE(r.err.contains("notes.txt")) << r.err.toStdString();  // a folder's other files are passed over

  // Again: the targets exist. Without a terminal the answer is No.
  const CliRun again = RunExecutable({"-q", "-o", out, "-t", "rename", "--set", "Rename.Name=Trip_", in});
  // A declined overwrite is not an error: the status stays 0 while stderr carries the note.
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.isEmpty());
  EXPECT_TRUE(again.err.contains("\"Trip_1.png\" already exists; not replaced")) << again.err.toStdString();

  // An output folder inside the input folder: its files are not taken as inputs.
  RunExecutable({"-q", "-o", in + "/out", "-t", "rename", in});
  // The first run put three files into in/out. If they were taken as inputs, this run would report
  // six images, not three.
  const CliRun twice = RunExecutable({"-o", in + "/out", "-t", "rename", "--overwrite", "all", in});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out.count("... OK"), 3) << twice.out.toStdString();

  const CliRun version = RunExecutable({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.startsWith("pixmill-batch "));
  // Then one line per codec library, with its version.
  const QStringList lines = version.out.trimmed().split('\n');
  // Five lines: the program's own line and one for each of the four codec libraries checked below.
  ASSERT_EQ(lines.size(), 5) << version.out.toStdString();
  const char* const libraries[] = {"libwebp ", "libavif ", "libheif ", "libjxl "};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(lines[i + 1].startsWith(libraries[i])) << lines[i + 1].toStdString();
    // Requires at least a major.minor number on each library line.
    EXPECT_TRUE(lines[i + 1].contains(QRegularExpression("[0-9]+\\.[0-9]+"))) << lines[i + 1].toStdString();
  }
}

TEST_F(CliTest, OverwriteAnswersFromTheTerminalAndByPolicy) {
  // These are the names a default rename produces. The extension case is kept, so c.JPG becomes
  // Image_3.JPG.
  for (const char* n : {"Image_1.png", "Image_2.jpg", "Image_3.JPG"}) WriteFile(out + "/" + n, "old");
  // Asked on the terminal: No, then Yes to All.
  CliRun r = RunInProcess({"-o", out, "-t", "rename", "--overwrite", "ask", in}, "n\nall\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.count("already exists. Would you like replace it?"), 2);
  EXPECT_EQ(ReadFile(out + "/Image_1.png"), "old");
  EXPECT_EQ(ReadFile(out + "/Image_2.jpg"), "b");
  EXPECT_EQ(ReadFile(out + "/Image_3.JPG"), "c");

  // Cancel stops the run after the first image; end of input counts as Cancel.
  for (const char* n : {"Image_1.png", "Image_2.jpg", "Image_3.JPG"}) WriteFile(out + "/" + n, "old");
  // With empty input the first prompt reads end of input. Stdout then lists only A.png with no
  // errors, and Image_2.jpg keeps "old".
  r = RunInProcess({"-o", out, "-t", "rename", "--overwrite", "ask", in}, "");
  EXPECT_TRUE(r.out.endsWith("Process started...\nProcessing A.png... OK\nDone. No errors.\n"))
      << r.out.toStdString();
  EXPECT_EQ(ReadFile(out + "/Image_2.jpg"), "old");

  // Also checks the --option=value form.
  r = RunInProcess({"-o", out, "-t", "rename", "--overwrite=yes", in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(out + "/Image_1.png"), "A");
}

TEST_F(CliTest, ProjectFilesFoldersAndFailures) {
  // A project file with CRLF lines, naming a file, a folder, an empty line and nothing.
  WriteFile(tmp.path() + "/p2/caf\xc3\xa9.jpg", "e");
  // The folder line brings in p2 and its UTF-8-named file. The missing gone.jpg entry and the
  // blank line still leave the run at status 0.
  WriteFile(tmp.path() + "/list.pmf", (in + "/b.jpg\r\n" + tmp.path() + "/p2\r\n\r\n" +
                                       tmp.path() + "/gone.jpg\r\n")
                                          .toLatin1());
  // Prefix=1 puts the source folder's name before the new name. --preserve-folders rebuilds each
  // source's absolute folder under `out`, so in/b.jpg lands at out/<in path>/inImage_1.jpg.
  CliRun r = RunInProcess({"-o", out, "-t", "rename", "--set", "Rename.Prefix=1",
                           "--preserve-folders", tmp.path() + "/list.pmf"});
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_EQ(ReadFile(out + in + "/inImage_1.jpg"), "b");
  EXPECT_EQ(ReadFile(out + tmp.path() + "/p2/p2Image_2.jpg"), "e");

  // An input that does not exist is reported and makes the status 1; the rest is done.
  // A file named on the command line that is no image is skipped with a note.
  QDir(out).removeRecursively();
  // A missing input named on the command line gives status 1, but b.jpg is still written as number
  // 1.
  r = RunInProcess({"-o", out, "-t", "rename", in + "/b.jpg", tmp.path() + "/missing.jpg", in + "/notes.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.contains("notes.txt' is not an accepted image file")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("cannot read input '" + tmp.path() + "/missing.jpg'"));
  EXPECT_EQ(ReadFile(out + "/Image_1.jpg"), "b");

  // A folder's image whose name is not valid UTF-8 cannot be opened by name: it is reported,
  // not skipped in silence.
  const QString odd = tmp.path() + "/odd";
  QDir().mkpath(odd);
  // The 0xFF byte cannot be carried in a QString name, so the file is made with POSIX open on the
  // raw bytes.
  const QByteArray badName = QFile::encodeName(odd) + "/bad\xff.jpg";
  const int fd = ::open(badName.constData(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  WriteFile(odd + "/good.jpg", "g");
  QDir(out).removeRecursively();
  r = RunInProcess({"-o", out, "-t", "rename", odd});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.contains("the file name is not valid")) << r.err.toStdString();
  // good.jpg still gets number 1 even though the bad name was reported.
  EXPECT_EQ(ReadFile(out + "/Image_1.jpg"), "g");
  ::unlink(badName.constData());  // QTemporaryDir cannot remove it by name

  // An image that fails to load in a processing run: a red line, status 1.
  WriteFile(in + "/broken.jpg", "not a jpeg");
  // Convert decodes each input. b.jpg holds only the byte "b", so it fails too, which gives the
  // count of 2 errors.
  r = RunInProcess({"-o", out, "-t", "convert", "--set", "Convert.Format=1", in + "/broken.jpg", in + "/b.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.contains("Processing broken.jpg... Error\n"));
  EXPECT_TRUE(r.out.endsWith("Done. 2 errors.\n")) << r.out.toStdString();
  EXPECT_TRUE(r.err.contains("broken.jpg: ")) << r.err.toStdString();
}

TEST_F(CliTest, ProcessingRunWritesConvertedImagesWithTheSourceTime) {
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(qRgb(200, 40, 10));
  ASSERT_TRUE(picture.save(in + "/pic.png"));
  // UTIME_OMIT leaves the access time alone. The modification time gets a nonzero nanosecond part,
  // so the check below shows that sub-second precision is copied too.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(in + "/pic.png").constData(), times, 0), 0);

  // Format=2 is BMP, as the "Convert (BMP)" line and the .bmp output confirm. Flip is reported
  // under Effects.
  CliRun r = RunInProcess({"-o", out, "-t", "convert,fliphorizontal", "--set", "Convert.Format=2",
                           in + "/pic.png"});
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("  Convert (BMP)\n  Effects: Flip Horizontal\n"));
  // "BM" is the BMP file signature.
  EXPECT_TRUE(ReadFile(out + "/pic.bmp").startsWith("BM"));
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(out + "/pic.bmp").constData(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);

  // Without timestamps the output has its own, current time.
  r = RunInProcess({"-o", out, "-t", "convert", "--set", "Convert.Format=2", "--overwrite", "yes",
                    "--no-keep-timestamps", in + "/pic.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.contains("Keep image timestamps"));
  ASSERT_EQ(stat(QFile::encodeName(out + "/pic.bmp").constData(), &st), 0);
  // The output time must be later than the source's set time, so it was not copied.
  EXPECT_GT(st.st_mtim.tv_sec, 1234567890);
}

namespace {

// Writes `img` through the library's own writer with the given per-format settings, so
// that each fixture carries settings a reader records (GIF version, BMP header, TIFF fill
// order, ...).
void SaveWith(const QString& path, const ImageBuffer& img, const std::function<void(ImageParams&)>& set) {
  ImageParams params;
  set(params);
  const FileResult saved = SaveImage(path, img, params);
  // A failed save ends only this helper; the calling test goes on.
  ASSERT_TRUE(saved) << saved.error.toStdString();
}

// Each channel wraps through the uint8_t cast. For pixel (2,3), R=80, G=180 and B=2*3*20+30=150.
// Rows are reached through Row(y), so any row padding is left alone.
ImageBuffer ColourPicture(int w, int h) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 3 * x;
      p[0] = uint8_t(40 * x), p[1] = uint8_t(60 * y), p[2] = uint8_t(x * y * 20 + 30);
    }
  return img;
}

}  // namespace

TEST_F(CliTest, EachImageIsWrittenAsIfItWereAlone) {
  // Sources whose readers record settings the writers use; plain images follow each of
  // them, so that anything carried from one image to the next shows in their output.
  const QString src = tmp.path() + "/mixed";
  QDir().mkpath(src);
  // Each special file sorts directly before a plain one: a87.gif, b.png, c89.gif, d.bmp, e5.bmp,
  // f.png, g.tif, h.bmp, i.png.
  SaveWith(src + "/a87.gif", ColourPicture(6, 4), [](ImageParams& p) { p.GifVersion = "GIF87a"; });
  SaveWith(src + "/b.png", ColourPicture(5, 3), [](ImageParams&) {});
  SaveWith(src + "/c89.gif", ColourPicture(6, 4), [](ImageParams& p) {
    p.GifDelay = 7;
    p.GifDisposal = 2;
    p.GifBackgroundColor = MakeColor(200, 0, 0);
  });
  SaveWith(src + "/d.bmp", ColourPicture(5, 3), [](ImageParams&) {});
  SaveWith(src + "/e5.bmp", ColourPicture(4, 4), [](ImageParams& p) { p.BmpHeaderSize = 124; });
  SaveWith(src + "/f.png", ColourPicture(3, 5), [](ImageParams&) {});
  ImageBuffer bilevel;
  // A 1-bit image with a diagonal pattern, (x+y)%3==0, used for the TIFF and BMP fixtures.
  ASSERT_TRUE(bilevel.Allocate(16, 8, PixelFormat::Bw1));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) bilevel.SetBwPixel(x, y, (x + y) % 3 == 0);
  SaveWith(src + "/g.tif", bilevel, [](ImageParams& p) {
    p.BitsPerSample = p.SamplesPerPixel = 1;
    p.TiffCompression = 4;
    p.TiffFillOrder = 2;
    p.TiffPhotometric = 0;  // min-is-white
    p.TiffPageNumber = 1, p.TiffPageCount = 3;
  });
  SaveWith(src + "/h.bmp", bilevel, [](ImageParams& p) { p.BitsPerSample = p.SamplesPerPixel = 1; });
  SaveWith(src + "/i.png", ColourPicture(4, 2), [](ImageParams&) {});
  // Sorted by name, so each special file is followed by a plain one, as laid out above.
  const QStringList names = QDir(src).entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(names.size(), 9);

  // GIF, BMP and TIFF output, as the short-option test in test_cli_names.cpp maps the format
  // numbers, plus TIFF with a compression set.
  const std::vector<QStringList> outputs = {
      {"--set", "Convert.Format=3"},
      {"--set", "Convert.Format=2"},
      {"--set", "Convert.Format=4"},
      {"--set", "Convert.Format=4", "--set", "Convert.TIFFCompression=4"},
  };
  for (const QStringList& format : outputs) {
    SCOPED_TRACE(format.join(' ').toStdString());
    // Each image alone.
    const QString alone = tmp.path() + "/alone";
    QDir(alone).removeRecursively();
    for (const QString& name : names) {
      // One image per run gives reference bytes with no other image before it.
      const CliRun r = RunInProcess(QStringList{"-o", alone, "-t", "convert", "-j", "1"} + format +
                                    QStringList{src + "/" + name});
      ASSERT_EQ(r.status, 0) << name.toStdString() << ": " << r.err.toStdString();
    }
    const QStringList written = QDir(alone).entryList(QDir::Files, QDir::Name);
    // The stems are all different, so each of the nine sources yields its own output name.
    ASSERT_EQ(written.size(), names.size());
    // The whole folder, one worker and several.
    for (const char* jobs : {"1", "2", "3"}) {
      SCOPED_TRACE(jobs);
      const QString all = tmp.path() + "/all" + jobs;
      QDir(all).removeRecursively();
      const CliRun r = RunInProcess(QStringList{"-o", all, "-t", "convert", "-j", jobs} + format +
                                    QStringList{src});
      ASSERT_EQ(r.status, 0) << r.err.toStdString();
      QStringList differing;
      for (const QString& name : written)
        if (ReadFile(all + "/" + name) != ReadFile(alone + "/" + name)) differing << name;
      EXPECT_TRUE(differing.isEmpty()) << differing.join(' ').toStdString();
    }
  }
}

TEST_F(CliTest, FastDecodeFlagWinsOverTheSettingsFile) {
  // A detailed JPEG reduced to a quarter: the reduced decode gives other bytes than the
  // exact one, so each run's output shows which mode its pipeline was in.
  const QString src = tmp.path() + "/detail.jpg";
  SaveWith(src, ColourPicture(96, 64), [](ImageParams&) {});
  // Indexed by the bool: [0] holds the exact decode and [1] the fast decode.
  QByteArray reference[2];  // [fast]
  for (const bool fast : {false, true}) {
    TaskSettings settings;
    // ResizeType 1 is percent, so the image is reduced to 25% of its size.
    settings.ResizeType = 1;
    settings.Percent = 25;
    TaskList tasks;
    ASSERT_TRUE(tasks.AddTask(QStringLiteral("resize"), settings));
    Pipeline pipeline(settings, tasks);
    // The mode is chosen before Prepare is called.
    pipeline.SetFastDecode(fast);
    pipeline.Prepare();
    const QString target = tmp.path() + (fast ? "/fast.jpg" : "/exact.jpg");
    QString error;
    ASSERT_TRUE(pipeline.ProcessImage({src, target, QFileInfo(target).fileName(), true}, error))
        << error.toStdString();
    // The two references must differ for the cases below to tell the modes apart.
    reference[fast] = ReadFile(target);
  }
  const QString on = tmp.path() + "/on.ini", off = tmp.path() + "/off.ini";
  WriteFile(on, "[Settings]\nFastDecode=1\n");
  WriteFile(off, "[Settings]\nFastDecode=0\n");
  // The last case puts --fast-decode before a file that turns it off, and fast decode still holds.
  // So the command-line flag wins whatever its position.
  const struct {
    QStringList options;
    bool fast;
  } cases[] = {
      {{}, false},
      {{"--fast-decode"}, true},
      {{"-s", on}, true},
      {{"-s", on, "--no-fast-decode"}, false},
      {{"--fast-decode", "-s", off}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.join(' ').toStdString());
    const QString dir = tmp.path() + "/run";
    QDir(dir).removeRecursively();
    // --resize with a percent value stands for the resize task, and the output keeps the source
    // name.
    const CliRun r = RunInProcess(QStringList{"-q", "-o", dir, "--resize", "25%"} + c.options + QStringList{src});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(ReadFile(dir + "/detail.jpg"), reference[c.fast]);
  }
}

TEST(CliFont, Spec) {
  WatermarkFont f;
  QString err;
  // The items are family, size, #RRGGBB colour and style words, with surrounding spaces trimmed
  // and style words in any case. #FF8000 has R=FF, G=80 and B=00, so it is stored as 0x0080FF.
  ASSERT_TRUE(ParseFontSpec("DejaVu Sans, 32, #FF8000, bold, Italic", f, err));
  EXPECT_EQ(f.Family, "DejaVu Sans");
  EXPECT_EQ(f.PixelHeight, 32);
  EXPECT_EQ(f.Color, 0x0080FFu);  // stored blue-green-red
  EXPECT_TRUE(f.Bold && f.Italic && !f.Underline && !f.StrikeOut);
  // An empty family, a zero size and a non-hex colour digit are each refused.
  EXPECT_FALSE(ParseFontSpec(",12", f, err));
  EXPECT_FALSE(ParseFontSpec("Serif,0", f, err));
  EXPECT_FALSE(ParseFontSpec("Serif,#12345G", f, err));
}
