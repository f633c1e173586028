// The thumbnail loader and the grid: thumbnails made off the interface thread and
// delivered by signal, the freedesktop cache written, reused and refused when it does not
// match the picture, the EXIF thumbnail when allowed (and never cached), failures, the
// discarding of stale results, the order of requests, and the grid's cells.
#include <QFileInfo>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "imagefiles/ImageFileIO.h"
#include "ui/ImageListModel.h"
#include "ui/ThumbnailDelegate.h"
#include "ui/ThumbnailLoader.h"

namespace {

// Makes a w by h RGB24 picture of one colour, so a correct thumbnail's centre pixel must show that
// colour.
ImageBuffer Solid(int w, int h, QRgb c) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  img.FillBuffer(MakeColor(uint8_t(qRed(c)), uint8_t(qGreen(c)), uint8_t(qBlue(c))));
  return img;
}

// Saves with default ImageParams and reports only whether SaveImage succeeded.
bool Save(const QString& path, const ImageBuffer& img) {
  ImageParams params;
  return bool(SaveImage(path, img, params));
}

// Allows up to 39 levels per channel, enough for JPEG and scaling error while still telling red,
// green and blue apart.
bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40 &&
         std::abs(qBlue(a) - qBlue(b)) < 40;
}

QRgb Centre(const QImage& img) { return img.pixel(img.width() / 2, img.height() / 2); }

// Asks for the thumbnail until it is made or failed.
QImage WaitFor(ThumbnailLoader& loader, const QString& path,
               ThumbnailLoader::State* final = nullptr) {
  ThumbnailLoader::State state = ThumbnailLoader::State::Loading;
  QImage img;
  (void)QTest::qWaitFor([&] {
    img = loader.Thumbnail(path, &state);
    return state != ThumbnailLoader::State::Loading;
  }, 20000);
  if (final) *final = state;
  return img;
}

// Modification time in whole seconds, the form stored in and compared with Thumb::MTime.
qint64 MTime(const QString& path) { return QFileInfo(path).lastModified().toSecsSinceEpoch(); }

// The percent-encoded file URL, compared byte for byte with Thumb::URI.
QByteArray Uri(const QString& path) { return QUrl::fromLocalFile(path).toEncoded(); }

// An EXIF block (little-endian) whose second directory holds `thumb`, spliced into `jpeg`.
QByteArray WithExifThumbnail(const QByteArray& jpeg, const QByteArray& thumb) {
  QByteArray b("II*\0\x08\0\0\0\0\0", 10);  // header, IFD0 without entries
  const auto put16 = [&b](int v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
  const auto put32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
  };
  // The next directory starts at offset 14: the 10 bytes above plus this 4-byte pointer.
  put32(14);  // next directory
  put16(2);
  // Each entry is 12 bytes. The first one's value is the offset of the thumbnail bytes: 14 + 2
  // (entry count) + 24 (two entries) + 4 (closing pointer) = 44, exactly where append(thumb)
  // places them.
  put16(0x0201), put16(4), put32(1), put32(14 + 2 + 24 + 4);
  // The second entry holds the thumbnail's length in bytes.
  put16(0x0202), put16(4), put32(1), put32(uint32_t(thumb.size()));
  // A zero pointer ends the chain of directories.
  put32(0);
  b.append(thumb);
  const QByteArray payload = QByteArray("Exif\0\0", 6) + b;
  // The JPEG segment length counts its own two bytes but not the marker, hence payload size plus
  // 2. It is written high byte first, unlike the little-endian block inside.
  const int len = int(payload.size()) + 2;
  // The new segment is spliced in right after the JPEG's first two bytes, ahead of everything
  // else.
  return jpeg.left(2) + QByteArray("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + payload +
         jpeg.mid(2);
}

// Gives an empty array when the file cannot be opened.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestThumbnails : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cacheWrittenThenReused();
  void cacheEntriesNotMatchingArePassedBy_data();
  void cacheEntriesNotMatchingArePassedBy();
  void exifThumbnailWhenAllowedAndNotCached();
  void brokenAndMissingFilesFail();
  void clearDiscardsResultsOfEarlierRequests();
  void latestPaintFirstPrefetchLast();
  void gridCellsShowThumbnailsAndPlaceholders();

 private:
  QString Picture(const QString& name, QRgb colour, int w = 400, int h = 300);
  // cache_ becomes XDG_CACHE_HOME in initTestCase. Both folders live as long as the test object
  // and are removed with it.
  QTemporaryDir cache_, files_;
};

void TestThumbnails::initTestCase() {
  QVERIFY(cache_.isValid() && files_.isValid());
  // Set before any loader exists, so every CachePath lands under cache_/thumbnails.
  qputenv("XDG_CACHE_HOME", cache_.path().toUtf8());
}

