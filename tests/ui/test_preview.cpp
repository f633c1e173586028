// The processed full preview offscreen: its picture against the engine's steps onto white,
// the fit rule, stepping with the arrow keys in both views and at both ends, the kept
// window size, failures shown in the view, stale requests dropped and a click closing it.
#include <QApplication>
#include <QFile>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>
#include <functional>

#include "imagefiles/ImageFileIO.h"
#include "process/Pipeline.h"
#include "process/WatermarkStep.h"
#include "tasks/TaskKind.h"
#include "ui/ImageListModel.h"
#include "ui/TaskListModel.h"
#include "ui/unit_LoadFull.h"
#include "ui/unit_Main.h"
#include "ui/unit_Preview.h"

namespace {

// A picture with gradients and texture, so every step changes pixels; `alpha` gives it a
// transparent band.
ImageBuffer Picture(int w, int h, bool alpha = false) {
  ImageBuffer b;
  b.Allocate(w, h, PixelFormat::Rgb24);
  uint32_t seed = uint32_t(w * 7919 + h);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.Row(y);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      r[3 * x] = uint8_t((x * 255) / w);
      r[3 * x + 1] = uint8_t((y * 255) / h);
      r[3 * x + 2] = uint8_t(seed >> 24);
    }
  }
  if (alpha) {
    ImageBuffer& a = b.Alpha();
    // Rows 0 to h/3 - 1 get alpha 60; for a 160x120 picture that is rows 0 to 39, and the other
    // rows keep the buffer's default alpha.
    for (int y = 0; y < h / 3; ++y) std::fill_n(a.Row(y), w, uint8_t(60));
    b.SyncAlphaFull();
  }
  return b;
}

// Returns the path it was given, so a fixture can be written and stored in one assignment; qFatal
// stops the whole run if the file cannot be written.
QString SavePicture(const QString& path, const ImageBuffer& b) {
  ImageParams params;
  const FileResult saved = SaveImage(path, b, params);
  if (!saved) qFatal("fixture not written: %s", qPrintable(saved.error));
  return path;
}

// One task-list entry per kind, in the given order, built from the kind's keyword and display
// name.
TaskList Tasks(const std::vector<TaskKind>& kinds) {
  TaskList list;
  for (TaskKind k : kinds) list.AddTaskEntry(TaskKeyword(k), TaskDisplayName(k));
  return list;
}

// What the batch pipeline holds before saving, composed onto white: load, information read,
// then every checked step in one ApplyTaskSteps call, the file-name watermark drawing
// `nameText`.
ImageBuffer EngineResult(const QString& path, const TaskSettings& s, const TaskList& tasks,
                         const QString& nameText) {
  // A decoding failure leaves an empty buffer, which the callers reject with IsEmpty before
  // comparing.
  LayerStack stack(kPreviewCompositeBackground);
  ImageParams params;
  if (!LoadImage(path, stack.Base(), params)) return {};
  (void)ReadImageInfo(path, params);
  // A true result from ApplyTaskSteps is taken as failure and also gives an empty buffer; the
  // original size read from the file's information is passed alongside the steps.
  if (ApplyTaskSteps(stack, s, CheckedTasks(tasks), params.OriginalWidth, params.OriginalHeight,
                     nameText))
    return {};
  ImageBuffer out = std::move(stack.Base());
  // Forced to three bytes per pixel because Difference reads each pixel as three consecutive
  // bytes.
  out.EnsureFormat({PixelFormat::Rgb24});
  return out;
}

