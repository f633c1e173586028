#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <array>
#include <cstdlib>
#include <exiv2/exiv2.hpp>

#include "imagefiles/ImageFileIO.h"
#include "process/AutoOrient.h"
#include "process/Pipeline.h"
#include "services/SettingsFile.h"

namespace {

// The upright picture: 48 x 32 in four 24 x 16 quadrants of distinct colours, so that each
// of the eight flips and turns gives a different picture (and a quarter turn another size).
constexpr int kW = 48, kH = 32;
using Rgb = std::array<uint8_t, 3>;
constexpr Rgb kQuadrant[2][2] = {{{{220, 30, 30}}, {{30, 200, 30}}},    // top: left, right
                                 {{{30, 30, 220}}, {{235, 235, 235}}}};  // bottom

Rgb UprightAt(int x, int y) { return kQuadrant[y >= kH / 2][x >= kW / 2]; }

// Where the stored picture of a file tagged `o` holds the upright pixel (x, y), by the EXIF
// definition of the tag; the stored size is kW x kH, or kH x kW for 5..8.
void StoredPosition(int o, int x, int y, int& sx, int& sy) {
  switch (o) {
    case 2: sx = kW - 1 - x, sy = y; break;
    case 3: sx = kW - 1 - x, sy = kH - 1 - y; break;
    case 4: sx = x, sy = kH - 1 - y; break;
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = kW - 1 - x; break;
    case 7: sx = kH - 1 - y, sy = kW - 1 - x; break;
    case 8: sx = kH - 1 - y, sy = x; break;
    default: sx = x, sy = y; break;
  }
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Exiv2::ExifData ReadExif(const QString& path) {
  auto image = Exiv2::ImageFactory::open(path.toStdString());
  image->readMetadata();
  return image->exifData();
}

long ExifValue(const Exiv2::ExifData& data, const char* key) {
  const auto it = data.findKey(Exiv2::ExifKey(key));
  return it == data.end() ? -1 : it->toLong();
}

// A JPEG whose stored pixels show the upright picture once turned by orientation `o`, the
// tag written by Exiv2 (with the EXIF pixel size of the stored picture); o = 0: no EXIF.
void WriteOrientedJpeg(const QString& path, int o) {
  const bool quarter = o >= 5;
  ImageBuffer stored;
  ASSERT_TRUE(stored.Allocate(quarter ? kH : kW, quarter ? kW : kH, PixelFormat::Rgb24));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int sx = 0, sy = 0;
      StoredPosition(o, x, y, sx, sy);
      const Rgb c = UprightAt(x, y);
      std::copy(c.begin(), c.end(), stored.Row(sy) + 3 * sx);
    }
  ImageParams params;
  params.JpegQuality = 100;
  ASSERT_TRUE(SaveImage(path, stored, params).ok);
  if (o == 0) return;
  auto image = Exiv2::ImageFactory::open(path.toStdString());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = "Test";
  exif["Exif.Image.Orientation"] = uint16_t(o);
  exif["Exif.Photo.PixelXDimension"] = uint32_t(stored.Width());
  exif["Exif.Photo.PixelYDimension"] = uint32_t(stored.Height());
  image->writeMetadata();
}

// The output is the upright picture (JPEG tolerance) with EXIF orientation 1 and the EXIF
// pixel size of the upright picture.
void ExpectUpright(const QString& path) {
  SCOPED_TRACE(path.toStdString());
  ImageBuffer out;
  ImageParams params;
  ASSERT_TRUE(LoadImage(path, out, params).ok);
  ASSERT_EQ(out.Width(), kW);
  ASSERT_EQ(out.Height(), kH);
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      const int x = qx * kW / 2 + kW / 4, y = qy * kH / 2 + kH / 4;
      const Rgb want = UprightAt(x, y);
      const uint8_t* got = out.Row(y) + 3 * x;
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], 40) << "quadrant " << qx << "," << qy << " channel " << c;
    }
  const Exiv2::ExifData exif = ReadExif(path);
  EXPECT_EQ(ExifValue(exif, "Exif.Image.Orientation"), 1);
  EXPECT_EQ(ExifValue(exif, "Exif.Photo.PixelXDimension"), kW);
  EXPECT_EQ(ExifValue(exif, "Exif.Photo.PixelYDimension"), kH);
  // The other entries stay.
  const auto make = exif.findKey(Exiv2::ExifKey("Exif.Image.Make"));
  ASSERT_NE(make, exif.end());
  EXPECT_EQ(make->toString(), "Test");
}