QString TestThumbnails::Picture(const QString& name, QRgb colour, int w, int h) {
  const QString path = files_.filePath(name);
  // An empty path on a failed save makes the caller's later checks fail.
  if (!Save(path, Solid(w, h, colour))) return {};
  return path;
}

void TestThumbnails::cacheWrittenThenReused() {
  const QString path = Picture("cached.jpg", qRgb(255, 0, 0));
  // Size 128 maps to the "normal" folder checked on the next line.
  const QString cacheFile = ThumbnailLoader::CachePath(path, 128);
  QVERIFY(cacheFile.startsWith(cache_.path() + "/thumbnails/normal/"));
  {
    ThumbnailLoader loader;
    QSignalSpy ready(&loader, &ThumbnailLoader::ThumbnailReady);
    ThumbnailLoader::State state;
    // The first request only queues the work and returns a null image. The result arrives through
    // ThumbnailReady, whose arguments are the path and a success flag.
    QVERIFY(loader.Thumbnail(path, &state).isNull());
    QCOMPARE(state, ThumbnailLoader::State::Loading);
    QVERIFY(ready.wait(20000));
    QCOMPARE(ready.at(0).at(0).toString(), path);
    QCOMPARE(ready.at(0).at(1).toBool(), true);
    const QImage shown = loader.Thumbnail(path, &state);
    QCOMPARE(state, ThumbnailLoader::State::Ready);
    // The 400x300 picture is shown at 100x75 but cached at 128x96: the same 4:3 ratio at two
    // sizes.
    QCOMPARE(shown.size(), QSize(100, 75));
    QVERIFY(Near(Centre(shown), qRgb(255, 0, 0)));
  }
  const QImage cached(cacheFile, "png");
  QCOMPARE(cached.size(), QSize(128, 96));
  QCOMPARE(cached.text("Thumb::URI").toUtf8(), Uri(path));
  QCOMPARE(cached.text("Thumb::MTime").toLongLong(), MTime(path));
  // Thumb::Image::Width records the original picture's width, 400.
  QCOMPARE(cached.text("Thumb::Image::Width"), QString("400"));
  // The cache file must grant no read or write permission to group or others.
  QCOMPARE(QFileInfo(cacheFile).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
           QFile::Permissions());
  // Only the thumbnail itself remains in the folder, hidden files included, so no temporary file
  // is left behind.
  const QStringList leftovers = QDir(QFileInfo(cacheFile).path()).entryList(QDir::Files | QDir::Hidden);
  QCOMPARE(leftovers, QStringList{QFileInfo(cacheFile).fileName()});

  // A cache entry that matches is used as it is: paint it green and see green.
  QImage green(128, 96, QImage::Format_RGB32);
  green.fill(qRgb(0, 255, 0));
  green.setText("Thumb::URI", QString::fromUtf8(Uri(path)));
  green.setText("Thumb::MTime", QString::number(MTime(path)));
  // Overwrites the real entry with a green one carrying matching URI and MTime. A loader that
  // decoded the red picture would show red instead.
  QVERIFY(green.save(cacheFile, "png"));
  ThumbnailLoader again;
  QVERIFY(Near(Centre(WaitFor(again, path)), qRgb(0, 255, 0)));
}

// Three ways an entry fails to match: an MTime 10 seconds early, another file's URI, or a file
// that is not a readable PNG. An empty uri means the picture's own URI is used.
void TestThumbnails::cacheEntriesNotMatchingArePassedBy_data() {
  QTest::addColumn<QString>("uri");
  QTest::addColumn<qint64>("mtimeShift");
  QTest::addColumn<bool>("png");
  QTest::newRow("stale modification time") << QString() << qint64(-10) << true;
  QTest::newRow("another file's URI") << QString("file:///elsewhere.jpg") << qint64(0) << true;
  QTest::newRow("not a PNG") << QString() << qint64(0) << false;
}

