// WMF reader: hand-built metafiles with a placeable header rendered at their frame size,
// filled shapes at known places, and malformed files.
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstring>
#include <random>
#include <vector>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/SvgRaster.h"
#include "gui_test_env.h"

namespace {

// Builds a metafile from records of 16-bit words.
class WmfBuilder {
 public:
  void Record(uint16_t function, std::vector<uint16_t> params) {
    const uint32_t words = uint32_t(3 + params.size());
    Put32(records_, words);
    Put16(records_, function);
    for (uint16_t p : params) Put16(records_, p);
    maxRecord_ = std::max(maxRecord_, words);
  }
  static std::vector<uint16_t> Colour(uint8_t r, uint8_t g, uint8_t b) {
    return {uint16_t(r | (g << 8)), b};
  }
  void SolidBrush(uint8_t r, uint8_t g, uint8_t b) {
    auto c = Colour(r, g, b);
    Record(0x02FC, {0 /*BS_SOLID*/, c[0], c[1], 0});
    ++objects_;
  }
  void NullPen() {
    Record(0x02FA, {5 /*PS_NULL*/, 0, 0, 0, 0});
    ++objects_;
  }
  void Object(uint16_t function, std::vector<uint16_t> params) {
    Record(function, std::move(params));
    ++objects_;
  }
  void Select(uint16_t index) { Record(0x012D, {index}); }
  void Rectangle(int16_t l, int16_t t, int16_t r, int16_t b) {
    Record(0x041B, {uint16_t(b), uint16_t(r), uint16_t(t), uint16_t(l)});
  }
  void Ellipse(int16_t l, int16_t t, int16_t r, int16_t b) {
    Record(0x0418, {uint16_t(b), uint16_t(r), uint16_t(t), uint16_t(l)});
  }

  // The file: placeable header (frame and units per inch), standard header, records, EOF.
  QByteArray Build(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t inch) {
    std::vector<uint8_t> body = records_;
    Put32(body, 3);
    Put16(body, 0);  // EOF
    std::vector<uint8_t> out;
    Put32(out, 0x9AC6CDD7u);
    Put16(out, 0);
    Put16(out, uint16_t(left));
    Put16(out, uint16_t(top));
    Put16(out, uint16_t(right));
    Put16(out, uint16_t(bottom));
    Put16(out, inch);
    Put32(out, 0);
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum ^= uint16_t(out[i] | (out[i + 1] << 8));
    Put16(out, sum);
    Put16(out, 1);  // disk metafile
    Put16(out, 9);
    Put16(out, 0x0300);
    Put32(out, uint32_t((18 + body.size()) / 2));
    Put16(out, objects_);
    Put32(out, maxRecord_);
    Put16(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size()));
  }

 private:
  static void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
  }
  static void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, uint16_t(x));
    Put16(v, uint16_t(x >> 16));
  }
  std::vector<uint8_t> records_;
  uint32_t maxRecord_ = 3;
  uint16_t objects_ = 0;
};

bool Decode(const QByteArray& bytes, ImageBuffer* image, ImageParams& params, QString& error) {
  CodecInput in;
  in.data = reinterpret_cast<const uint8_t*>(bytes.constData());
  in.size = size_t(bytes.size());
  return codecs::ReadWmf(in, image, params, error);
}

// (r, g, b) of a pixel.
std::vector<int> Rgb(const ImageBuffer& img, int x, int y) {
  const uint8_t* p = img.Row(y) + x * 3;
  return {p[2], p[1], p[0]};
}