bool RunPipeline(bool autoOrient, const QString& source, const QString& target) {
  TaskSettings settings;
  TaskList tasks;
  tasks.AddTask("convert", settings);
  Pipeline pipeline(settings, tasks);
  pipeline.SetAutoOrient(autoOrient);
  pipeline.Prepare();
  QString error;
  const bool ok = pipeline.ProcessImage({source, target, QFileInfo(target).fileName(), true}, error);
  EXPECT_TRUE(ok) << error.toStdString();
  return ok;
}

int RunCli(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral(PIXMILL_BATCH_EXE), args);
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  return p.exitCode();
}

class AutoOrient : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString in, out;
  void SetUp() override {
    in = tmp.path() + "/in";
    out = tmp.path() + "/out";
    ASSERT_TRUE(QDir().mkpath(in));
    for (int o = 1; o <= 8; ++o) WriteOrientedJpeg(QStringLiteral("%1/o%2.jpg").arg(in).arg(o), o);
  }
  QString Source(int o) const { return QStringLiteral("%1/o%2.jpg").arg(in).arg(o); }
};

}  // namespace

TEST_F(AutoOrient, EveryOrientationComesOutUprightTaggedOne) {
  ASSERT_TRUE(QDir().mkpath(out));
  for (int o = 1; o <= 8; ++o) {
    const QString target = QStringLiteral("%1/o%2.jpg").arg(out).arg(o);
    ASSERT_TRUE(RunPipeline(true, Source(o), target));
    ExpectUpright(target);
  }
}

TEST_F(AutoOrient, OffLeavesTheOutputAsItWasAndUprightImagesAreUntouched) {
  ASSERT_TRUE(QDir().mkpath(out));
  // Off: the stored picture and its tag go through unchanged, as without the option.
  const QString off6 = out + "/off6.jpg", on6 = out + "/on6.jpg";
  ASSERT_TRUE(RunPipeline(false, Source(6), off6));
  ImageBuffer picture;
  ImageParams params;
  ASSERT_TRUE(LoadImage(off6, picture, params).ok);
  EXPECT_EQ(picture.Width(), kH);
  EXPECT_EQ(ExifValue(ReadExif(off6), "Exif.Image.Orientation"), 6);
  ASSERT_TRUE(RunPipeline(true, Source(6), on6));
  EXPECT_NE(ReadAll(off6), ReadAll(on6));
  // An image already upright (tag 1, or no EXIF at all) gives the same bytes either way.
  const QString plain = in + "/plain.jpg";
  WriteOrientedJpeg(plain, 0);
  for (const QString& source : {Source(1), plain}) {
    const QString a = out + "/a.jpg", b = out + "/b.jpg";
    ASSERT_TRUE(RunPipeline(false, source, a));
    ASSERT_TRUE(RunPipeline(true, source, b));
    EXPECT_EQ(ReadAll(a), ReadAll(b)) << source.toStdString();
  }
}

TEST(AutoOrientExif, ResetKeepsTheBlockSizeAndRefusesBrokenBlocks) {
  // Big-endian block: IFD0 with Orientation 8 and the EXIF pointer; EXIF IFD with the
  // pixel size as SHORT and LONG; an embedded thumbnail, which shows the old turn.
  Exiv2::ExifData data;
  data["Exif.Image.Orientation"] = uint16_t(8);
  data["Exif.Photo.PixelXDimension"] = uint16_t(640);
  data["Exif.Photo.PixelYDimension"] = uint32_t(480);
  {
    const QString thumbPath = QDir::temp().filePath("pixmill_auto_orient_thumb.jpg");
    ImageBuffer small;
    ASSERT_TRUE(small.Allocate(16, 12, PixelFormat::Rgb24));
    small.FillBuffer(0x204060);
    ImageParams params;
    ASSERT_TRUE(SaveImage(thumbPath, small, params).ok);
    const QByteArray jpeg = ReadAll(thumbPath);
    QFile::remove(thumbPath);
    Exiv2::ExifThumb(data).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(jpeg.constData()),
                                            long(jpeg.size()));
  }
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, data);
  QByteArray block(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
  const qsizetype size = block.size();
  ASSERT_TRUE(ResetExifOrientation(block, true));
  EXPECT_EQ(block.size(), size);
  Exiv2::ExifData got;
  Exiv2::ExifParser::decode(got, reinterpret_cast<const Exiv2::byte*>(block.constData()),
                            uint32_t(block.size()));
  EXPECT_EQ(ExifValue(got, "Exif.Image.Orientation"), 1);
  EXPECT_EQ(ExifValue(got, "Exif.Photo.PixelXDimension"), 480);
  EXPECT_EQ(ExifValue(got, "Exif.Photo.PixelYDimension"), 640);
  EXPECT_EQ(Exiv2::ExifThumbC(got).copy().size_, 0);

  for (const QByteArray& broken :
       {QByteArray(), QByteArray("MM\0*", 4), QByteArray("II*\0\xff\xff\xff\x7f", 8),
        QByteArray("II*\0\x08\0\0\0\xff\xff", 10)}) {
    QByteArray copy = broken;
    EXPECT_FALSE(ResetExifOrientation(copy, true));
    EXPECT_EQ(copy, broken);
  }
}