// The picture is decoded again and the entry replaced by a matching one.
void TestThumbnails::cacheEntriesNotMatchingArePassedBy() {
  QFETCH(QString, uri);
  QFETCH(qint64, mtimeShift);
  QFETCH(bool, png);
  // Each data tag names its own picture, and so its own cache entry. Spaces become dashes in the
  // file name.
  const QString path = Picture(QString("stale-%1.jpg").arg(QTest::currentDataTag()).replace(' ', '-'),
                               qRgb(255, 0, 0));
  const QString cacheFile = ThumbnailLoader::CachePath(path, 128);
  QVERIFY(QDir().mkpath(QFileInfo(cacheFile).path()));
  if (png) {
    QImage green(128, 96, QImage::Format_RGB32);
    green.fill(qRgb(0, 255, 0));
    green.setText("Thumb::URI", uri.isEmpty() ? QString::fromUtf8(Uri(path)) : uri);
    green.setText("Thumb::MTime", QString::number(MTime(path) + mtimeShift));
    QVERIFY(green.save(cacheFile, "png"));
  } else {
    QFile f(cacheFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Bytes that cannot be read as a PNG image.
    f.write("\x89PNG\r\n\x1a\n garbage");
  }
  ThumbnailLoader loader;
  // Red rather than green shows the entry was passed by and the picture decoded again.
  QVERIFY(Near(Centre(WaitFor(loader, path)), qRgb(255, 0, 0)));
  const QImage rewritten(cacheFile, "png");
  QCOMPARE(rewritten.text("Thumb::URI").toUtf8(), Uri(path));
  QCOMPARE(rewritten.text("Thumb::MTime").toLongLong(), MTime(path));
  QVERIFY(Near(Centre(rewritten), qRgb(255, 0, 0)));
}

void TestThumbnails::exifThumbnailWhenAllowedAndNotCached() {
  const QString mainFile = Picture("exif-main.jpg", qRgb(255, 0, 0), 640, 480);
  const QString thumbFile = Picture("exif-thumb.jpg", qRgb(0, 0, 255), 160, 120);
  // The same bytes are written under two names below, so each loop run has its own cache path.
  const QByteArray bytes = WithExifThumbnail(ReadAll(mainFile), ReadAll(thumbFile));
  for (bool allowed : {true, false}) {
    const QString path = files_.filePath(allowed ? "exif-on.jpg" : "exif-off.jpg");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    f.close();
    ThumbnailLoader loader;
    loader.SetUseExifThumbnails(allowed);
    const QImage shown = WaitFor(loader, path);
    // Blue means the embedded thumbnail was used; red means the 640x480 main picture was decoded.
    QVERIFY(Near(Centre(shown), allowed ? qRgb(0, 0, 255) : qRgb(255, 0, 0)));
    // A cache entry exists only when the main picture was decoded, never for the embedded
    // thumbnail.
    QCOMPARE(QFile::exists(ThumbnailLoader::CachePath(path, 128)), !allowed);
  }
}

void TestThumbnails::brokenAndMissingFilesFail() {
  const QString broken = files_.filePath("broken.jpg");
  QFile f(broken);
  QVERIFY(f.open(QIODevice::WriteOnly));
  // Filler bytes that cannot be decoded as a picture.
  f.write(QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(3000, '\x5A'));
  f.close();
  for (const QString& path : {broken, files_.filePath("missing.jpg")}) {
    ThumbnailLoader loader;
    QSignalSpy ready(&loader, &ThumbnailLoader::ThumbnailReady);
    ThumbnailLoader::State state;
    QVERIFY(WaitFor(loader, path, &state).isNull());
    QCOMPARE(state, ThumbnailLoader::State::Failed);
    // A failure still emits ThumbnailReady exactly once, with the flag false.
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(1).toBool(), false);
    QVERIFY(!loader.FailureReason(path).isEmpty());
    QVERIFY(!QFile::exists(ThumbnailLoader::CachePath(path, 128)));
    // A failure is remembered: asking again does not decode again.
    loader.Thumbnail(path, &state);
    QCOMPARE(state, ThumbnailLoader::State::Failed);
    // Pending staying at zero shows the repeated request queued no new decode.
    QCOMPARE(loader.Pending(), 0);
  }
}

void TestThumbnails::clearDiscardsResultsOfEarlierRequests() {
  QStringList paths;
  // Large 1200x900 pictures make each decode slow, so some are still running when Clear is called.
  for (int i = 0; i < 6; ++i) paths << Picture(QString("clear%1.jpg").arg(i), qRgb(255, 0, 0), 1200, 900);
  ThumbnailLoader loader;
  // With the cache off, every request must decode.
  loader.SetUseCache(false);
  QSignalSpy ready(&loader, &ThumbnailLoader::ThumbnailReady);
  for (const QString& p : paths) loader.Thumbnail(p);
  // Without an event-loop turn, finished results wait in the queue of posted calls.
  QThread::msleep(300);
  // Clear drops the queued requests, and results of requests made before it are discarded instead
  // of emitted.
  loader.Clear();
  QCOMPARE(loader.Pending(), 0);
  QTest::qWait(1500);  // the decodes already running finish and are thrown away
  QCOMPARE(ready.count(), 0);
  ThumbnailLoader::State state;
  // After Clear the path is unknown again: a new request reports Loading and later delivers
  // exactly this path.
  QVERIFY(loader.Thumbnail(paths[0], &state).isNull());
  QCOMPARE(state, ThumbnailLoader::State::Loading);
  QVERIFY(ready.wait(20000));
  QCOMPARE(ready.at(0).at(0).toString(), paths[0]);
}

