#pragma once
// Thumbnails of the image list for the thumbnail grid, made off the user-interface thread.
//
// The grid's delegate asks for a thumbnail each time it paints a cell (Thumbnail()): a
// thumbnail already made is returned at once; otherwise the file is queued and a null image
// returned, and ThumbnailReady(path) follows when it is done. Requests of the latest paint
// come first, so the cells on screen are served before those scrolled away (which stay
// queued behind them, and before anything queued with Prefetch()).
//
// A worker of the loader's own thread pool makes a thumbnail in this order:
//  1. the freedesktop thumbnail cache ($XDG_CACHE_HOME/thumbnails/normal, 128 pixels, or
//     large, 256 pixels, when the cells need more than 128 device pixels): the file named
//     by the MD5 of the picture's URI, used only when its Thumb::URI and Thumb::MTime match
//     the picture (a changed picture gets a new thumbnail);
//  2. else the picture itself, decoded by this program's readers (LoadThumbnail: JPEG scaled
//     while decoding or, when allowed, its embedded EXIF thumbnail; upright by the EXIF
//     orientation). A thumbnail made from the whole picture is written back to the cache
//     (PNG with Thumb::URI, Thumb::MTime, Thumb::Size, Thumb::Mimetype and the picture's
//     size; through a temporary file renamed into place, mode 0600) so that file managers
//     and this program share it. A thumbnail from the EXIF thumbnail is not cached: it may
//     be small or carry black bars.
// Results arrive on the loader's thread by queued call. Clear() starts a new generation:
// queued requests are dropped and results of decodes still running are discarded when they
// arrive, so emptying the grid never shows stale pictures.
//
// Use (the main window): one loader for the window; ThumbnailDelegate draws with it.
// SetUseExifThumbnails from the settings; Clear() when the grid is emptied; Forget(path)
// when a file changed on disk (a rotation) so that the next paint makes it again.
// Not thread-safe: call it from the thread it lives on.
#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <memory>

class ThumbnailLoader : public QObject {
  Q_OBJECT
 public:
  // The cells of the grid: thumbnails fit a square of this many (logical) pixels.
  static constexpr int kThumbnailSide = 100;

  enum class State { Loading, Ready, Failed };

  explicit ThumbnailLoader(QObject* parent = nullptr);
  // Drops the queue and waits for the decodes that are running.
  ~ThumbnailLoader() override;

  // "Load EXIF Thumbnails": a JPEG's embedded thumbnail may stand for the picture. A change
  // forgets the thumbnails made so far (the view repaints to request them again).
  void SetUseExifThumbnails(bool on);
  bool UseExifThumbnails() const;
  // The display's device pixel ratio: thumbnails are made with kThumbnailSide x ratio
  // pixels and carry the ratio, so that they paint at kThumbnailSide logical pixels. A
  // change forgets the thumbnails made so far.
  void SetDevicePixelRatio(qreal ratio);
  // Reading and writing the freedesktop cache (on unless turned off).
  void SetUseCache(bool on);
  // Worker threads (default: one per core).
  void SetThreadCount(int threads);

  // The thumbnail of `path` (full path) when it is made; otherwise a null image, and the
  // file is queued (again at the front, when it already waits) unless it failed before.
  // `state` receives Ready, Loading or Failed.
  QImage Thumbnail(const QString& path, State* state = nullptr);
  // Queues files behind every painted request, in the given order (filling the rest of the
  // grid and the cache while the user looks at the first rows).
  void Prefetch(const QStringList& paths);
  // Forgets everything: the queue, the thumbnails made, the failures; decodes still running
  // are discarded when they finish.
  void Clear();
  // Forgets one file, so that its next request makes it again.
  void Forget(const QString& path);
  // Requests queued or running.
  int Pending() const;
  // Why the thumbnail of `path` failed (empty when it did not).
  QString FailureReason(const QString& path) const;

  // Where the cache of a thumbnail of `path` lies for thumbnails of `size` (128 or 256)
  // pixels, under the cache folder of the environment at the time of the call.
  static QString CachePath(const QString& path, int size);

 signals:
  // The thumbnail of `path` was made (ok) or could not be (!ok). Repaint its cell.
  void ThumbnailReady(const QString& path, bool ok);

 private:
  struct Shared;
  struct Result;
  void Deliver(const Result& result);
  void StartWorkers();
  void Enqueue(const QString& path, bool visible);
  void ForgetAll();

  std::shared_ptr<Shared> shared_;  // queue and options, also used by the workers
  QThreadPool pool_;
  QCache<QString, QImage> made_;     // thumbnails made, cost in KB
  QHash<QString, QString> failed_;   // path -> reason
  bool batchOpen_ = false;           // requests of this event-loop turn share a batch
};
