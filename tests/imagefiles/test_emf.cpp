// EMF reader: a hand-built enhanced metafile rendered at its frame size on the reference
// device, filled shapes at known places, and malformed files.
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imagefiles/codecs/Codec.h"
#include "gui_test_env.h"

namespace {

class EmfBuilder {
 public:
  void Record(uint32_t type, std::vector<uint32_t> params) {
    Put(body_, type);
    Put(body_, uint32_t(8 + 4 * params.size()));
    for (uint32_t p : params) Put(body_, p);
    ++records_;
  }
  void SolidBrush(uint32_t handle, uint8_t r, uint8_t g, uint8_t b) {
    Record(39, {handle, 0 /*BS_SOLID*/, uint32_t(r | (g << 8) | (b << 16)), 0});
  }
  void Select(uint32_t handle) { Record(37, {handle}); }
  void Rectangle(int32_t l, int32_t t, int32_t r, int32_t b) {
    Record(43, {uint32_t(l), uint32_t(t), uint32_t(r), uint32_t(b)});
  }
  void Ellipse(int32_t l, int32_t t, int32_t r, int32_t b) {
    Record(42, {uint32_t(l), uint32_t(t), uint32_t(r), uint32_t(b)});
  }

  // Reference device 1000 x 1000 pixels on 254 x 254 mm (100 DPI); frame in 0.01 mm. A
  // description (UTF-16, its zero units included) follows the 88-byte header fields.
  QByteArray Build(int32_t wPx, int32_t hPx, const std::u16string& description = {}) {
    std::vector<uint8_t> body = body_;
    Put(body, 14);  // EMR_EOF
    Put(body, 20);
    Put(body, 0);
    Put(body, 0);
    Put(body, 20);
    std::vector<uint8_t> text;
    for (char16_t c : description) text.insert(text.end(), {uint8_t(c), uint8_t(c >> 8)});
    text.resize((text.size() + 3) & ~size_t(3), 0);
    const uint32_t headerSize = uint32_t(88 + text.size());
    std::vector<uint8_t> out;
    const uint32_t total = uint32_t(headerSize + body.size());
    for (uint32_t v : {1u, headerSize, 0u, 0u, uint32_t(wPx - 1), uint32_t(hPx - 1),  // type, size, bounds
                       0u, 0u, uint32_t(wPx * 254 / 10), uint32_t(hPx * 254 / 10),        // frame
                       0x464D4520u, 0x10000u, total, uint32_t(records_ + 2), 3u /*handles*/,
                       uint32_t(description.size()), description.empty() ? 0u : 88u, 0u,
                       1000u, 1000u, 254u, 254u})
      Put(out, v);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), body.begin(), body.end());
    return QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size()));
  }

 private:
  static void Put(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
  }
  std::vector<uint8_t> body_;
  uint32_t records_ = 0;
};

bool Decode(const QByteArray& bytes, ImageBuffer* image, ImageParams& params, QString& error) {
  CodecInput in;
  in.data = reinterpret_cast<const uint8_t*>(bytes.constData());
  in.size = size_t(bytes.size());
  return codecs::ReadEmf(in, image, params, error);
}

std::vector<int> Rgb(const ImageBuffer& img, int x, int y) {
  const uint8_t* p = img.Row(y) + x * 3;
  return {p[2], p[1], p[0]};
}

// 200 x 100 pixels: a blue rectangle on the left half, a red ellipse on the right.
QByteArray ShapesFile() {
  EmfBuilder b;
  b.Select(0x80000008u);  // stock NULL_PEN
  b.SolidBrush(1, 0, 0, 255);
  b.Select(1);
  b.Rectangle(0, 0, 100, 100);
  b.SolidBrush(2, 200, 30, 30);
  b.Select(2);
  b.Ellipse(110, 10, 190, 90);
  return b.Build(200, 100);
}

