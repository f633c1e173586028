// The desktop side of auto-orientation: the processed preview turns an image upright by its
// EXIF orientation only when asked, and the Settings menu mark is read from and written to
// [Settings] AutoOrient of the settings file.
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

  void settingsMenuMarkIsStored() {
    const QString ini = SettingsFilePath();
    {
      ProfileFile f(ini);
      f.WriteBool(QStringLiteral("Settings"), QStringLiteral("CheckforUpdateonStartup"), false);
      f.WriteBool(QStringLiteral("Settings"), QStringLiteral("AutoOrient"), true);
    }
    {
      Tfrm_Main w;
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      auto* mark = w.findChild<QAction*>(QStringLiteral("AutoRotatebyEXIFOrientation1"));
      QVERIFY(mark);
      QCOMPARE(mark->text(), QStringLiteral("Auto-Rotate by EXIF Orientation"));
      QVERIFY(mark->isCheckable());
      QVERIFY(w.findChild<QMenu*>(QStringLiteral("Settings1"))->actions().contains(mark));
      QVERIFY(mark->isChecked());
      mark->setChecked(false);
      QVERIFY(!w.CurrentOptions().AutoOrient);
      w.close();
    }
    QVERIFY(!ProfileFile(ini).ReadBool(QStringLiteral("Settings"), QStringLiteral("AutoOrient"), true));
  }
};

QTEST_MAIN(AutoOrientUiTest)
#include "test_auto_orient_ui.moc"
