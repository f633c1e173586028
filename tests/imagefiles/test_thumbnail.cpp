// Thumbnail decoding: upright by every EXIF orientation, the embedded EXIF thumbnail only
// when allowed and large enough, JPEG scaled while decoding, other formats through the
// readers, and broken files failing with a reason.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "codec_test_util.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Thumbnail.h"

namespace {

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

ImageBuffer MakeImage(int w, int h, const std::function<Rgb(int, int)>& fn) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = fn(x, y);
      uint8_t* p = img.Row(y) + 3 * x;
      // Rgb24 stores blue, green, red per pixel; At reads them back in the same order.
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r);
    }
  return img;
}

// Red top left, green top right, blue bottom left, white bottom right.
ImageBuffer Quadrants(int w, int h) {
  return MakeImage(w, h, [w, h](int x, int y) {
    const bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
  });
}

Rgb At(const ImageBuffer& img, int x, int y) {
  const uint8_t* p = img.Row(y) + 3 * x;
  return {p[2], p[1], p[0]};
}

// JPEG loss and scaling blur colours, so each channel may differ by up to 47.
bool Near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48;
}

QByteArray EncodeJpeg(const QString& dir, const ImageBuffer& img) {
  const QString path = dir + "/encode.jpg";
  ImageParams params;
  if (!SaveImage(path, img, params)) return {};
  return testutil::ReadFile(path);
}

void Put16(QByteArray& b, int v) { b.append(char(v & 0xFF)).append(char(v >> 8)); }
void Put32(QByteArray& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
}
void Entry(QByteArray& b, int tag, int type, uint32_t value) {
  Put16(b, tag), Put16(b, type), Put32(b, 1);
  // A SHORT (type 3) sits in the first two bytes of the four-byte value field, padded with zeros;
  // other types fill all four.
  if (type == 3) Put16(b, int(value)), Put16(b, 0);
  else Put32(b, value);
}

// A little-endian EXIF block: IFD0 with the orientation (0: none), and when `thumb` is
// given, IFD1 pointing at it.
QByteArray ExifBlock(int orientation, const QByteArray& thumb) {
  QByteArray b("II*\0", 4);
  Put32(b, 8);
  const int entries = orientation ? 1 : 0;
  // Offsets count from the "II*\0" header. IFD0 at 8 takes 2 count bytes, 12 per entry and a
  // 4-byte next pointer, so IFD1 starts at 14, or at 26 with an orientation.
  const uint32_t ifd1 = 8 + 2 + 12 * entries + 4;
  Put16(b, entries);
  if (orientation) Entry(b, 0x0112, 3, uint32_t(orientation));
  Put32(b, thumb.isEmpty() ? 0 : ifd1);
  if (!thumb.isEmpty()) {
    Put16(b, 2);
    // Tags 0x0201 and 0x0202 give the thumbnail's offset and length; it follows IFD1's two entries
    // and zero next pointer, at 26 + 30 = 56 when an orientation is present.
    Entry(b, 0x0201, 4, ifd1 + 2 + 24 + 4);
    Entry(b, 0x0202, 4, uint32_t(thumb.size()));
    Put32(b, 0);
    b.append(thumb);
  }
  return b;
}

// The JPEG with an APP1 EXIF segment inserted right after its SOI marker.
QByteArray WithExif(const QByteArray& jpeg, const QByteArray& block) {
  const QByteArray payload = QByteArray("Exif\0\0", 6) + block;
  QByteArray seg("\xFF\xE1", 2);
  // The big-endian APP1 length counts its own two bytes and the payload, not the marker; inserting
  // after the two SOI bytes makes it the first segment.
  const int len = int(payload.size()) + 2;
  seg.append(char(len >> 8)).append(char(len & 0xFF)).append(payload);
  return jpeg.left(2) + seg + jpeg.mid(2);
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString File(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(testutil::WriteFile(path, bytes));
    return path;
  }
  QTemporaryDir dir;
};

