// Image Properties, Open and the rotation commands of the main window: the properties
// window's rows for a JPEG with EXIF, XMP and a comment, its filter, the window opened by the
// command; Enter and double click handing the current image to the desktop; Rotate Image
// Left / Right turning a JPEG, keeping its time stamp when asked and refusing a PNG with the
// reason in the status bar.
#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>
#include <QtTest>

#include <exiv2/exiv2.hpp>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>

#include "ui/ImageListModel.h"
#include "ui/ThumbnailLoader.h"
#include "ui/unit_Main.h"
#include "ui/unit_Properties.h"

namespace {

// A missing widget ends the whole test program through qFatal, because this helper returns a
// pointer and cannot use QVERIFY.
template <class T>
T* Find(QObject& root, const char* name) {
  T* w = root.findChild<T*>(QLatin1String(name));
  if (!w) qFatal("widget %s not found", name);
  return w;
}

// Builds a JPEG marker segment: 0xFF, the marker, then a big-endian length that counts its own two
// bytes plus the payload. For example, the 13-byte "Hello comment" gets length 15, written as 0x00
// 0x0F.
QByteArray Segment(int marker, const QByteArray& payload) {
  QByteArray s;
  const int len = int(payload.size()) + 2;
  s.append(char(0xFF)).append(char(marker)).append(char(len >> 8)).append(char(len & 0xFF));
  return s + payload;
}

// A 64 x 48 JPEG (red left half, blue right half) with EXIF (make, model, orientation 6),
// an XMP title and a comment.
QByteArray JpegWithMetadata() {
  // Red on the left and blue on the right, so the rotation test can tell which way the image
  // turned.
  QImage img(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) img.setPixel(x, y, x < 32 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPEG", 95);

  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = std::string("Camera Maker");
  exif["Exif.Image.Model"] = std::string("Model Nine");
  exif["Exif.Image.Orientation"] = uint16_t(6);
  Exiv2::Blob blob;
  // Exiv2 encodes the tags into a little-endian blob that becomes the EXIF payload.
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  // The prefix length is given explicitly because it contains NUL bytes, which a plain C string
  // would stop at.
  const QByteArray app1 = QByteArray("Exif\0\0", 6) + QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
  // The length 29 keeps the terminating NUL of the namespace header in the payload.
  const QByteArray xmp = QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) +
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour at dusk</rdf:li></rdf:Alt></dc:title>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  // The new segments go right after the two-byte start marker, ahead of every segment Qt wrote.
  return jpeg.left(2) + Segment(0xE1, app1) + Segment(0xE1, xmp) + Segment(0xFE, "Hello comment") + jpeg.mid(2);
}

// Returns true only when the file opened and every byte was written.
bool WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "Group/Name" -> value of every row the table shows.
QMap<QString, QString> Rows(QTableView* table) {
  QMap<QString, QString> rows;
  const QAbstractItemModel* m = table->model();
  for (int r = 0; r < m->rowCount(); ++r)
    rows.insert(m->index(r, 0).data().toString() + QLatin1Char('/') + m->index(r, 1).data().toString(),
                m->index(r, 2).data().toString());
  return rows;
}

// Path ends with a slash, so Path + Name is the full file path.
ImageEntry EntryFor(const QString& path) {
  const QFileInfo info(path);
  ImageEntry e;
  e.Name = info.fileName();
  e.Path = info.absolutePath() + QLatin1Char('/');
  e.Type = QStringLiteral("Image");
  return e;
}

}  // namespace

// Receives the URLs the main window hands to the desktop.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // setUrlHandler names this slot by the string "open", so it must stay a slot with that name
  // taking a QUrl.
  void open(const QUrl& url) { urls << url; }
};

