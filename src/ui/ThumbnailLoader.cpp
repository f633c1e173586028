// The thumbnail loader: a priority queue shared with the workers of a thread pool, the
// freedesktop thumbnail cache, and the thumbnails made so far.
#include "ui/ThumbnailLoader.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <map>
#include <tuple>

#include "imagefiles/Thumbnail.h"
#include "imaging/ImageOps.h"
#include "storage/AtomicFile.h"
#include "ui/ImageConvert.h"

namespace {

// Sizes of the cache's normal and large folders; CacheFile picks the folder by comparing with
// kNormalSize.
constexpr int kNormalSize = 128;
constexpr int kLargeSize = 256;
// A cached thumbnail larger than this is not one (refused before its pixels are read).
constexpr int kMaxCachedSide = 1024;
// Thumbnails kept in memory, in KB (about 3,000 cells at a ratio of 1).
constexpr int kMemoryBudgetKb = 128 * 1024;
// Queued requests beyond this many lose the oldest.
constexpr size_t kMaxQueued = 20000;

// Queue order: painted requests before prefetched ones, newer paints first, then in the
// order they were asked for.
using QueueKey = std::tuple<int, qint64, qint64>;  // (class, -batch, sequence)

// A snapshot of the settings; each worker copies it under the mutex per job, so a change never
// alters a decode halfway.
struct Options {
  bool useExif = false;
  bool useCache = true;
  qreal ratio = 1.0;
  QString cacheRoot;  // $XDG_CACHE_HOME or ~/.cache
};

QString CacheRootNow() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
}

QByteArray FileUri(const QString& absolutePath) {
  return QUrl::fromLocalFile(absolutePath).toEncoded();
}

// The file name is the hex MD5 of the encoded file URI. Sizes up to 128 go to normal/, anything
// larger to large/.
QString CacheFile(const QString& root, const QByteArray& uri, int size) {
  const QByteArray md5 = QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex();
  return root + (size <= kNormalSize ? "/thumbnails/normal/" : "/thumbnails/large/") +
         QString::fromLatin1(md5) + ".png";
}

// The cached thumbnail when its URI and modification time are those of the picture.
QImage ReadCached(const QString& file, const QByteArray& uri, qint64 mtime) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&f, "png");
  // size() reads only the PNG header, so an oversized file is refused before its pixels are
  // decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxCachedSide || size.height() > kMaxCachedSide)
    return {};
  QImage image;
  if (!reader.read(&image)) return {};
  if (image.text(QStringLiteral("Thumb::URI")).toUtf8() != uri) return {};
  bool ok = false;
  const double cachedTime = image.text(QStringLiteral("Thumb::MTime")).toDouble(&ok);
  // The stored time is parsed as a number and floored, so a value with fractional seconds still
  // matches whole seconds.
  if (!ok || qint64(std::floor(cachedTime)) != mtime) return {};
  return image;
}

// Creates the cache folders the specification asks for (mode 0700) where they are missing.
bool MakeCacheFolder(const QString& root, const QString& sub) {
  QDir dir;
  if (!dir.mkpath(root)) return false;
  const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  for (const QString& d : {root + "/thumbnails", root + "/thumbnails/" + sub}) {
    // mkdir can fail because another thread or process created the folder meanwhile; the second
    // isDir() accepts that.
    if (!QFileInfo(d).isDir() && !dir.mkdir(d, ownerOnly) && !QFileInfo(d).isDir()) return false;
  }
  return true;
}

// Best effort: a cache that cannot be written only costs the next visit a decode.
void WriteCached(const QString& file, QImage image, const Options& o, const QByteArray& uri,
                 const QFileInfo& info, const ThumbnailSource& src) {
  const QString folder = QFileInfo(file).path();
  // The sub folder ("normal" or "large") is taken from the target file's parent folder name.
  if (!MakeCacheFolder(o.cacheRoot, QFileInfo(folder).fileName())) return;
  // EXIF orientations 5 to 8 turn the picture by 90 degrees, so the recorded width and height are
  // swapped.
  const bool turned = src.orientation >= 5;
  image.setText(QStringLiteral("Thumb::URI"), QString::fromUtf8(uri));
  image.setText(QStringLiteral("Thumb::MTime"), QString::number(info.lastModified().toSecsSinceEpoch()));
  image.setText(QStringLiteral("Thumb::Size"), QString::number(info.size()));
  image.setText(QStringLiteral("Thumb::Mimetype"),
                QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension).name());
  image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(turned ? src.height : src.width));
  image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(turned ? src.width : src.height));
  image.setText(QStringLiteral("Software"), QStringLiteral("Pixmill"));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  // Encoding to memory first means a failed encode leaves no file behind.
  if (!writer.write(image)) return;
  AtomicFile out(file);
  out.SetPermissions(0600);
  if (!out.Open() || !out.Write(png)) return;
  (void)out.Commit();
}

