// Thumbnails of 24 MP JPEG photos: one thumbnail by each route (scaled decoding, the EXIF
// thumbnail, the full decode for comparison), and the whole grid through the loader: the
// first screen, every thumbnail without a cache, while writing the freedesktop cache, and
// from it.
//
// The photos are a few generated pictures saved by our JPEG writer, hard-linked under
// PIXMILL_BENCH_THUMBS names (default 1000), so each name is its own thumbnail and cache
// entry while the page cache holds only the few files. The cache lives in a temporary
// XDG_CACHE_HOME; the user's is never touched.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "bench_util.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Thumbnail.h"
#include "ui/ThumbnailLoader.h"

namespace {

constexpr int kDistinct = 4;
constexpr int kVisible = 30;  // cells of a first screen (6 columns, 5 rows)

struct Fixture {
  QTemporaryDir dir;
  QStringList sources;  // the distinct photos
  QStringList files;    // the grid: hard links to them
  QString exifPhoto;    // a photo with a 160 x 120 EXIF thumbnail
  qint64 bytes = 0;

  Fixture() {
    const int n = std::max(1, qEnvironmentVariableIntValue("PIXMILL_BENCH_THUMBS") > 0
                                  ? qEnvironmentVariableIntValue("PIXMILL_BENCH_THUMBS")
                                  : 1000);
    QDir().mkpath(dir.filePath("photos"));
    for (int i = 0; i < kDistinct; ++i) {
      const QString path = dir.filePath(QString("source%1.jpg").arg(i));
      ImageParams params;
      if (!SaveImage(path, BenchPhoto(uint32_t(12345 + i)), params)) std::fprintf(stderr, "save failed\n");
      sources << path;
      bytes += QFile(path).size();
    }
    for (int i = 0; i < n; ++i) {
      const QString link = dir.filePath(QString("photos/IMG_%1.jpg").arg(i, 5, 10, QChar('0')));
      if (::link(QFile::encodeName(sources[i % kDistinct]).constData(),
                 QFile::encodeName(link).constData()) != 0)
        QFile::copy(sources[i % kDistinct], link);
      files << link;
    }
    // The same photo with an EXIF block carrying a 160 x 120 thumbnail.
    ImageBuffer thumb;
    QString error;
    if (!LoadThumbnail(sources[0], 160, false, thumb, error)) std::fprintf(stderr, "thumbnail failed\n");
    const QString thumbPath = dir.filePath("thumb.jpg");
    ImageParams tp;
    (void)SaveImage(thumbPath, thumb, tp);
    QFile t(thumbPath), m(sources[0]);
    t.open(QIODevice::ReadOnly);
    m.open(QIODevice::ReadOnly);
    const QByteArray jpeg = m.readAll(), th = t.readAll();
    QByteArray block("II*\0\x08\0\0\0\0\0\x0E\0\0\0", 14);
    const auto put16 = [&block](int v) { block.append(char(v & 0xFF)).append(char(v >> 8)); };
    const auto put32 = [&block](uint32_t v) {
      for (int i = 0; i < 4; ++i) block.append(char((v >> (8 * i)) & 0xFF));
    };
    put16(2);
    put16(0x0201), put16(4), put32(1), put32(14 + 2 + 24 + 4);
    put16(0x0202), put16(4), put32(1), put32(uint32_t(th.size()));
    put32(0);
    block.append(th);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + block;
    const int len = int(payload.size()) + 2;
    exifPhoto = dir.filePath("exif.jpg");
    QFile out(exifPhoto);
    out.open(QIODevice::WriteOnly);
    out.write(jpeg.left(2) + QByteArray("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) +
              payload + jpeg.mid(2));
  }
};

Fixture& Files() {
  static Fixture f;
  return f;
}

void BM_LoadThumbnail(benchmark::State& state, bool exif) {
  const QString path = exif ? Files().exifPhoto : Files().sources[0];
  for (auto _ : state) {
    ImageBuffer out;
    QString error;
    ThumbnailSource src;
    if (!LoadThumbnail(path, 128, exif, out, error, &src)) state.SkipWithError("decode failed");
    if (exif && !src.fromExifThumbnail) state.SkipWithError("EXIF thumbnail not used");
  }
}
BENCHMARK_CAPTURE(BM_LoadThumbnail, DctScaled, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadThumbnail, ExifThumbnail, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadImageFull(benchmark::State& state) {
  for (auto _ : state) {
    ImageBuffer image;
    ImageParams params;
    if (!LoadImage(Files().sources[0], image, params)) state.SkipWithError("decode failed");
  }
  state.counters["MB"] = double(Files().bytes) / kDistinct / 1e6;
}
BENCHMARK(BM_LoadImageFull)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the event loop until `count` thumbnails have arrived (or a minute has passed).
bool WaitForThumbnails(ThumbnailLoader& loader, int count) {
  int arrived = 0;
  QEventLoop loop;
  QObject::connect(&loader, &ThumbnailLoader::ThumbnailReady, &loop, [&](const QString&, bool ok) {
    if (ok && ++arrived >= count) loop.quit();
  });
  QTimer::singleShot(600000, &loop, &QEventLoop::quit);
  loop.exec();
  return arrived >= count;
}

enum class Cache { Off, Write, Read };

// Every thumbnail of the grid, asked for at once (the first screen as painted, the rest
// prefetched); also the time until the first screen is complete.
void BM_Grid(benchmark::State& state, Cache cache) {
  const QStringList& files = Files().files;
  const QString cacheDir = qEnvironmentVariable("XDG_CACHE_HOME");
  for (auto _ : state) {
    state.PauseTiming();
    if (cache != Cache::Read) QDir(cacheDir).removeRecursively();
    if (cache == Cache::Read && !QDir(cacheDir + "/thumbnails/normal").exists()) {
      ThumbnailLoader fill;  // the cache as a first visit leaves it
      fill.Prefetch(files);
      WaitForThumbnails(fill, int(files.size()));
    }
    ThumbnailLoader loader;
    loader.SetUseCache(cache != Cache::Off);
    QElapsedTimer timer;
    qint64 firstScreen = -1;
    int visibleLeft = std::min<int>(kVisible, int(files.size()));
    QSet<QString> visible(files.begin(), files.begin() + visibleLeft);
    QObject::connect(&loader, &ThumbnailLoader::ThumbnailReady, [&](const QString& p, bool) {
      if (visible.remove(p) && --visibleLeft == 0) firstScreen = timer.elapsed();
    });
    state.ResumeTiming();
    timer.start();
    for (int i = 0; i < kVisible && i < files.size(); ++i) loader.Thumbnail(files[i]);
    loader.Prefetch(files);
    if (!WaitForThumbnails(loader, int(files.size()))) state.SkipWithError("thumbnails missing");
    state.counters["first_screen_ms"] = double(firstScreen);
    state.counters["per_thumb_ms"] = double(timer.elapsed()) / files.size();
    state.counters["thumbs"] = double(files.size());
  }
}
BENCHMARK_CAPTURE(BM_Grid, NoCache, Cache::Off)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Grid, WritingCache, Cache::Write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Grid, FromCache, Cache::Read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Never the user's thumbnail cache.
  QTemporaryDir cacheHome;
  qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