// One worker, busy with a slow picture while the others queue: the latest paint's requests
// come first, then the earlier paint's, then the prefetched files.
void TestThumbnails::latestPaintFirstPrefetchLast() {
  // A picture that takes a while (no scaled decoding for PNG), so the others queue up.
  const QString slow = files_.filePath("slow.png");
  QVERIFY(Save(slow, Solid(4000, 3000, qRgb(9, 9, 9))));
  QStringList p;
  for (const char* n : {"b", "c", "d", "e", "f"}) p << Picture(QString("order-%1.jpg").arg(n), qRgb(255, 0, 0), 64, 48);
  ThumbnailLoader loader;
  loader.SetUseCache(false);
  // One worker runs requests one at a time, so the order of ThumbnailReady follows the queue
  // order.
  loader.SetThreadCount(1);
  QSignalSpy ready(&loader, &ThumbnailLoader::ThumbnailReady);
  // The slow picture occupies the single worker while the others queue behind it.
  loader.Thumbnail(slow);
  loader.Thumbnail(p[0]);
  loader.Thumbnail(p[1]);
  // p[0] is already requested, so prefetching it adds no second result; only p[4] is new.
  loader.Prefetch({p[4], p[0]});
  QCoreApplication::processEvents();  // the next paint
  loader.Thumbnail(p[2]);
  loader.Thumbnail(p[3]);
  // Six results: slow.png plus the five small pictures, each once, though p[0] was asked for
  // twice.
  QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 6, 30000);
  QStringList order;
  for (const auto& args : ready) order << QFileInfo(args.at(0).toString()).fileName();
  order.removeAll("slow.png");  // first, unless the worker started after the second paint
  // d and e from the latest paint, then b and c from the earlier one, then f from the prefetch.
  QCOMPARE(order, QStringList({"order-d.jpg", "order-e.jpg", "order-b.jpg", "order-c.jpg",
                               "order-f.jpg"}));
}

void TestThumbnails::gridCellsShowThumbnailsAndPlaceholders() {
  ImageListModel model;
  const QString red = Picture("grid-a.jpg", qRgb(255, 0, 0), 300, 300);
  const auto entry = [](const QString& path) {
    ImageEntry e;
    e.Name = QFileInfo(path).fileName();
    // ImageEntry keeps the folder, with a trailing slash, apart from the file name.
    e.Path = QFileInfo(path).path() + "/";
    return e;
  };
  model.Append(entry(red));
  // A second row for a file that does not exist.
  model.Append(entry(files_.filePath("grid-b-missing.jpg")));
  ThumbnailLoader loader;
  QListView view;
  view.resize(400, 300);
  // SetUpView connects model, loader and delegate to the view. The next checks fix its settings:
  // icon mode, 4-pixel spacing, no horizontal scroll bar and extended selection.
  ThumbnailDelegate::SetUpView(&view, &model, &loader);
  QCOMPARE(view.viewMode(), QListView::IconMode);
  QCOMPARE(view.spacing(), 4);
  QCOMPARE(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(view.selectionMode(), QAbstractItemView::ExtendedSelection);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  // Waits until the loader is idle and the red thumbnail is ready, then gives the view 50 ms to
  // repaint before grabbing.
  QTRY_VERIFY_WITH_TIMEOUT(loader.Pending() == 0 && !loader.Thumbnail(red).isNull(), 20000);
  QTest::qWait(50);

  const QImage shot = view.viewport()->grab().toImage();
  const QRect first = view.visualRect(model.index(0, 0));
  const QRect second = view.visualRect(model.index(1, 0));
  QVERIFY(first.width() >= 100 && first.height() > 100);
  // The grab is in device pixels, so logical points are scaled by the ratio before reading a
  // pixel.
  const qreal r = shot.devicePixelRatio();
  const auto pixel = [&](QPoint p) { return shot.pixel(int(p.x() * r), int(p.y() * r)); };
  // A point 50 below the cell's top padding falls inside the thumbnail area of a cell more than
  // 100 high.
  const QPoint squareCentre(first.center().x(), first.top() + ThumbnailDelegate::kPadding + 50);
  QVERIFY(Near(pixel(squareCentre), qRgb(255, 0, 0)));
  // The missing file's cell shows its icon, never a picture of another row.
  const QPoint otherCentre(second.center().x(), second.top() + ThumbnailDelegate::kPadding + 50);
  QVERIFY(!Near(pixel(otherCentre), qRgb(255, 0, 0)));
  QVERIFY(second.left() >= first.right() + 4);  // spacing between cells
}

// QTEST_MAIN runs the private slots in declaration order, so initTestCase sets the cache folder
// before any test.
QTEST_MAIN(TestThumbnails)
#include "test_thumbnails.moc"