// The thumbnail as the grid paints it: inside the cell, in a format that paints fast,
// carrying the display's ratio.
QImage ForDisplay(const QImage& image, int cell, qreal ratio) {
  QImage out = image;
  // Only shrinks, never enlarges: a 128-pixel cached thumbnail becomes 100 pixels at ratio 1,
  // while a 60-pixel one stays 60.
  if (out.width() > cell || out.height() > cell)
    out = out.scaled(cell, cell, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // Premultiplied ARGB32 or RGB32, the formats QPainter draws without converting.
  out = out.convertToFormat(out.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                  : QImage::Format_RGB32);
  out.setDevicePixelRatio(ratio);
  return out;
}

}  // namespace

// Every field is guarded by mutex. queue is ordered by QueueKey, and keyOf maps a path to its one
// key, so each path is queued at most once. generation tags the results of jobs.
struct ThumbnailLoader::Shared {
  QMutex mutex;
  // Both maps are edited together, so a path in keyOf always has its entry in queue.
  std::map<QueueKey, QString> queue;
  QHash<QString, QueueKey> keyOf;
  QSet<QString> running;
  QSet<QString> stale;  // forgotten while running: the result is not used
  // Compared in Deliver with the job's snapshot to drop results from before a Clear().
  quint64 generation = 0;
  qint64 batch = 0, sequence = 0;
  // Counts the pool tasks started and not yet finished, so StartWorkers starts no more than the
  // queue can use.
  int workers = 0;
  Options options;
};

// A finished job, copied into the queued call that carries it back to the loader's thread.
struct ThumbnailLoader::Result {
  QString path;
  quint64 generation = 0;
  bool ok = false;
  QImage image;
  QString error;
};

namespace {

// One thumbnail, on a worker thread.
void MakeThumbnail(const QString& path, const Options& o, bool& ok, QImage& image,
                   QString& error) {
  ok = false;
  try {
    // Cell size in device pixels: ratio 1.25 gives 125. The -0.01 keeps floating error from
    // rounding up, so 100 x 1.1 = 110.00000000000001 gives 110, not 111.
    const int cell = std::max(1, int(std::ceil(ThumbnailLoader::kThumbnailSide * o.ratio - 0.01)));
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    // Ratio 1 gives a cell of 100, which uses the 128 cache; ratio 1.5 gives 150, which uses 256.
    const int cacheSize = cell <= kNormalSize ? kNormalSize : kLargeSize;
    // Pictures inside the thumbnail cache itself are neither looked up nor written, so thumbnails
    // of thumbnails are not cached.
    const bool useCache = o.useCache && !o.cacheRoot.isEmpty() && info.isFile() &&
                          !absolute.startsWith(o.cacheRoot + "/thumbnails/");
    QByteArray uri;
    QString cacheFile;
    if (useCache) {
      uri = FileUri(absolute);
      cacheFile = CacheFile(o.cacheRoot, uri, cacheSize);
      const QImage cached = ReadCached(cacheFile, uri, info.lastModified().toSecsSinceEpoch());
      if (!cached.isNull()) {
        image = ForDisplay(cached, cell, o.ratio);
        ok = !image.isNull();
        // If the cached image cannot be converted, the code falls through and decodes the picture.
        if (ok) return;
      }
    }
    ImageBuffer buffer;
    ThumbnailSource src;
    // When caching, the decode is at the cache's size so the written file fits its folder;
    // otherwise it is at the cell size.
    if (!LoadThumbnail(path, useCache ? cacheSize : cell, o.useExif, buffer, error, &src)) return;
    const QImage made = ToQImage(buffer);
    // The decoded buffer is freed before conversion and scaling, to lower peak memory.
    buffer.Clear();
    if (made.isNull()) {
      error = QStringLiteral("Not enough memory");
      return;
    }
    // Thumbnails from an embedded EXIF thumbnail are not written to the cache.
    if (useCache && !src.fromExifThumbnail) WriteCached(cacheFile, made, o, uri, info, src);
    image = ForDisplay(made, cell, o.ratio);
    ok = !image.isNull();
    if (!ok) error = QStringLiteral("Not enough memory");
  } catch (...) {
    ok = false;
    image = QImage();
    error = QStringLiteral("Not enough memory");
  }
}

}  // namespace