// A 200 x 100 unit frame at 100 units per inch: a blue rectangle over the left half and
// a dark red filled ellipse in the right half. The frame may start away from the origin.
QByteArray ShapesFile(int16_t x0 = 0, int16_t y0 = 0) {
  WmfBuilder b;
  b.Record(0x020B, {uint16_t(y0), uint16_t(x0)});  // SetWindowOrg
  b.Record(0x020C, {100, 200});                    // SetWindowExt(200, 100)
  b.NullPen();
  b.Select(0);
  b.SolidBrush(0, 0, 255);
  b.Select(1);
  b.Rectangle(x0, y0, x0 + 100, y0 + 100);
  b.Record(0x01F0, {1});  // DeleteObject(1)
  b.SolidBrush(200, 30, 30);  // not a named SVG colour
  b.Select(1);
  b.Ellipse(x0 + 110, y0 + 10, x0 + 190, y0 + 90);
  return b.Build(x0, y0, x0 + 200, y0 + 100, 100);
}

class WmfFrame : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(WmfFrame, PlaceableFileRendersAtItsFrameSize) {
  const QByteArray file = ShapesFile(int16_t(GetParam().first), int16_t(GetParam().second));
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(file, nullptr, info, error)) << error.toStdString();
  EXPECT_EQ(info.Width, 200);
  EXPECT_EQ(info.Height, 100);
  EXPECT_EQ(info.DpiX, 100);
  EXPECT_EQ(info.DpiY, 100);

  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(file, &img, p, error)) << error.toStdString();
  ASSERT_EQ(img.Width(), 200);
  ASSERT_EQ(img.Height(), 100);
  EXPECT_EQ(img.Format(), PixelFormat::Rgb24);
  EXPECT_FALSE(img.HasAlpha());
  EXPECT_EQ(Rgb(img, 50, 50), (std::vector<int>{0, 0, 255}));   // rectangle
  EXPECT_EQ(Rgb(img, 150, 50), (std::vector<int>{200, 30, 30}));  // ellipse centre: filled,
  EXPECT_EQ(Rgb(img, 125, 50), (std::vector<int>{200, 30, 30}));  // exact colour; near the rim
  EXPECT_EQ(Rgb(img, 112, 12), (std::vector<int>{255, 255, 255}));  // box corner, outside
  EXPECT_EQ(Rgb(img, 195, 95), (std::vector<int>{255, 255, 255}));  // white background
}

INSTANTIATE_TEST_SUITE_P(Origins, WmfFrame,
                         ::testing::Values(std::pair{0, 0}, std::pair{300, -120}));

// A frame of 30000 x 15000 units at 1440 per inch would be 450 megapixels; it is scaled
// down to the metafile raster limit, keeping the aspect ratio and the physical size; a
// frame of extreme shape is limited per side.
TEST(WmfCodec, HugeFrameIsScaledDown) {
  WmfBuilder b;
  b.NullPen();
  b.Select(0);
  b.Rectangle(0, 0, 30000, 15000);
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(b.Build(0, 0, 30000, 15000, 1440), nullptr, info, error)) << error.toStdString();
  EXPECT_LE(int64_t(info.Width) * info.Height, codecs::MaxMetafilePixels);
  EXPECT_NEAR(double(info.Width) / info.Height, 2.0, 0.01);
  EXPECT_NEAR(double(info.Width) / info.DpiX, 30000.0 / 1440, 0.1);

  WmfBuilder thin;
  thin.NullPen();
  thin.Select(0);
  ASSERT_TRUE(Decode(thin.Build(0, 0, 30000, 2, 100), nullptr, info, error)) << error.toStdString();
  EXPECT_LE(info.Width, codecs::MaxMetafileSide);
  EXPECT_GE(info.Height, 1);
}

