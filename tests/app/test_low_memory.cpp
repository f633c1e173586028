// A run that meets a memory limit ends like any other: the image that did not fit is an
// error with a message about memory, the process exits with 0 or 1, never by a signal, and
// an image that did fit is written exactly as without the limit. The command-line program
// runs as a child process under an address-space limit (RLIMIT_AS) swept across the range
// where a large photo stops fitting, through every threaded operation and a rotated text
// watermark (whose font engine must be loaded before the photo takes the memory).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <sys/resource.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve more address space than any limit
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct ChildRun {
  bool crashed = false;
  int status = -1;
  QString out, err;
};

// Runs pixmill-batch with `args`, limited to `limitMiB` of address space (0: no limit).
ChildRun RunLimited(const QStringList& args, int limitMiB) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  if (limitMiB > 0) {
    const rlim_t bytes = rlim_t(limitMiB) << 20;
    p.setChildProcessModifier([bytes] {
      const rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
    });
  }
  p.start(QStringLiteral(PIXMILL_BATCH_EXE), args);
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  ChildRun r;
  r.crashed = p.exitStatus() == QProcess::CrashExit;
  r.status = p.exitCode();
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A 24-bit BMP of width x height with a pattern that leaves the JPEG encoder real work.
bool WriteBmp(const QString& path, int width, int height) {
  const int rowBytes = (width * 3 + 3) & ~3;
  QByteArray file(54 + qsizetype(rowBytes) * height, '\0');
  uchar* d = reinterpret_cast<uchar*>(file.data());
  auto put32 = [&](int at, uint32_t v) { std::memcpy(d + at, &v, 4); };
  d[0] = 'B';
  d[1] = 'M';
  put32(2, uint32_t(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(width));
  put32(22, uint32_t(height));
  d[26] = 1;
  d[28] = 24;
  for (int y = 0; y < height; ++y) {
    uchar* row = d + 54 + qsizetype(rowBytes) * y;
    for (int x = 0; x < width; ++x) {
      row[3 * x] = uchar(x * 7 + y);
      row[3 * x + 1] = uchar((x >> 4) ^ (y >> 3));
      row[3 * x + 2] = uchar(x * 3 + y * 5);
    }
  }
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(file) == file.size();
}

}  // namespace

TEST(LowMemory, EveryRunEndsWithAnErrorOrTheSameOutputNeverASignal) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds cannot run under an address-space limit";
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  // The photo: 4000 x 3000, as JPEG.
  const QString bmp = tmp.path() + "/photo.bmp";
  ASSERT_TRUE(WriteBmp(bmp, 4000, 3000));
  const ChildRun made = RunLimited({"-q", "-o", tmp.path() + "/src", "-t", "convert", "--set",
                                    "Convert.Format=0", bmp},
                                   0);
  ASSERT_EQ(made.status, 0) << made.err.toStdString();
  QFile::remove(bmp);
  const QString photo = tmp.path() + "/src/photo.jpg";
  ASSERT_TRUE(QFile::exists(photo));
  // A 35-megapixel one, scaled up from it.
  const ChildRun scaled = RunLimited(
      {"-q", "-o", tmp.path() + "/large", "-t", "resize", "--set", "Resize.ResizeType=2", "--set",
       "Resize.WidthPixels=7000", "--set", "Resize.HeightPixels=5000", "--set",
       "Resize.Proportions=0", photo},
      0);
  ASSERT_EQ(scaled.status, 0) << scaled.err.toStdString();
  const QString largePhoto = tmp.path() + "/large/photo.jpg";

  const QStringList text = {"--set", "Watermark.Text=Pixmill", "--set", "Watermark.TextRotate=30"};
  struct Chain {
    const char* title;
    QString source;
    int step;  // MiB between limits
    QStringList args;
  };
  const std::vector<Chain> chains = {
      {"every threaded operation and the watermark", photo, 10,
       QStringList{"-t", "resize,filter,round,shadow,rotate,colorize,adjustment,watermark",
                   "--set", "Resize.ResizeType=1", "--set", "Resize.Percent=90", "--set",
                   "Resize.Filter=3", "--set", "Effects.Filter=2", "--set",
                   "Effects.RoundWidth=40", "--set", "Effects.RoundHeight=40", "--set",
                   "Effects.Hue=30", "--set", "Effects.ColorizeSaturation=100", "--set",
                   "Effects.Brightness=10"} +
           text},
      // The font engine used to be loaded only after the photo was decoded, and fontconfig
      // crashed when memory ran out during its set-up: a narrow band of limits.
      {"the text watermark alone on a larger photo", largePhoto, 10,
       QStringList{"-t", "watermark"} + text},
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.title);
    auto run = [&](int limitMiB, const QString& out) {
      return RunLimited(QStringList{"-j", "1", "--overwrite", "all", "-o", out} +
                            chain.args + QStringList{chain.source},
                        limitMiB);
    };
    const QString freeOut = tmp.path() + "/free";
    const ChildRun free = run(0, freeOut);
    ASSERT_EQ(free.status, 0) << free.err.toStdString();
    const QByteArray expected = ReadFile(freeOut + "/photo.jpg");
    ASSERT_FALSE(expected.isEmpty());

    int fitted = 0;
    for (int limit = 200; limit <= 450; limit += chain.step) {
      SCOPED_TRACE(testing::Message() << limit << " MiB");
      const QString out = tmp.path() + QStringLiteral("/out%1").arg(limit);
      const ChildRun r = run(limit, out);
      ASSERT_FALSE(r.crashed) << r.err.toStdString();
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err.toStdString();
      if (r.status == 0) {
        ++fitted;
        EXPECT_TRUE(r.out.contains("Processing photo.jpg... OK\nDone. No errors.\n"));
        EXPECT_EQ(ReadFile(out + "/photo.jpg"), expected);
      } else {
        // The image is an error of the run, and says why.
        EXPECT_TRUE(r.out.contains("Processing photo.jpg... Error\nDone. 1 errors.\n"))
            << r.out.toStdString();
        const QString line = r.err.section(QStringLiteral("photo.jpg: "), 1).section('\n', 0, 0);
        EXPECT_TRUE(line.contains(QStringLiteral("memory"), Qt::CaseInsensitive))
            << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(out + "/photo.jpg"));
      }
      QDir(out).removeRecursively();
    }
    // The sweep reaches a limit under which the photo fits.
    EXPECT_GT(fitted, 0);
  }
}