ThumbnailLoader::ThumbnailLoader(QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()), made_(kMemoryBudgetKb) {
  shared_->options.cacheRoot = CacheRootNow();
  // At least one thread, even when the core count is unknown.
  pool_.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
}

ThumbnailLoader::~ThumbnailLoader() {
  {
    QMutexLocker lock(&shared_->mutex);
    shared_->queue.clear();
    shared_->keyOf.clear();
    ++shared_->generation;
  }
  pool_.waitForDone();
}

void ThumbnailLoader::SetUseExifThumbnails(bool on) {
  {
    QMutexLocker lock(&shared_->mutex);
    // An unchanged setting returns early, without the Clear() that would force every thumbnail to
    // be made again.
    if (shared_->options.useExif == on) return;
    shared_->options.useExif = on;
  }
  Clear();
}

bool ThumbnailLoader::UseExifThumbnails() const {
  QMutexLocker lock(&shared_->mutex);
  return shared_->options.useExif;
}

void ThumbnailLoader::SetDevicePixelRatio(qreal ratio) {
  // Ratios outside 0.5 to 8, and NaN, are treated as 1.
  if (!(ratio >= 0.5 && ratio <= 8)) ratio = 1;
  {
    QMutexLocker lock(&shared_->mutex);
    if (shared_->options.ratio == ratio) return;
    shared_->options.ratio = ratio;
  }
  // Thumbnails made at the old ratio have the wrong pixel size, so all of them are dropped.
  Clear();
}

void ThumbnailLoader::SetUseCache(bool on) {
  QMutexLocker lock(&shared_->mutex);
  // No Clear(): thumbnails already made stay, and only later jobs follow the setting.
  shared_->options.useCache = on;
}

void ThumbnailLoader::SetThreadCount(int threads) { pool_.setMaxThreadCount(std::max(1, threads)); }

QImage ThumbnailLoader::Thumbnail(const QString& path, State* state) {
  if (const QImage* made = made_.object(path)) {
    if (state) *state = State::Ready;
    // Returns a copy of the image; the cache keeps ownership and may evict it later.
    return *made;
  }
  // Failures are remembered until Clear() or Forget(); they are not retried on repaint.
  if (failed_.contains(path)) {
    if (state) *state = State::Failed;
    return {};
  }
  if (state) *state = State::Loading;
  // Each paint queues the path again, which moves it into the newest batch.
  Enqueue(path, true);
  return {};
}

void ThumbnailLoader::Prefetch(const QStringList& paths) {
  for (const QString& p : paths)
    if (!made_.contains(p) && !failed_.contains(p)) Enqueue(p, false);
}

void ThumbnailLoader::Enqueue(const QString& path, bool visible) {
  if (path.isEmpty()) return;
  // Only painted requests open a batch; prefetches never advance it.
  if (visible && !batchOpen_) {
    // Every request of one paint (one event-loop turn) shares a batch; a later paint's
    // batch goes before it.
    batchOpen_ = true;
    // A zero timer fires after the current event-loop turn, closing the batch, so the next paint's
    // requests get a new one.
    QTimer::singleShot(0, this, [this] { batchOpen_ = false; });
    QMutexLocker lock(&shared_->mutex);
    ++shared_->batch;
  }
  {
    QMutexLocker lock(&shared_->mutex);
    Shared& s = *shared_;
    // A path already being decoded is not queued again. A stale one may be, since its result will
    // be discarded.
    if (s.running.contains(path) && !s.stale.contains(path)) return;
    // In batch 5 with sequence 42, a painted request gets (0, -5, 42) and the next prefetch (1, 0,
    // 43). Batch 6 gives -6, which sorts before -5, so newer paints come first.
    const QueueKey key = visible ? QueueKey{0, -s.batch, s.sequence++} : QueueKey{1, 0, s.sequence++};
    if (const auto it = s.keyOf.constFind(path); it != s.keyOf.constEnd()) {
      // The existing entry is replaced only when the new key sorts earlier. A prefetch therefore
      // never demotes a painted request, while a repaint moves it forward.
      if (!(key < it.value())) return;
      s.queue.erase(it.value());
    }
    s.queue.emplace(key, path);
    s.keyOf.insert(path, key);
    // Trims from the end of the order: the latest prefetched paths go first, then the requests of
    // the oldest paints.
    while (s.queue.size() > kMaxQueued) {
      auto last = std::prev(s.queue.end());
      s.keyOf.remove(last->second);
      s.queue.erase(last);
    }
  }
  StartWorkers();
}