// Text needs fonts; a drawing with text renders, with the text in its colour.
TEST(WmfCodec, TextIsDrawn) {
  WmfBuilder b;
  b.Record(0x020B, {0, 0});
  b.Record(0x020C, {100, 400});
  std::vector<uint16_t> font = {uint16_t(-60), 0, 0, 0, 700, 0, 0, 0, 0};  // 60 units, bold
  const char face[32] = "Arial";
  for (int i = 0; i < 32; i += 2) font.push_back(uint16_t(uint8_t(face[i]) | (uint8_t(face[i + 1]) << 8)));
  b.Object(0x02FB, font);  // CreateFontIndirect -> object 0
  b.Select(0);
  b.Record(0x0209, b.Colour(0, 0, 0));  // SetTextColor(black)
  b.Record(0x0102, {1});                  // SetBkMode(TRANSPARENT)
  // TextOut(x 10, y 10, "M&M<\xFC>"): markup characters and a non-ASCII byte must not
  // break the drawing.
  b.Record(0x0521, {6, uint16_t('M' | ('&' << 8)), uint16_t('M' | ('<' << 8)), uint16_t(0xFC | ('>' << 8)), 10, 10});
  const QByteArray file = b.Build(0, 0, 400, 100, 200);
  ImageBuffer img;
  ImageParams p;
  QString error;
  ASSERT_TRUE(Decode(file, &img, p, error)) << error.toStdString();
  ASSERT_EQ(img.Width(), 400);
  int dark = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) dark += img.Row(y)[x * 3 + 1] < 128;
  EXPECT_GT(dark, 200);
}

// An embedded bitmap (StretchDIB) is drawn into its destination rectangle.
TEST(WmfCodec, EmbeddedBitmapIsDrawn) {
  WmfBuilder b;
  b.Record(0x020B, {0, 0});
  b.Record(0x020C, {100, 200});
  // A 2 x 2 24-bit DIB, rows stored bottom-up: a green bottom row; red and blue on top.
  std::vector<uint16_t> rec = {0x0020, 0x00CC,     // SRCCOPY
                               0,                  // DIB_RGB_COLORS
                               2, 2, 0, 0,         // source height, width, y, x
                               100, 100, 0, 0};    // destination height, width, y, x
  const uint8_t dib[] = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,  // header
                         0,  0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0,  0, 0, 0, 0, 0, 0, 0,
                         0, 255, 0, 0, 255, 0, 0, 0,     // bottom row: green, green (B,G,R)
                         0, 0, 255, 255, 0, 0, 0, 0};    // top row: red, blue
  for (size_t i = 0; i < sizeof dib; i += 2) rec.push_back(uint16_t(dib[i] | (dib[i + 1] << 8)));
  b.Record(0x0F43, rec);
  ImageBuffer img;
  ImageParams p;
  QString error;
  ASSERT_TRUE(Decode(b.Build(0, 0, 200, 100, 100), &img, p, error)) << error.toStdString();
  const std::vector<int> left = Rgb(img, 15, 20), right = Rgb(img, 85, 20), bottom = Rgb(img, 50, 80);
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 60);
  EXPECT_GT(right[2], 200);
  EXPECT_LT(right[0], 60);
  EXPECT_GT(bottom[1], 200);
  EXPECT_LT(bottom[0], 60);
  EXPECT_EQ(Rgb(img, 150, 50), (std::vector<int>{255, 255, 255}));
}

TEST(WmfCodec, MalformedFilesFailCleanly) {
  const QByteArray good = ShapesFile();
  QString error;
  QByteArray badRecord = good;
  badRecord[22 + 18] = char(0xFF);  // first record claims a huge size
  QByteArray zeroRecord = good;
  std::memset(zeroRecord.data() + 22 + 18, 0, 4);  // a record of size 0 never advances
  for (const QByteArray& bad : {QByteArray(), QByteArray("\xD7\xCD\xC6\x9A", 4), good.left(30),
                                good.left(good.size() - 4), badRecord, zeroRecord}) {
    ImageBuffer img;
    ImageParams p;
    EXPECT_FALSE(Decode(bad, &img, p, error)) << bad.size();
    EXPECT_TRUE(img.IsEmpty());
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 100; ++round) {
    QByteArray bad = good;
    for (int k = 0; k < 3; ++k) bad[int(rng() % uint32_t(bad.size()))] = char(rng());
    ImageBuffer img;
    ImageParams p;
    Decode(bad, &img, p, error);
  }
}

}  // namespace