// The colour a thumbnail must show at its top-left and top-right, named by the corner of
// the stored picture it comes from, for every orientation value.
TEST_F(ThumbnailTest, EveryExifOrientationComesOutUpright) {
  // Orientation 6, for example, turns the stored 64 x 32 picture a quarter clockwise into 32 x 64,
  // whose top-left comes from the stored bottom-left (blue) and top-right from the stored top-left
  // (red). Orientation 0 writes no tag and acts as 1.
  enum Corner { TL, TR, BL, BR };
  const Rgb stored[4] = {kRed, kGreen, kBlue, kWhite};
  struct Case {
    int orientation;
    bool turned;  // width and height swap
    Corner topLeft, topRight;
  } cases[] = {
      {0, false, TL, TR}, {1, false, TL, TR}, {2, false, TR, TL}, {3, false, BR, BL},
      {4, false, BL, BR}, {5, true, TL, BL},  {6, true, BL, TL},  {7, true, BR, TR},
      {8, true, TR, BR},
  };
  const QByteArray jpeg = EncodeJpeg(dir.path(), Quadrants(64, 32));
  ASSERT_FALSE(jpeg.isEmpty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const QString path = File(QString("o%1.jpg").arg(c.orientation),
                              WithExif(jpeg, ExifBlock(c.orientation, {})));
    ImageBuffer out;
    QString error;
    ThumbnailSource src;
    // The 100 box is larger than the picture, so nothing is scaled; src gives the stored 64 x 32
    // whatever the turn.
    ASSERT_TRUE(LoadThumbnail(path, 100, true, out, error, &src)) << error.toStdString();
    EXPECT_EQ(out.Width(), c.turned ? 32 : 64);
    EXPECT_EQ(out.Height(), c.turned ? 64 : 32);
    EXPECT_EQ(src.width, 64);
    EXPECT_EQ(src.height, 32);
    // Six pixels in keeps the samples clear of the picture edges.
    const int inset = 6;
    EXPECT_TRUE(Near(At(out, inset, inset), stored[c.topLeft]));
    EXPECT_TRUE(Near(At(out, out.Width() - 1 - inset, inset), stored[c.topRight]));
  }
}