TEST(AutoOrientXmp, OrientationBecomesOneInBothForms) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<x tiff:Orientation=\"6\" a=\"b\"/>", "<x tiff:Orientation=\"1\" a=\"b\"/>"},
      {"<x tiff:Orientation = '8'/>", "<x tiff:Orientation = '1'/>"},
      {"<tiff:Orientation>3</tiff:Orientation>", "<tiff:Orientation>1</tiff:Orientation>"},
      {"<tiff:Orientation>\n 2 </tiff:Orientation>", "<tiff:Orientation>\n 1 </tiff:Orientation>"},
      // already upright, not a digit 2..8, a longer number, another property, cut short
      {"<x tiff:Orientation=\"1\"/>", "<x tiff:Orientation=\"1\"/>"},
      {"<x tiff:Orientation=\"9\"/>", "<x tiff:Orientation=\"9\"/>"},
      {"<x tiff:Orientation=\"61\"/>", "<x tiff:Orientation=\"61\"/>"},
      {"<x tiff:OrientationX=\"6\"/>", "<x tiff:OrientationX=\"6\"/>"},
      {"<x tiff:Orientation=\"6", "<x tiff:Orientation=\"6"},
      {"tiff:Orientation", "tiff:Orientation"},
  };
  for (const auto& c : cases) {
    QByteArray xmp(c.in);
    ResetXmpOrientation(xmp);
    EXPECT_EQ(xmp, QByteArray(c.out)) << c.in;
  }
}

TEST_F(AutoOrient, CommandLineOptionAndSettingsFileKey) {
  // --auto-orient with only Rename checked: the images are decoded and turned, not copied.
  const QString byOption = tmp.path() + "/option", bySettings = tmp.path() + "/settings";
  const QString ini = tmp.path() + "/pixmill.ini";
  QFile f(ini);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[Settings]\nAutoOrient=1\n");
  f.close();
  ASSERT_EQ(RunCli({"--auto-orient", "-t", "convert", "-o", byOption, in}), 0);
  ASSERT_EQ(RunCli({"-s", ini, "-t", "rename", "--set", "Rename.Name=r_", "-o", bySettings, in}), 0);
  for (const QString& dir : {byOption, bySettings}) {
    const QStringList files = QDir(dir).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 8) << dir.toStdString();
    for (const QString& name : files) ExpectUpright(dir + "/" + name);
  }
  // --no-auto-orient wins over the file: the copy run copies the sources byte for byte.
  const QString copies = tmp.path() + "/copies";
  ASSERT_EQ(RunCli({"-s", ini, "--no-auto-orient", "-t", "rename", "-o", copies, in}), 0);
  QStringList sources = QDir(in).entryList(QDir::Files, QDir::Name);
  QStringList copied = QDir(copies).entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(copied.size(), sources.size());
  for (qsizetype i = 0; i < copied.size(); ++i)
    EXPECT_EQ(ReadAll(copies + "/" + copied[i]), ReadAll(in + "/" + sources[i]));
}

TEST(AutoOrientSettings, RoundTripAndDefaultOff) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  AppOptions options;
  TaskSettings settings;
  LoadSettings(path, options, settings);
  EXPECT_FALSE(options.AutoOrient);
  for (const bool on : {true, false}) {
    options.AutoOrient = on;
    SaveSettings(path, options, settings);
    AppOptions loaded;
    loaded.AutoOrient = !on;
    LoadSettings(path, loaded, settings);
    EXPECT_EQ(loaded.AutoOrient, on);
  }
}