class TestProperties : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // Holds the XDG config and cache folders, so settings and thumbnails stay out of the user's own.
  QTemporaryDir config_;

  // A fixture that cannot be written ends the whole test program through qFatal.
  QString Put(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile::remove(path);
    if (!WriteAll(path, bytes)) qFatal("cannot write fixture");
    return path;
  }

  // The window is shown and exposed before the images are appended. processEvents then lets the
  // views take up the new rows.
  std::unique_ptr<Tfrm_Main> Shown(const QStringList& paths) {
    auto w = std::make_unique<Tfrm_Main>();
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) qFatal("window not exposed");
    for (const QString& p : paths) w->Images().Append(EntryFor(p));
    QCoreApplication::processEvents();
    return w;
  }

  // Makes the row with this name current in lw_Files, then calls RefreshImageCommands so the
  // actions follow the new selection. An unknown name selects nothing.
  static void SelectRow(Tfrm_Main& w, const QString& name) {
    auto* view = Find<QTreeView>(w, "lw_Files");
    for (int r = 0; r < w.Images().Count(); ++r)
      if (w.Images().At(r).Name == name)
        view->selectionModel()->setCurrentIndex(w.Images().index(r, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    w.RefreshImageCommands();
  }

 private slots:
  void initTestCase() {
    // Set before any window is created, so the settings and thumbnail cache land in config_.
    qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (config_.path() + QStringLiteral("/cache")).toLocal8Bit());
    SetFileManagerPropertiesEnabled(false);
  }

  void dialogListsFileImageAndMetadata() {
    const QString path = Put(QStringLiteral("meta.jpg"), JpegWithMetadata());
    Tfrm_Properties dialog(path);
    // QTRY polls with event processing until the dialog reports it has loaded.
    QTRY_VERIFY(dialog.IsLoaded());
    const QMap<QString, QString> rows = Rows(Find<QTableView>(dialog, "tbl_Properties"));
    QCOMPARE(rows.value("File/Name"), QStringLiteral("meta.jpg"));
    QCOMPARE(rows.value("File/Folder"), QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
    // The size row begins with the byte count in the system locale's number format.
    QVERIFY(rows.value("File/Size").startsWith(QLocale::system().toString(QFileInfo(path).size())));
    QVERIFY(!rows.value("File/Modified").isEmpty());
    QVERIFY(rows.value("Image/Format").contains(QStringLiteral("JPEG")));
    QCOMPARE(rows.value("Image/Width x height"), QStringLiteral("64 x 48 pixels"));
    QVERIFY(rows.value("Image/Colour layout").startsWith(QStringLiteral("RGB")));
    QVERIFY(rows.contains("Image/DPI"));
    QCOMPARE(rows.value("EXIF/Manufacturer"), QStringLiteral("Camera Maker"));
    QVERIFY2(!rows.contains("EXIF/Exif IFD Pointer"), "directory offsets are not listed");
    QCOMPARE(rows.value("EXIF/Model"), QStringLiteral("Model Nine"));
    QCOMPARE(rows.value("EXIF/Orientation"), QStringLiteral("right, top"));  // readable, not "6"
    QVERIFY(rows.value("XMP/Xmp.dc.title").contains(QStringLiteral("Harbour at dusk")));
    QCOMPARE(rows.value("Comments/Comment"), QStringLiteral("Hello comment"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Properties of meta.jpg"));
  }

  void filterKeepsMatchingRowsInAnyColumn() {
    const QString path = Put(QStringLiteral("filter.jpg"), JpegWithMetadata());
    Tfrm_Properties dialog(path);
    QTRY_VERIFY(dialog.IsLoaded());
    auto* table = Find<QTableView>(dialog, "tbl_Properties");
    auto* filter = Find<QLineEdit>(dialog, "edt_Filter");
    const int all = table->model()->rowCount();
    struct Case {
      const char* typed;
      QStringList keys;  // "Group/Name" of every row left
    } cases[] = {
        {"camera maker", {"EXIF/Manufacturer"}},  // value, any case
        {"MODEL", {"EXIF/Model"}},                 // name
        {"comments", {"Comments/Comment"}},        // group
        {"no such text", {}},
    };
    // Each case clears the filter, then types the text key by key. The rows left are compared as
    // sorted keys.
    for (const Case& c : cases) {
      filter->clear();
      QTest::keyClicks(filter, QLatin1String(c.typed));
      QCOMPARE(Rows(table).keys(), c.keys);
    }
    filter->clear();
    // Clearing the filter brings back every row.
    QCOMPARE(table->model()->rowCount(), all);
  }

  // A file no decoder accepts still gets its File rows plus an Image/Error row.
  void unreadableFileKeepsTheFileRowsWithTheReason() {
    const QString path = Put(QStringLiteral("broken.jpg"), QByteArray("\xFF\xD8\xFF\xE0 not really", 16));
    Tfrm_Properties dialog(path);
    QTRY_VERIFY(dialog.IsLoaded());
    const QMap<QString, QString> rows = Rows(Find<QTableView>(dialog, "tbl_Properties"));
    QCOMPARE(rows.value("File/Name"), QStringLiteral("broken.jpg"));
    QVERIFY(!rows.value("Image/Error").isEmpty());
  }

  void commandOpensThePropertiesOfTheCurrentImage() {
    const QString path = Put(QStringLiteral("cmd.jpg"), JpegWithMetadata());
    auto w = Shown({path, Put(QStringLiteral("other.jpg"), JpegWithMetadata())});
    SelectRow(*w, QStringLiteral("cmd.jpg"));
    Find<QAction>(*w, "ImageProperties1")->trigger();
    // The dialog is looked up by object name among the main window's children.
    auto* dialog = w->findChild<Tfrm_Properties*>(QStringLiteral("frm_Properties"));
    QVERIFY(dialog);
    QCOMPARE(dialog->FilePath(), path);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());
    dialog->close();  // deletes itself
    // QTRY polls with event processing, so a deletion that completes after close() returns is
    // still seen.
    QTRY_VERIFY(!w->findChild<Tfrm_Properties*>(QStringLiteral("frm_Properties")));

    // A file gone since it was added: nothing happens.
    QFile::remove(path);
    Find<QAction>(*w, "ImageProperties1")->trigger();
    QVERIFY(!w->findChild<Tfrm_Properties*>(QStringLiteral("frm_Properties")));
  }

  void enterAndDoubleClickOpenTheCurrentImage() {
    UrlCatcher catcher;
    // File URLs go to catcher.open instead of the desktop. The scope guard removes the handler
    // however the test ends.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
    const QString a = Put(QStringLiteral("open_a.jpg"), JpegWithMetadata());
    const QString b = Put(QStringLiteral("open_b.jpg"), JpegWithMetadata());
    auto w = Shown({a, b});
    auto* list = Find<QTreeView>(*w, "lw_Files");
    SelectRow(*w, QStringLiteral("open_b.jpg"));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(b)});

    catcher.urls.clear();
    // Switches to the thumbnail grid. A double click there must open the clicked image, a, rather
    // than b, which was current in the list.
    w->btn_ThumbsClick();
    auto* grid = Find<QListView>(*w, "lw_Thumbs");
    const QModelIndex first = w->Images().index(0, ImageListModel::ColName);
    grid->selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect);
    QCoreApplication::processEvents();
    const QRect cell = grid->visualRect(first);
    QVERIFY(cell.isValid());
    // A single click comes before the double click, as with a real mouse.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(a)});
  }

  void rotateCommandsTurnJpegAndRefuseOthers() {
    const QString jpg = Put(QStringLiteral("turn.jpg"), JpegWithMetadata());
    QImage png(10, 10, QImage::Format_RGB32);
    png.fill(Qt::green);
    const QString pngPath = dir_.filePath(QStringLiteral("flat.png"));
    QVERIFY(png.save(pngPath));
    const QByteArray pngBytes = ReadAll(pngPath);
    // An old time stamp, kept by the rotation ("Keep Image Timestamps" is on by default).
    const struct timespec old[2] = {{1262304000, 0}, {1262304000, 0}};
    // Sets both the access and modification times. utimensat returns 0 on success.
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(jpg).constData(), old, 0), 0);

    // A cached thumbnail of the old turn (whose recorded time would still match).
    const QString cached = ThumbnailLoader::CachePath(jpg, 128);
    QVERIFY(QDir().mkpath(QFileInfo(cached).absolutePath()));
    QVERIFY(WriteAll(cached, "old thumbnail"));

    auto w = Shown({jpg, pngPath});
    QVERIFY(Find<QAction>(*w, "KeepImageTimestamps1")->isChecked());
    SelectRow(*w, QStringLiteral("turn.jpg"));
    Find<QAction>(*w, "RotateImageRight1")->trigger();
    QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("turn.jpg rotated"));
    QImage turned(jpg);
    // A quarter turn swaps 64 x 48 to 48 x 64.
    QCOMPARE(turned.size(), QSize(48, 64));
    // Right turns clockwise: the red left half is now on top.
    QVERIFY(qRed(turned.pixel(24, 4)) > 200 && qBlue(turned.pixel(24, 4)) < 60);
    // The modification time is unchanged after the rotation.
    QCOMPARE(QFileInfo(jpg).lastModified().toSecsSinceEpoch(), qint64(1262304000));
    // The rotation removes the cached thumbnail.
    QVERIFY(!QFile::exists(cached));

    Find<QAction>(*w, "RotateImageLeft1")->trigger();
    QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("turn.jpg rotated"));
    // Turning left undoes the right turn.
    QCOMPARE(QImage(jpg).size(), QSize(64, 48));

    SelectRow(*w, QStringLiteral("flat.png"));
    Find<QAction>(*w, "RotateImageRight1")->trigger();
    QTRY_COMPARE(w->statusBar()->currentMessage(),
                 QStringLiteral("flat.png was not rotated: only JPEG files are rotated in place"));
    // The refused PNG keeps its bytes unchanged.
    QCOMPARE(ReadAll(pngPath), pngBytes);

    // A folder in place of the file: the reason is shown, nothing else changes.
    SelectRow(*w, QStringLiteral("turn.jpg"));
    QVERIFY(QFile::remove(jpg));
    // A directory now has the file's name, so the rotation must fail with a reason.
    QVERIFY(QDir().mkdir(jpg));
    Find<QAction>(*w, "RotateImageRight1")->trigger();
    QTRY_VERIFY(w->statusBar()->currentMessage().startsWith(QStringLiteral("turn.jpg was not rotated: ")));
    QVERIFY(QFileInfo(jpg).isDir());
  }
};

// QTEST_MAIN creates the QApplication that the windows need.
QTEST_MAIN(TestProperties)
#include "test_properties.moc"