TEST_F(ThumbnailTest, ExifThumbnailOnlyWhenAllowedAndLargeEnough) {
  // The 400 x 300 main picture fits the 100 box as 100 x 75. The 160 x 120 EXIF thumbnail is used
  // when allowed; the 80 x 60 one, below the box, is not. Orientation 6 turns either to 75 x 100,
  // src.width stays the main picture's 400, and the centre colour, blue or red, shows which source
  // was used.
  const QByteArray main = EncodeJpeg(dir.path(), MakeImage(400, 300, [](int, int) { return kRed; }));
  const QByteArray big = EncodeJpeg(dir.path(), MakeImage(160, 120, [](int, int) { return kBlue; }));
  const QByteArray small = EncodeJpeg(dir.path(), MakeImage(80, 60, [](int, int) { return kBlue; }));
  struct Case {
    const char* name;
    const QByteArray* thumb;
    int orientation;
    bool allowed;
    bool used;
    int width, height;
  } cases[] = {
      {"allowed", &big, 1, true, true, 100, 75},
      {"not allowed", &big, 1, false, false, 100, 75},
      {"too small", &small, 1, true, false, 100, 75},
      {"turned with the picture", &big, 6, true, true, 75, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = File("exif.jpg", WithExif(main, ExifBlock(c.orientation, *c.thumb)));
    ImageBuffer out;
    QString error;
    ThumbnailSource src;
    ASSERT_TRUE(LoadThumbnail(path, 100, c.allowed, out, error, &src)) << error.toStdString();
    EXPECT_EQ(src.fromExifThumbnail, c.used);
    EXPECT_EQ(out.Width(), c.width);
    EXPECT_EQ(out.Height(), c.height);
    EXPECT_TRUE(Near(At(out, out.Width() / 2, out.Height() / 2), c.used ? kBlue : kRed));
    EXPECT_EQ(src.width, 400);
  }
}

TEST_F(ThumbnailTest, LargeJpegAndOtherFormatsFitTheBox) {
  // In a 128 box 2000 x 1000 becomes 128 x 64, with quadrant borders at x 64 and y 32, so the
  // samples at x 10 and 117, y 10 and 53 lie well inside each quadrant. The JPEG and the PNG must
  // give the same result though they are decoded by different paths.
  const ImageBuffer picture = Quadrants(2000, 1000);
  const QString jpg = File("large.jpg", EncodeJpeg(dir.path(), picture));
  const QString png = dir.filePath("large.png");
  ImageParams params;
  ASSERT_TRUE(SaveImage(png, picture, params));
  for (const QString& path : {jpg, png}) {
    SCOPED_TRACE(path.toStdString());
    ImageBuffer out;
    QString error;
    ASSERT_TRUE(LoadThumbnail(path, 128, false, out, error)) << error.toStdString();
    EXPECT_EQ(out.Width(), 128);
    EXPECT_EQ(out.Height(), 64);
    EXPECT_TRUE(Near(At(out, 10, 10), kRed));
    EXPECT_TRUE(Near(At(out, 117, 10), kGreen));
    EXPECT_TRUE(Near(At(out, 10, 53), kBlue));
    EXPECT_TRUE(Near(At(out, 117, 53), kWhite));
  }
}

TEST_F(ThumbnailTest, BrokenFilesFailWithAReason) {
  const QByteArray jpeg = EncodeJpeg(dir.path(), Quadrants(300, 200));
  QByteArray noise(5000, '\0');
  // Deterministic filler; the .jpg variant starts with SOI and a marker byte so it begins like a
  // JPEG.
  for (int i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) >> 3);
  // A header claiming an enormous picture: refused before anything is allocated.
  QByteArray huge = jpeg;
  // After the SOF0 marker come a 2-byte length and a 1-byte precision, so the height lies at
  // offsets 5-6 and the width at 7-8; both become 65535.
  const int sof = int(huge.indexOf("\xFF\xC0"));
  ASSERT_GT(sof, 0);
  huge[sof + 5] = char(0xFF), huge[sof + 6] = char(0xFF);
  huge[sof + 7] = char(0xFF), huge[sof + 8] = char(0xFF);
  // bad-exif.jpg holds a TIFF header whose IFD0 offset points far past its 8-byte block.
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"empty.jpg", QByteArray()},
      {"truncated.jpg", jpeg.left(jpeg.size() / 2)},
      {"header-only.jpg", jpeg.left(200)},
      {"noise.jpg", QByteArray("\xFF\xD8\xFF", 3) + noise},
      {"noise.png", noise},
      {"huge.jpg", huge},
      {"bad-exif.jpg", WithExif(jpeg, QByteArray("II*\0\xFF\xFF\xFF\x7F", 8))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer out;
    QString error;
    const bool ok = LoadThumbnail(File(c.name, c.bytes), 100, true, out, error);
    if (QByteArray(c.name) == "bad-exif.jpg") {
      // An unreadable EXIF block is ignored: the picture itself is fine.
      EXPECT_TRUE(ok) << error.toStdString();
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(out.IsEmpty());
  }
  ImageBuffer out;
  QString error;
  EXPECT_FALSE(LoadThumbnail(dir.filePath("missing.jpg"), 100, true, out, error));
  // A missing file fails at opening, with its own message.
  EXPECT_TRUE(error.startsWith("Cannot open file")) << error.toStdString();
}

// The longer side is scaled to the box, the aspect kept and nothing enlarged: 6000 x 4000 gives
// 100 x 66.7, taken as 67; 10000 x 10 gives 0.1, kept at 1; 50 x 40 stays as it is.
TEST(ThumbnailSize, FitsTheBoxWithoutGrowing) {
  const struct {
    int w, h, box, ew, eh;
  } cases[] = {
      {6000, 4000, 100, 100, 67}, {4000, 6000, 100, 67, 100}, {50, 40, 100, 50, 40},
      {10000, 10, 100, 100, 1},   {100, 100, 100, 100, 100},  {101, 1, 100, 100, 1},
  };
  for (const auto& c : cases) {
    int w = 0, h = 0;
    FitThumbnailSize(c.w, c.h, c.box, w, h);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h;
  }
}

}  // namespace