void ThumbnailLoader::StartWorkers() {
  int start = 0;
  {
    QMutexLocker lock(&shared_->mutex);
    // No more workers than threads or queued paths. Those already running count toward the total.
    const int wanted = std::min<qsizetype>(pool_.maxThreadCount(), qsizetype(shared_->queue.size()));
    start = std::max(0, wanted - shared_->workers);
    // Counted under the lock before starting, so overlapping calls never start more workers than
    // wanted.
    shared_->workers += start;
  }
  for (int i = 0; i < start; ++i) {
    std::shared_ptr<Shared> shared = shared_;
    // The worker holds its own shared_ptr, so Shared stays alive for it.
    pool_.start([this, shared] {
      // The pool's threads already keep the cores busy: operations inside a thumbnail stay
      // on this thread.
      ImageOps::ScopedThreadBudget budget(1);
      for (;;) {
        Result r;
        Options options;
        {
          QMutexLocker lock(&shared->mutex);
          // An exiting worker decrements the count under the same lock Enqueue uses. A path queued
          // just after that sees fewer workers and starts one.
          if (shared->queue.empty()) {
            --shared->workers;
            return;
          }
          auto first = shared->queue.begin();
          r.path = first->second;
          shared->keyOf.remove(r.path);
          shared->queue.erase(first);
          // Marks the path as running, so Enqueue will not queue it again while it is decoded.
          shared->running.insert(r.path);
          r.generation = shared->generation;
          options = shared->options;
        }
        // Decoded outside the lock, so other workers and the GUI thread are not blocked.
        MakeThumbnail(r.path, options, r.ok, r.image, r.error);
        // A queued call on the loader's thread; made_ and failed_ are only touched there.
        QMetaObject::invokeMethod(this, [this, r] { Deliver(r); }, Qt::QueuedConnection);
      }
    });
  }
}

void ThumbnailLoader::Deliver(const Result& r) {
  bool again = false;
  {
    QMutexLocker lock(&shared_->mutex);
    // Results of an earlier generation are dropped without touching the sets.
    if (r.generation != shared_->generation) return;
    shared_->running.remove(r.path);
    // A path forgotten while running is decoded again as a painted request, not stored.
    again = shared_->stale.remove(r.path);
  }
  if (again) {  // the file changed while it was decoded
    Enqueue(r.path, true);
    return;
  }
  if (r.ok)
    made_.insert(r.path, new QImage(r.image), int(r.image.sizeInBytes() / 1024) + 1);
  else
    failed_.insert(r.path, r.error);
  emit ThumbnailReady(r.path, r.ok);
}

void ThumbnailLoader::Clear() {
  {
    QMutexLocker lock(&shared_->mutex);
    // Results of jobs still running now carry an old generation and are ignored in Deliver.
    ++shared_->generation;
    shared_->queue.clear();
    shared_->keyOf.clear();
    shared_->running.clear();
    shared_->stale.clear();
  }
  // Thumbnails and failures live only on this thread, so they are cleared outside the lock.
  made_.clear();
  failed_.clear();
}

void ThumbnailLoader::Forget(const QString& path) {
  made_.remove(path);
  failed_.remove(path);
  QMutexLocker lock(&shared_->mutex);
  if (const auto it = shared_->keyOf.constFind(path); it != shared_->keyOf.constEnd()) {
    // A queued request is removed outright.
    shared_->queue.erase(it.value());
    shared_->keyOf.erase(it);
  }
  // A running decode cannot be stopped, so it is marked stale and redone when it arrives.
  if (shared_->running.contains(path)) shared_->stale.insert(path);
}

int ThumbnailLoader::Pending() const {
  QMutexLocker lock(&shared_->mutex);
  // Counts both queued and running paths. A worker counts as running from dequeue until its result
  // is delivered.
  return int(shared_->queue.size()) + int(shared_->running.size());
}

QString ThumbnailLoader::FailureReason(const QString& path) const { return failed_.value(path); }

QString ThumbnailLoader::CachePath(const QString& path, int size) {
  // Uses the cache folder of the environment at call time, not the one the loader read at
  // construction.
  return CacheFile(CacheRootNow(), FileUri(QFileInfo(path).absoluteFilePath()), size);
}
