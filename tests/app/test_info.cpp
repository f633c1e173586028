// `pixmill-batch --info`: one line of information per file, as text or JSON.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "app/batch/InfoCommand.h"
#include "imagefiles/ImageFileIO.h"

namespace {

// A TIFF-structured EXIF block whose IFD0 points to a GPS directory with one entry.
QByteArray ExifWithGps() {
  // An 8-byte little-endian TIFF header; IFD0 begins right after it, at offset 8.
  QByteArray b("II*\0\x08\0\0\0", 8);
  auto le16 = [&](int v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
  };
  le16(1);                               // IFD0: one entry
  // Type 4 is a 32-bit count, and the value 26 is where the GPS directory starts: IFD0 takes 2 +
  // 12 + 4 = 18 bytes from offset 8, so 8 + 18 = 26.
  le16(0x8825), le16(4), le32(1), le32(26);  // GPS IFD pointer
  le32(0);                               // no next IFD
  le16(1);                               // GPS IFD: one entry
  // An ASCII entry of two bytes fits in the 4-byte value field, so 'N' and its terminating zero
  // are stored inline.
  le16(0x0001), le16(2), le32(2), le32('N');
  le32(0);
  return b;
}

// A minimal profile header that passes the writer's sanity check.
QByteArray FakeIcc() {
  // The size field in bytes 0..3 is big-endian and holds 132, the array's length; offset 36 holds
  // the profile signature.
  QByteArray p(132, '\0');
  p[2] = char(0x00), p[3] = char(132);
  p.replace(36, 4, "acsp");
  return p;
}

QString WriteJpeg(const QString& path, bool withMetadata) {
  ImageBuffer img;
  img.Allocate(64, 48, PixelFormat::Rgb24);
  img.FillBuffer(0x804020);
  ImageParams params;
  // Different horizontal and vertical resolutions show that both are reported separately, as
  // "72x96 dpi".
  params.DpiX = 72;
  params.DpiY = 96;
  if (withMetadata) {
    params.Exif = ExifWithGps();
    params.Xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    params.IccProfile = FakeIcc();
    // Marker 0xFE is a JPEG comment segment, which is reported as "comments" in the metadata list.
    params.JpegMarkers.push_back({0xFE, "a comment"});
  }
  const FileResult saved = SaveImage(path, img, params);
  EXPECT_TRUE(saved) << saved.error.toStdString();
  // The path is returned even when saving failed; the EXPECT above records that failure.
  return path;
}

struct Result {
  int status;
  QStringList lines;
};

// Calls RunInfo directly with string-backed streams. It returns the status and the non-empty
// stdout lines, and discards what went to err.
Result Info(const QStringList& files, bool json) {
  QString outText, errText;
  QTextStream out(&outText), err(&errText);
  const int status = RunInfo(files, json, out, err);
  return {status, outText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)};
}

}  // namespace

TEST(InfoCommand, TextAndJsonLines) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString rich = WriteJpeg(dir.filePath("rich.jpg"), true);
  const QString plain = WriteJpeg(dir.filePath("plain.jpg"), false);

  const Result text = Info({rich, plain}, false);
  EXPECT_EQ(text.status, 0);
  ASSERT_EQ(text.lines.size(), 2);
  // Metadata is listed in a fixed order; GPS is found through the pointer inside the EXIF block.
  EXPECT_EQ(text.lines[0], rich + QStringLiteral(": JPEG Bitmap, 64x48, 72x96 dpi, 8 bits x 3 samples, "
                                                 "metadata: EXIF, GPS, XMP, ICC, comments"));
  EXPECT_EQ(text.lines[1], plain + QStringLiteral(": JPEG Bitmap, 64x48, 72x96 dpi, 8 bits x 3 samples, "
                                                  "metadata: none"));

  const Result json = Info({rich}, true);
  EXPECT_EQ(json.status, 0);
  ASSERT_EQ(json.lines.size(), 1);
  const QJsonObject o = QJsonDocument::fromJson(json.lines[0].toUtf8()).object();
  EXPECT_EQ(o.value("path").toString(), rich);
  EXPECT_EQ(o.value("format").toString(), QStringLiteral("JPEG Bitmap"));
  EXPECT_EQ(o.value("width").toInt(), 64);
  EXPECT_EQ(o.value("height").toInt(), 48);
  EXPECT_EQ(o.value("dpiX").toInt(), 72);
  EXPECT_EQ(o.value("dpiY").toInt(), 96);
  EXPECT_EQ(o.value("bitsPerSample").toInt(), 8);
  EXPECT_EQ(o.value("samplesPerPixel").toInt(), 3);
  EXPECT_EQ(o.value("metadata").toArray().toVariantList(),
            (QVariantList{"EXIF", "GPS", "XMP", "ICC", "comments"}));
}

// Unreadable inputs still each produce a line, in argument order, and any one of them makes the
// status 1.
TEST(InfoCommand, UnreadableFilesGiveALineAndStatusOne) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString good = WriteJpeg(dir.filePath("good.jpg"), false);
  const QString text = dir.filePath("notes.jpg");
  QFile f(text);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not an image");
  f.close();
  const QString missing = dir.filePath("missing.png");

  const Result r = Info({good, text, missing}, false);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 3);
  EXPECT_TRUE(r.lines[0].contains("JPEG Bitmap"));
  EXPECT_TRUE(r.lines[1].startsWith(text + ": no recognised image format"));
  // A missing file gets the same message as a file that is not an image.
  EXPECT_TRUE(r.lines[2].startsWith(missing + ": no recognised image format"));

  const Result j = Info({text}, true);
  EXPECT_EQ(j.status, 1);
  ASSERT_EQ(j.lines.size(), 1);
  const QJsonObject o = QJsonDocument::fromJson(j.lines[0].toUtf8()).object();
  // The format is JSON null, not an empty string, when the file cannot be read.
  EXPECT_TRUE(o.value("format").isNull());
  EXPECT_FALSE(o.value("error").toString().isEmpty());
}

TEST(InfoCommand, ThroughTheExecutable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString good = WriteJpeg(dir.filePath("good.jpg"), false);
  QProcess p;
  // none.gif does not exist, so the executable must exit with 1 while still reporting the good
  // file first.
  p.start(QStringLiteral(PIXMILL_BATCH_EXE), {"--info", "--json", good, dir.filePath("none.gif")});
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 1);
  const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
  // Splitting on newlines leaves a trailing empty piece, so this checks for at least two lines
  // rather than exactly two.
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value("width").toInt(), 64);
  EXPECT_TRUE(QJsonDocument::fromJson(lines[1]).object().value("format").isNull());
}
