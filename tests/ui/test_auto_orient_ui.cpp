// The desktop side of auto-orientation: the processed preview turns an image upright by its
// EXIF orientation only when asked, and the Settings menu marks of the run options
// (auto-orientation, fast decoding) are read from and written to the settings file.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>
#include <exiv2/exiv2.hpp>

#include "imagefiles/ImageFileIO.h"
#include "services/ProfileFile.h"
#include "services/SettingsFile.h"
#include "ui/unit_Main.h"
#include "ui/unit_Preview.h"

class AutoOrientUiTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(QDir().mkpath(dir_.path() + QStringLiteral("/config")));
    qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (dir_.path() + QStringLiteral("/cache")).toLocal8Bit());
  }

  // A 40 x 24 picture stored turned (24 x 40) with orientation 6.
  void previewFollowsTheMark() {
    const QString path = dir_.path() + QStringLiteral("/turned.jpg");
    ImageBuffer stored;
    QVERIFY(stored.Allocate(24, 40, PixelFormat::Rgb24));
    stored.FillBuffer(0x808080);
    ImageParams params;
    QVERIFY(SaveImage(path, stored, params).ok);
    auto image = Exiv2::ImageFactory::open(path.toStdString());
    image->readMetadata();
    image->exifData()["Exif.Image.Orientation"] = uint16_t(6);
    image->writeMetadata();

    const PreviewOutcome off = ProcessPreviewImage(path, TaskSettings(), TaskList(), {});
    QCOMPARE(off.picture.size(), QSize(24, 40));
    const PreviewOutcome on = ProcessPreviewImage(path, TaskSettings(), TaskList(), {}, {}, true);
    QCOMPARE(on.picture.size(), QSize(40, 24));
    QCOMPARE(on.sourceSize, QSize(40, 24));  // the fit rule sees the upright picture
  }

  // Each run option of the Settings menu: its mark, its key and the option it sets.
  void settingsMenuMarkIsStored() {
    const struct {
      const char* name;
      const char* text;
      const char* key;
      bool AppOptions::*option;
    } marks[] = {
        {"AutoRotatebyEXIFOrientation1", "Auto-Rotate by EXIF Orientation", "AutoOrient", &AppOptions::AutoOrient},
        {"FastDecode1", "Fast Decoding of Reduced Images", "FastDecode", &AppOptions::FastDecode},
    };
    for (const auto& m : marks) {
      const QString ini = SettingsFilePath();
      QFile::remove(ini);
      {
        ProfileFile f(ini);
        f.WriteBool(QStringLiteral("Settings"), QStringLiteral("CheckforUpdateonStartup"), false);
        f.WriteBool(QStringLiteral("Settings"), QString::fromLatin1(m.key), true);
      }
      {
        Tfrm_Main w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* mark = w.findChild<QAction*>(QString::fromLatin1(m.name));
        QVERIFY2(mark, m.name);
        QCOMPARE(mark->text(), QString::fromLatin1(m.text));
        QVERIFY(mark->isCheckable());
        QVERIFY(w.findChild<QMenu*>(QStringLiteral("Settings1"))->actions().contains(mark));
        QVERIFY2(mark->isChecked(), m.name);
        QVERIFY2(w.CurrentOptions().*m.option, m.name);
        mark->setChecked(false);
        QVERIFY2(!(w.CurrentOptions().*m.option), m.name);
        w.close();
      }
      QVERIFY2(!ProfileFile(ini).ReadBool(QStringLiteral("Settings"), QString::fromLatin1(m.key), true), m.name);
    }
  }

  // The fast decoding mark sits after auto-rotate and says what it trades.
  void fastDecodeMarkExplainsItself() {
    Tfrm_Main w;
    const QList<QAction*> items = w.findChild<QMenu*>(QStringLiteral("Settings1"))->actions();
    auto* mark = w.findChild<QAction*>(QStringLiteral("FastDecode1"));
    QVERIFY(mark);
    QVERIFY(!mark->isChecked());
    QCOMPARE(items.indexOf(mark), items.indexOf(w.findChild<QAction*>(QStringLiteral("AutoRotatebyEXIFOrientation1"))) + 1);
    QVERIFY2(mark->statusTip().contains(QLatin1String("JPEG")) &&
                 mark->statusTip().contains(QLatin1String("at least half as small")),
             qPrintable(mark->statusTip()));
  }
};

QTEST_MAIN(AutoOrientUiTest)
#include "test_auto_orient_ui.moc"