TEST(EmfCodec, RendersAtTheFrameSize) {
  const QByteArray file = ShapesFile();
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
  EXPECT_EQ(Rgb(img, 50, 50), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(Rgb(img, 150, 50), (std::vector<int>{200, 30, 30}));  // exact colour kept
  EXPECT_EQ(Rgb(img, 125, 50), (std::vector<int>{200, 30, 30}));
  EXPECT_EQ(Rgb(img, 112, 12), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(Rgb(img, 195, 95), (std::vector<int>{255, 255, 255}));
}

// Text with markup characters renders (the converter's SVG must stay well-formed).
TEST(EmfCodec, TextWithMarkupCharactersRenders) {
  EmfBuilder b;
  b.Record(24, {0});  // SetTextColor(black)
  const char16_t text[] = u"R&D <x>";
  const uint32_t n = 7;
  std::vector<uint32_t> r = {0, 0, 0, 0, 1 /*GM_COMPATIBLE*/, 0, 0,  // bounds, mode, scales
                             20, 20, n, 76, 0x100 /*ETO_NO_RECT*/};
  // Without ETO_NO_RECT a rectangle would follow; with it the next field is offDx.
  r.push_back(0);  // offDx, patched below
  // String at offset 8 + 13 * 4 = 60 when the rectangle is absent.
  r[10] = 60;
  std::vector<uint16_t> chars(text, text + n);
  if (chars.size() & 1) chars.push_back(0);
  for (size_t i = 0; i < chars.size(); i += 2) r.push_back(chars[i] | (uint32_t(chars[i + 1]) << 16));
  r[12] = uint32_t(8 + 4 * r.size());
  for (uint32_t i = 0; i < n; ++i) r.push_back(14);  // character advances
  b.Record(84, r);
  ImageBuffer img;
  ImageParams p;
  QString error;
  ASSERT_TRUE(Decode(b.Build(200, 100), &img, p, error)) << error.toStdString();
  ASSERT_EQ(img.Width(), 200);
  int dark = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) dark += img.Row(y)[x * 3 + 1] < 128;
  EXPECT_GT(dark, 20);
}

// A valid file that ends soon after its header's description: the converter's bounds
// check of the description reaches past the end of the file (it must get a zero-padded
// copy). Unterminated and oversized descriptions fail or render, never read past the end.
TEST(EmfCodec, ShortFileWithDescriptionRenders) {
  struct Case {
    const char* name;
    std::u16string description;
    bool renders;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"application and picture names", u"Pixmill Test Application\0A small picture\0\0"s, true},
      {"long description", std::u16string(300, u'x') + u"\0y\0\0"s, true},
      {"first string without a terminator", std::u16string(37, u'z'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmfBuilder b;
    b.Select(0x80000008u);  // stock NULL_PEN
    b.SolidBrush(1, 0, 128, 0);
    b.Select(1);
    b.Rectangle(0, 0, 40, 20);
    const QByteArray file = b.Build(40, 20, c.description);
    ImageBuffer img;
    ImageParams p;
    QString error;
    ASSERT_EQ(Decode(file, &img, p, error), c.renders) << error.toStdString();
    if (!c.renders) continue;
    ASSERT_EQ(img.Width(), 40);
    EXPECT_EQ(Rgb(img, 20, 10), (std::vector<int>{0, 128, 0}));
  }
  // Counts and offsets that put the description outside the file.
  EmfBuilder b;
  b.Rectangle(0, 0, 40, 20);
  const QByteArray good = b.Build(40, 20, u"abc\0d\0\0");
  for (auto [chars, offset] : {std::pair<uint32_t, uint32_t>{0x7FFFFFFFu, 88u}, {6u, 0xFFFFFFF0u},
                               {uint32_t(good.size()), 88u}}) {
    QByteArray bad = good;
    for (int i = 0; i < 4; ++i) {
      bad[60 + i] = char(chars >> (8 * i));
      bad[64 + i] = char(offset >> (8 * i));
    }
    ImageBuffer img;
    ImageParams p;
    QString error;
    Decode(bad, &img, p, error);
  }
}

TEST(EmfCodec, MalformedFilesFailCleanly) {
  const QByteArray good = ShapesFile();
  QString error;
  QByteArray hugeRecord = good;
  hugeRecord[88 + 4 + 3] = char(0x7F);  // first record after the header claims 2 GB
  QByteArray oddRecord = good;
  oddRecord[88 + 4] = char(10);  // size not a multiple of 4
  QByteArray noSignature = good;
  noSignature[40] = 'X';
  for (const QByteArray& bad : {QByteArray(), good.left(60), good.left(good.size() - 20),
                                hugeRecord, oddRecord, noSignature}) {
    ImageBuffer img;
    ImageParams p;
    EXPECT_FALSE(Decode(bad, &img, p, error)) << bad.size();
    EXPECT_TRUE(img.IsEmpty());
  }
  std::mt19937 rng(9);
  for (int round = 0; round < 100; ++round) {
    QByteArray bad = good;
    for (int k = 0; k < 3; ++k) bad[88 + int(rng() % uint32_t(bad.size() - 88))] = char(rng());
    ImageBuffer img;
    ImageParams p;
    Decode(bad, &img, p, error);
  }
}

}  // namespace