// Empty when equal; otherwise the first difference.
QString Difference(const QImage& shown, const ImageBuffer& engine) {
  // A size mismatch is reported before any pixel is read, so the row loop never reads past either
  // image.
  if (shown.size() != QSize(engine.Width(), engine.Height()))
    return QStringLiteral("size %1x%2 against %3x%4")
        .arg(shown.width()).arg(shown.height()).arg(engine.Width()).arg(engine.Height());
  for (int y = 0; y < engine.Height(); ++y) {
    const uint8_t* e = engine.Row(y);
    const auto* q = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
    for (int x = 0; x < engine.Width(); ++x) {
      // The expected colour is built from the engine's three bytes plus its alpha at that pixel,
      // then compared with the shown pixel as a whole QRgb.
      const QRgb want = qRgba(e[3 * x + 2], e[3 * x + 1], e[3 * x], engine.AlphaAt(x, y));
      // A shown image without an alpha channel is read as fully opaque by setting the top byte.
      const QRgb got = shown.hasAlphaChannel() ? q[x] : (q[x] | 0xFF000000u);
      // Stops at the first mismatch, scanning row by row, and prints both values as eight hex
      // digits.
      if (got != want) return QStringLiteral("pixel %1,%2: %3 against %4").arg(x).arg(y).arg(got, 8, 16).arg(want, 8, 16);
    }
  }
  return {};
}

// A source over a fixed list of paths, with the current index.
struct ListSource {
  QStringList paths;
  int current = 0;
  // Both callbacks capture this, so the ListSource must outlive the preview; every test declares
  // it before the Tfrm_Preview so it is destroyed later.
  PreviewSource Source() {
    // paths.value gives an empty string if current is out of range, rather than failing.
    return PreviewSource{[this] { return paths.value(current); },
                         [this](int d) {
                           // A move past either end is refused and leaves current unchanged; with
                           // three paths and current 2, a step of +1 gives 3 >= 3 and returns
                           // false.
                           if (current + d < 0 || current + d >= paths.size()) return false;
                           current += d;
                           return true;
                         }};
  }
};

bool WaitShown(Tfrm_Preview& p, int count, int ms = 20000) {
  // Polls the preview's shown-picture count until it reaches count; returns false after ms
  // milliseconds, which callers turn into a failed check.
  return QTest::qWaitFor([&] { return p.Shown() >= count; }, ms);
}

}  // namespace

class PreviewTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  QString photo_, small_, transparent_, big_;

 private slots:
  void initTestCase() {
    // Points the configuration directory into the temporary directory, so options written during
    // the tests stay there.
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toUtf8());
    // The name IMG_1234.png is also the text the file-name watermark draws in the first test.
    photo_ = SavePicture(dir_.filePath(QStringLiteral("IMG_1234.png")), Picture(320, 200));
    small_ = SavePicture(dir_.filePath(QStringLiteral("small.png")), Picture(200, 150));
    transparent_ = SavePicture(dir_.filePath(QStringLiteral("band.png")), Picture(160, 120, true));
    big_ = SavePicture(dir_.filePath(QStringLiteral("big.png")), Picture(900, 700));
  }

  // Each row picks a file, the steps to check and whether the watermark draws the file's name
  // instead of WatermarkText.
  void processedPictureEqualsTheEngine_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<std::vector<TaskKind>>("kinds");
    QTest::addColumn<bool>("asFilename");
    using K = TaskKind;
    QTest::newRow("no task") << photo_ << std::vector<TaskKind>{} << false;
    QTest::newRow("metadata, convert and rename only")
        << photo_ << std::vector<TaskKind>{K::RemoveExif, K::RemoveInfo, K::Convert, K::Rename} << false;
    QTest::newRow("resize, flips, rotate, shadow, file-name watermark")
        << photo_
        << std::vector<TaskKind>{K::Resize, K::FlipVertical, K::FlipHorizontal, K::Rotate, K::Shadow, K::Watermark}
        << true;
    QTest::newRow("colour steps, crop, filter")
        << photo_ << std::vector<TaskKind>{K::Colorize, K::Adjustment, K::Crop, K::Filter} << false;
    QTest::newRow("round corners merged by a watermark onto white")
        << photo_ << std::vector<TaskKind>{K::Round, K::Watermark} << false;
    QTest::newRow("transparency kept without a watermark")
        << transparent_ << std::vector<TaskKind>{K::Rotate} << false;
  }
  void processedPictureEqualsTheEngine() {
    QFETCH(QString, file);
    QFETCH(std::vector<TaskKind>, kinds);
    QFETCH(bool, asFilename);
    TaskSettings s;
    // The values are chosen so the checked steps have something to do; steps not in a row's kinds
    // are ignored whatever their settings.
    s.ResizeType = 1;
    s.Percent = 70;
    s.Rotate = 0;
    s.Hue = 120;
    s.CropX1 = 10, s.CropY1 = 12, s.CropX2 = 250, s.CropY2 = 180;
    s.EffectFilter = 1;
    s.RoundWidth = s.RoundHeight = 40;
    s.AsFilename = asFilename;
    s.WatermarkText = QStringLiteral("Sample");
    s.WatermarkFont.Color = 0x0000FF;
    const TaskList tasks = Tasks(kinds);
    ListSource list{{file}};
    // The third argument is the fit mark; with it off the picture is shown at pixel size, so it
    // can be compared pixel for pixel with the engine result.
    Tfrm_Preview p(s, tasks, false, QSize(500, 400), list.Source());
    p.show();
    QVERIFY(WaitShown(p, 1));
    QVERIFY2(p.View()->Message().isEmpty(), qPrintable(p.View()->Message()));
    const QString name = QFileInfo(file).fileName();
    // The engine is given the file's own name as the watermark text, matching what the preview
    // should draw.
    const ImageBuffer engine = EngineResult(file, s, tasks, name);
    QVERIFY(!engine.IsEmpty());
    QCOMPARE(Difference(p.View()->Picture(), engine), QString());
    if (asFilename) {
      // The source's name is drawn, not another text.
      QVERIFY(!Difference(p.View()->Picture(), EngineResult(file, s, tasks, QStringLiteral("out.png"))).isEmpty());
    }
    // Only the round-corners row has two kinds, so this corner check runs for that row alone.
    if (kinds.size() == 2) {
      // The rounded corner was composed onto white.
      QCOMPARE(p.View()->Picture().pixel(0, 0), qRgb(255, 255, 255));
    }
  }

  void fitRule_data() {
    QTest::addColumn<bool>("mark");
    QTest::addColumn<QSize>("source");
    QTest::addColumn<bool>("fits");
    // The view size used by every row and by fitRule below; a side equal to it is not enough to
    // fit.
    const QSize view(800, 600);
    QTest::newRow("4000x3000 fitted") << true << QSize(4000, 3000) << true;
    QTest::newRow("640x480 at pixel size") << true << QSize(640, 480) << false;
    QTest::newRow("the view's size at pixel size") << true << view << false;
    // A single side exceeding the view by one pixel is enough to switch to fitting: 801 > 800 even
    // though 10 < 600.
    QTest::newRow("one pixel wider") << true << QSize(801, 10) << true;
    QTest::newRow("one pixel taller") << true << QSize(10, 601) << true;
    // With the mark off the size never matters.
    QTest::newRow("mark off: pixel size") << false << QSize(4000, 3000) << false;
  }
  void fitRule() {
    QFETCH(bool, mark);
    QFETCH(QSize, source);
    QFETCH(bool, fits);
    QCOMPARE(PreviewFitsImage(mark, source, QSize(800, 600)), fits);
  }

  // The decision in the window uses the source's size and the view, before the steps: a
  // 900x700 picture halved by a resize is still fitted into a 400x300 window.
  void fitInTheWindow_data() {
    QTest::addColumn<bool>("mark");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("fitted");
    // 900x700 exceeds 400x300 on both sides, while 200x150 exceeds neither.
    QTest::newRow("large, mark on") << true << big_ << true;
    QTest::newRow("small, mark on") << true << small_ << false;
    QTest::newRow("large, mark off") << false << big_ << false;
  }
  void fitInTheWindow() {
    QFETCH(bool, mark);
    QFETCH(QString, file);
    QFETCH(bool, fitted);
    TaskSettings s;
    s.ResizeType = 1;
    s.Percent = 50;
    ListSource list{{file}};
    Tfrm_Preview p(s, Tasks({TaskKind::Resize}), mark, QSize(400, 300), list.Source());
    p.show();
    QVERIFY(WaitShown(p, 1));
    QCOMPARE(p.View()->Fitted(), fitted);
    const QRect shown = p.View()->PictureRect();
    if (fitted) {
      // A fitted picture lies inside the viewport and touches it on at least one axis, which shows
      // the aspect ratio is kept while scaling.
      QVERIFY(p.View()->viewport()->rect().contains(shown));
      QVERIFY(shown.width() == p.View()->viewport()->width() || shown.height() == p.View()->viewport()->height());
      p.View()->grab();  // paints the smoothly scaled picture
    } else {
      // Unfitted, the drawn rectangle is exactly the processed picture's size.
      QCOMPARE(shown.size(), p.View()->Picture().size());
    }
  }

  void failuresShowTheirReason_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason");
    // A file with a valid-looking start followed by text, so opening succeeds but decoding does
    // not.
    QFile garbage(dir_.filePath(QStringLiteral("broken.png")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray("\x89PNG\r\n\x1a\nnot really", 18));
    garbage.close();
    // A BMP header announcing 100000 x 100000 pixels.
    QByteArray bmp(54, '\0');
    bmp[0] = 'B', bmp[1] = 'M';
    auto put32 = [&](int at, uint32_t v) { for (int i = 0; i < 4; ++i) bmp[at + i] = char(v >> (8 * i)); };
    put32(2, 54), put32(10, 54), put32(14, 40), put32(18, 100000), put32(22, 100000);
    bmp[26] = 1, bmp[28] = 24;
    QFile huge(dir_.filePath(QStringLiteral("huge.bmp")));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    huge.write(bmp);
    huge.close();
    // Only the missing file checks a specific reason text; the other two rows only require some
    // text after the name.
    QTest::newRow("vanished") << dir_.filePath(QStringLiteral("gone.png")) << QStringLiteral("Cannot open file");
    QTest::newRow("cannot be decoded") << garbage.fileName() << QString();
    QTest::newRow("too large") << huge.fileName() << QString();
  }
  void failuresShowTheirReason() {
    QFETCH(QString, file);
    QFETCH(QString, reason);
    // The good photo comes first so the preview shows a picture before stepping onto the failing
    // file.
    ListSource list{{photo_, file}};
    Tfrm_Preview p(TaskSettings(), Tasks({TaskKind::Shadow}), true, QSize(400, 300), list.Source());
    p.show();
    QVERIFY(WaitShown(p, 1));
    // Calls the key handler directly instead of sending a key event.
    p.img_MainKeyUp(Qt::Key_Right);
    QVERIFY(WaitShown(p, 2));
    // Even on failure the processing window must be closed once the outcome arrives.
    QVERIFY(p.LoadFullWindow() == nullptr);  // the processing window is gone
    QVERIFY(p.View()->Picture().isNull());
    const QString message = p.View()->Message();
    // The message is the file name, a blank line, then the reason.
    QVERIFY(message.startsWith(QFileInfo(file).fileName() + QStringLiteral("\n\n")));
    QVERIFY2(message.size() > QFileInfo(file).fileName().size() + 2, qPrintable(message));
    if (!reason.isEmpty()) QVERIFY2(message.contains(reason), qPrintable(message));
    p.View()->grab();
  }

  // The processing window shows its first text while the worker runs and is gone with the
  // picture; the steps are announced once, after the load.
  void processingWindowTexts() {
    ListSource list{{big_}};
    Tfrm_Preview p(TaskSettings(), Tasks({TaskKind::Shadow}), false, QSize(300, 200), list.Source());
    p.show();
    // On a fast machine the picture can already be shown before the window is seen, so the window
    // checks below run only if it is still open.
    QVERIFY(QTest::qWaitFor([&] { return p.LoadFullWindow() != nullptr || p.Shown() > 0; }));
    if (p.LoadFullWindow()) {
      // The processing window has a fixed size.
      QCOMPARE(p.LoadFullWindow()->size(), QSize(332, 68));
      QVERIFY(p.LoadFullWindow()->Status() == Tfrm_LoadFull::LoadingText() ||
              p.LoadFullWindow()->Status() == Tfrm_LoadFull::ApplyingText());
    }
    QVERIFY(WaitShown(p, 1));
    QVERIFY(p.LoadFullWindow() == nullptr);

    int applying = 0;
    // No cancel callback is given; the last callback counts how often the steps are announced.
    const PreviewOutcome o = ProcessPreviewImage(big_, TaskSettings(), Tasks({TaskKind::Shadow}), {},
                                                 [&] { ++applying; });
    QCOMPARE(applying, 1);
    QVERIFY(!o.picture.isNull());
    QCOMPARE(o.sourceSize, QSize(900, 700));
  }

  // A request whose answer turns stale stops between steps and has no picture.
  void cancelledBetweenSteps_data() {
    QTest::addColumn<int>("askedBeforeStop");
    QTest::newRow("before anything") << 0;
    QTest::newRow("before the load") << 1;
    QTest::newRow("after the load") << 2;
    QTest::newRow("between two steps") << 3;
    QTest::newRow("after the last step") << 4;
  }
  void cancelledBetweenSteps() {
    QFETCH(int, askedBeforeStop);
    int asked = 0;
    const PreviewOutcome o = ProcessPreviewImage(
        photo_, TaskSettings(), Tasks({TaskKind::FlipVertical, TaskKind::Shadow}),
        [&] { return asked++ >= askedBeforeStop; });
    QVERIFY(o.cancelled);
    QVERIFY(o.picture.isNull());
    QVERIFY(o.error.isEmpty());
    // Exactly one more question than the false answers shows processing stops at the first true
    // answer without asking again.
    QCOMPARE(asked, askedBeforeStop + 1);
  }

  // Quick steps: only the last image is shown; the stale requests are never shown.
  void staleRequestsAreDropped() {
    QStringList files;
    for (int i = 0; i < 5; ++i)
      files << SavePicture(dir_.filePath(QStringLiteral("step%1.png").arg(i)), Picture(1200 + 10 * i, 900));
    ListSource list{files};
    TaskSettings s;
    Tfrm_Preview p(s, Tasks({TaskKind::Shadow, TaskKind::Filter}), false, QSize(300, 200), list.Source());
    p.show();
    QVERIFY(WaitShown(p, 1));
    // The spy starts after the first picture, so it counts only pictures shown for the four steps.
    QSignalSpy shown(&p, &Tfrm_Preview::pictureShown);
    // Four steps from index 0 reach index 4, the last file.
    for (int i = 0; i < 4; ++i) {
      p.img_MainKeyUp(Qt::Key_Right);
      QTest::qWait(40);  // long enough for a request to start, far too short to finish
    }
    QVERIFY(WaitShown(p, 2));
    QTest::qWait(300);
    // One signal means the three intermediate requests were dropped and never shown.
    QCOMPARE(shown.count(), 1);
    QCOMPARE(list.current, 4);
    // No watermark is checked, so an empty name text changes nothing.
    const ImageBuffer engine = EngineResult(files[4], s, Tasks({TaskKind::Shadow, TaskKind::Filter}), {});
    QCOMPARE(Difference(p.View()->Picture(), engine), QString());
  }

  // From the main window: Preview shows the current image; Right and Left move the
  // selection (kept after closing) and reload, and do nothing at the ends; a click closes;
  // the size is kept.
  void mainWindowStepsThroughTheList_data() {
    QTest::addColumn<bool>("thumbnails");
    QTest::newRow("list view") << false;
    QTest::newRow("thumbnail view") << true;
  }
  void mainWindowStepsThroughTheList() {
    QFETCH(bool, thumbnails);
    Tfrm_Main w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (const QString& f : {photo_, small_, transparent_}) {
      ImageEntry e;
      e.Name = QFileInfo(f).fileName();
      e.Path = QFileInfo(f).absolutePath() + QLatin1Char('/');
      w.Images().Append(e);
    }
    // Switches the main window to the view under test before selecting in it.
    if (thumbnails) w.btn_ThumbsClick();
    else w.btn_ListClick();
    auto* files = w.findChild<QTreeView*>(QStringLiteral("lw_Files"));
    auto* thumbs = w.findChild<QListView*>(QStringLiteral("lw_Thumbs"));
    QAbstractItemView* view = thumbnails ? static_cast<QAbstractItemView*>(thumbs) : files;
    // The thumbnail view is addressed through the name column, the list view through column 0;
    // both select whole rows.
    view->selectionModel()->setCurrentIndex(w.Images().index(0, thumbnails ? ImageListModel::ColName : 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QCOMPARE(w.SelectedImageRows(), QList<int>{0});

    QString failure;
    std::vector<QSize> pictures;
    auto drive = [&](const std::function<void(Tfrm_Preview&)>& steps) {
      // btn_PreviewClick does not return while the preview is open, so the checks are queued first
      // and run inside its loop, where the preview is the active modal widget.
      QTimer::singleShot(0, [&, steps] {
        auto* p = qobject_cast<Tfrm_Preview*>(QApplication::activeModalWidget());
        if (!p) {
          failure = QStringLiteral("no preview window");
          return;
        }
        steps(*p);
      });
      w.btn_PreviewClick();
    };
    auto key = [](Tfrm_Preview& p, Qt::Key k) {
      // The preview reacts to key release, so a release is sent rather than a press.
      QTest::keyRelease(p.View(), k);
    };
    drive([&](Tfrm_Preview& p) {
      if (!WaitShown(p, 1)) failure = QStringLiteral("nothing shown");
      pictures.push_back(p.View()->Picture().size());
      // The selection starts on the first row, so Left must neither reload nor move the selection.
      key(p, Qt::Key_Left);  // the first image: nothing happens
      QTest::qWait(100);
      if (p.Shown() != 1 || w.SelectedImageRows() != QList<int>{0}) failure = QStringLiteral("Left on the first");
      for (int n = 2; n <= 3; ++n) {
        key(p, Qt::Key_Right);
        if (!WaitShown(p, n)) failure = QStringLiteral("Right not shown");
        pictures.push_back(p.View()->Picture().size());
      }
      key(p, Qt::Key_Right);  // the last image: nothing happens
      QTest::qWait(100);
      if (p.Shown() != 3) failure = QStringLiteral("Right on the last");
      key(p, Qt::Key_Left);
      if (!WaitShown(p, 4)) failure = QStringLiteral("Left not shown");
      // The size set here is what the main window keeps when the click closes the preview.
      p.resize(420, 330);
      QTest::mouseClick(p.View()->viewport(), Qt::LeftButton);
    });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The rows in the list's order: band.png, IMG_1234.png, small.png.
    QCOMPARE(pictures, (std::vector<QSize>{{160, 120}, {320, 200}, {200, 150}}));
    // Right twice and Left once leave the selection on row 1, which stays after closing.
    QCOMPARE(w.SelectedImageRows(), QList<int>{1});  // the selection stays moved
    QCOMPARE(w.CurrentOptions().PWidth, 420);
    QCOMPARE(w.CurrentOptions().PHeight, 330);

    // Opened again: the kept size, the image the selection moved to.
    QSize reopened;
    drive([&](Tfrm_Preview& p) {
      if (!WaitShown(p, 1)) failure = QStringLiteral("nothing shown again");
      reopened = p.size();
      pictures.push_back(p.View()->Picture().size());
      // Closes through the click handler directly, so the second run ends without a mouse event.
      p.img_MainClick();
    });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(reopened, QSize(420, 330));
    // Reopening shows the image the selection moved to, row 1, IMG_1234.png at 320x200.
    QCOMPARE(pictures.back(), QSize(320, 200));
  }
};

QTEST_MAIN(PreviewTest)
#include "test_preview.moc"
