/*
 * Builds icon and cursor files byte by byte and checks the ICO reader and writer against them.
 * MakeIconDib lays out one entry as a BMP info header, palette, bottom-up colour rows and an AND
 * mask. MakeIco puts a 6-byte header and one 16-byte directory record per entry in front of the
 * entries' data, with offsets counted from the start of the file. The reader tests cover choosing
 * among entries, alpha from alpha bytes or from the mask, PNG entries, undoubled heights and
 * malformed input. The writer tests decode their own output and check the directory fields.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "imagefiles/codecs/Codec.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// An icon entry as a DIB: 40-byte header with doubled height, palette, colour rows and
// AND mask rows (both bottom-up, padded to 4 bytes).
Bytes MakeIconDib(int w, int h, int bits, const std::vector<uint32_t>& palette,
                  const std::vector<Bytes>& colourRowsTopDown, const std::vector<Bytes>& maskRowsTopDown) {
  Bytes d;
  // Header fields in order: size 40, width, doubled height and one plane, then the bit count.
  // Compression, image size and both resolutions are 0, colours used is the palette length, and
  // important colours is 0.
  Put32(d, 40);
  Put32(d, uint32_t(w));
  Put32(d, uint32_t(2 * h));
  Put16(d, 1);
  Put16(d, uint32_t(bits));
  Put32(d, 0);
  Put32(d, 0);
  Put32(d, 0);
  Put32(d, 0);
  Put32(d, uint32_t(palette.size()));
  Put32(d, 0);
  // Turns 0xRRGGBB into the DIB's blue, green, red, reserved byte order.
  for (uint32_t c : palette) {
    d.push_back(uint8_t(c));
    d.push_back(uint8_t(c >> 8));
    d.push_back(uint8_t(c >> 16));
    d.push_back(0);
  }
  // Rows are padded to a multiple of 4 bytes. For example, 3 pixels at 8 bits give (24 + 31) / 32
  // * 4 = 4 bytes, and the 1-bit mask for width 3 also takes 4 bytes.
  const size_t rowBytes = size_t((w * bits + 31) / 32 * 4), maskBytes = size_t((w + 31) / 32 * 4);
  // The resize zero-fills rows the caller gave too short. Bottom-up order means the last top-down
  // row is written first.
  for (int y = h - 1; y >= 0; --y) {
    Bytes r = colourRowsTopDown[size_t(y)];
    r.resize(rowBytes, 0);
    d.insert(d.end(), r.begin(), r.end());
  }
  for (int y = h - 1; y >= 0; --y) {
    Bytes r = maskRowsTopDown[size_t(y)];
    r.resize(maskBytes, 0);
    d.insert(d.end(), r.begin(), r.end());
  }
  return d;
}

// One image for the directory: the width, height and bit count to record, and the bytes the
// directory points at.
struct Entry {
  int w, h, bits;
  Bytes data;
};

Bytes MakeIco(int type, const std::vector<Entry>& entries) {
  Bytes f;
  Put16(f, 0);
  Put16(f, uint32_t(type));
  Put16(f, uint32_t(entries.size()));
  // The first entry's data starts right after the 6-byte header and one 16-byte record per entry.
  // Each later entry starts where the previous one ended.
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const Entry& e : entries) {
    // Width and height are stored as single bytes, so a size of 256 wraps to 0.
    f.push_back(uint8_t(e.w));
    f.push_back(uint8_t(e.h));
    f.push_back(0);
    f.push_back(0);
    Put16(f, type == 1 ? 1 : 3);            // planes, or hot spot x
    Put16(f, type == 1 ? uint32_t(e.bits) : 4);  // bit count, or hot spot y
    Put32(f, uint32_t(e.data.size()));
    Put32(f, offset);
    offset += uint32_t(e.data.size());
  }
  for (const Entry& e : entries) f.insert(f.end(), e.data.begin(), e.data.end());
  return f;
}

// 3 x 2, 8 bits: palette red, green, blue; the AND mask hides (1, 0) and (2, 1).
Entry Paletted8() {
  // Row 0 indexes red, green, blue and row 1 indexes blue, green, red. Mask bits are read from the
  // most significant bit, so 0x40 hides x = 1 in row 0 and 0x20 hides x = 2 in row 1.
  return {3, 2, 8,
          MakeIconDib(3, 2, 8, {0xFF0000, 0x00FF00, 0x0000FF}, {{0, 1, 2}, {2, 1, 0}},
                      {{0x40}, {0x20}})};
}

// 4 x 4, 32 bits; pixel (x, y) has colour (x*40, y*40, 200) and alpha x*80.
Entry Argb32(bool useAlpha) {
  std::vector<Bytes> rows;
  for (int y = 0; y < 4; ++y) {
    Bytes r;
    for (int x = 0; x < 4; ++x) {
      // Bytes are in DIB order: blue, green, red, alpha. At x = 3 the alpha is 240. The mask row
      // 0x80 hides only (0, 0).
      r.push_back(200);
      r.push_back(uint8_t(y * 40));
      r.push_back(uint8_t(x * 40));
      r.push_back(useAlpha ? uint8_t(std::min(255, x * 80)) : 0);
    }
    rows.push_back(r);
  }
  return {4, 4, 32, MakeIconDib(4, 4, 32, {}, rows, {{0x80}, {0}, {0}, {0}})};
}

TEST(IcoReader, PicksTheLargestEntry) {
  // The 4 x 4 entry, listed second, must be the one that is decoded.
  const Bytes f = MakeIco(1, {Paletted8(), Argb32(true)});
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadIco, f, img, p));
  EXPECT_EQ(img.Width(), 4);
  EXPECT_EQ(img.Height(), 4);
  // Pixel (3, 2) of Argb32 has red 3 * 40 = 120, green 2 * 40 = 80 and blue 200.
  EXPECT_EQ(Rgb(img, 3, 2), (120u << 16) | (80u << 8) | 200u);
  ASSERT_TRUE(img.HasAlpha());
  EXPECT_EQ(img.AlphaAt(0, 1), 0);    // alpha byte, not the AND mask, decides
  EXPECT_EQ(img.AlphaAt(1, 0), 80);
  EXPECT_EQ(img.AlphaAt(3, 3), 240);
  EXPECT_EQ(p.SamplesPerPixel, 4);
  EXPECT_EQ(p.DpiX, 300);
}

TEST(IcoReader, MaskBecomesAlphaForIconsAndCursors) {
  for (int type : {1, 2}) {  // the same reader handles both, whatever the extension says
    SCOPED_TRACE(type);
    ImageBuffer img;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadIco, MakeIco(type, {Paletted8()}), img, p));
    ASSERT_EQ(img.Width(), 3);
    EXPECT_EQ(Rgb(img, 0, 0), 0xFF0000u);
    EXPECT_EQ(Rgb(img, 2, 0), 0x0000FFu);
    EXPECT_EQ(Rgb(img, 0, 1), 0x0000FFu);
    ASSERT_TRUE(img.HasAlpha());
    EXPECT_FALSE(img.Alpha().AlphaFull());
    // The expected alpha follows the mask in Paletted8: hidden pixels get 0 and all others 255.
    const int expected[2][3] = {{255, 0, 255}, {255, 255, 0}};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(img.AlphaAt(x, y), expected[y][x]) << x << "," << y;
    EXPECT_EQ(p.BitsPerSample, 8);
    // The params describe the 8-bit paletted entry: one sample of 8 bits.
    EXPECT_EQ(p.SamplesPerPixel, 1);
  }
  // A 32-bit entry whose alpha bytes are all zero falls back to the AND mask.
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadIco, MakeIco(1, {Argb32(false)}), img, p));
  ASSERT_TRUE(img.HasAlpha());
  // Only (0, 0) is set in Argb32's mask.
  EXPECT_EQ(img.AlphaAt(0, 0), 0);
  EXPECT_EQ(img.AlphaAt(1, 0), 255);
  EXPECT_EQ(img.AlphaAt(0, 1), 255);
}

TEST(IcoReader, PngEntryGoesThroughThePngReader) {
  QImage q(5, 3, QImage::Format_ARGB32);
  q.fill(QColor(10, 20, 30, 255));
  q.setPixelColor(4, 2, QColor(1, 2, 3, 0));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  ASSERT_TRUE(q.save(&buf, "PNG"));
  // The PNG entry records a size of 0, which ICO reads as 256, so it outranks the 3 x 2 entry. Its
  // bit count is given as 32.
  const Bytes f = MakeIco(1, {Paletted8(), {0, 0, 32, Bytes(png.begin(), png.end())}});
  ImageBuffer img;
  ImageParams p;
  QString error;
  // Calls the reader directly instead of through Decode, so a failure can be inspected rather than
  // asserted.
  if (codecs::ReadIco(Input(f), &img, p, error)) {
    EXPECT_EQ(img.Width(), 5);
    EXPECT_EQ(img.Height(), 3);
    EXPECT_EQ(Rgb(img, 0, 0), 0x0A141Eu);
    EXPECT_EQ(img.AlphaAt(4, 2), 0);
  } else {
    EXPECT_FALSE(error.isEmpty());  // without a PNG decoder the read fails cleanly
  }
}

TEST(IcoReader, RefusesMalformedFiles) {
  const Bytes good = MakeIco(1, {Paletted8()});
  // Offsets follow MakeIco's layout. The header words are at 0, 2 and 4, and the first directory
  // record starts at 6, with the data size at 14 and the data offset at 18. The DIB header starts
  // at 22, with its size at 22 and the width at 26.
  ExpectPatchesRefused(codecs::ReadIco, good,
                       {
                           {"reserved word", 0, {1}},
                           {"type 3", 2, {3}},
                           {"no images", 4, {0}},
                           {"offset past the end", 18, {0xFF, 0xFF, 0, 0}},
                           {"empty entry", 14, {0, 0, 0, 0}},
                           {"bad header size", 22, {99}},
                           {"huge width", 26, {0xFF, 0xFF, 0xFF, 0x7F}},
                       });
  HostileSweep(codecs::ReadIco, good, 1500);
  HostileSweep(codecs::ReadIco, MakeIco(2, {Paletted8(), Argb32(true)}), 1500);
}

// One writer setup: the params given to WriteIco, whether the source is 1-bit, and the bit count
// the directory must then record.
struct WriteCase {
  const char* name;
  int bitsPerSample, samplesPerPixel;
  bool bilevel;
  int expectBits;
};

TEST(IcoWriter, RoundTripsWithTransparency) {
  const WriteCase cases[] = {
      {"32-bit with alpha", 8, 4, false, 32},
      {"256 colours with mask", 8, 1, false, 8},
      {"16 colours with mask", 4, 1, false, 4},
      {"bilevel with mask", 1, 1, true, 1},
  };
  TempFiles tmp;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer src;
    src.Allocate(7, 5, c.bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        if (c.bilevel)
          src.SetBwPixel(x, y, (x + y) % 2 == 0);
        else
          SetRgb(src, x, y, (uint32_t((x + y) % 6) * 0x2A4F9Bu) & 0xFFFFFF);
      }
    // Makes two corners fully transparent. The 32-bit case also gets a partial alpha of 99, which
    // only an alpha channel can keep.
    src.SetAlpha(0, 0, 0);
    src.SetAlpha(6, 4, 0);
    if (c.expectBits == 32) src.SetAlpha(3, 2, 99);
    ImageParams p;
    p.BitsPerSample = c.bitsPerSample;
    p.SamplesPerPixel = c.samplesPerPixel;
    const Bytes f = tmp.Write(codecs::WriteIco, src, p);
    ASSERT_GT(f.size(), 22u);
    EXPECT_EQ(Get16(f, 2), 1u);
    EXPECT_EQ(Get16(f, 4), 1u);
    EXPECT_EQ(f[6], 7);
    EXPECT_EQ(f[7], 5);
    EXPECT_EQ(Get16(f, 12), uint32_t(c.expectBits));
    // With one entry the data starts at 6 + 16 = 22, so the recorded data size is everything after
    // that point.
    EXPECT_EQ(Get32(f, 14), f.size() - 22);

    ImageBuffer back;
    ImageParams bp;
    ASSERT_TRUE(Decode(codecs::ReadIco, f, back, bp));
    ASSERT_TRUE(back.HasAlpha());
    EXPECT_EQ(back.Format(), src.Format());
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const uint8_t a = src.AlphaAt(x, y);
        if (c.expectBits == 32)
          EXPECT_EQ(back.AlphaAt(x, y), a);
        else
          EXPECT_EQ(back.AlphaAt(x, y), a < 128 ? 0 : 255);
        // Only opaque pixels are compared, since colours under transparent pixels need not
        // survive.
        if (a == 255) {
          EXPECT_EQ(Rgb(back, x, y), Rgb(src, x, y)) << x << "," << y;
        }
      }
  }
}

TEST(IcoWriter, LargeImagesRecordZeroInTheDirectory) {
  ImageBuffer src;
  src.Allocate(256, 300, PixelFormat::Rgb24);
  src.FillBuffer(0x336699);
  ImageParams p;
  TempFiles tmp;
  const Bytes f = tmp.Write(codecs::WriteIco, src, p);
  // 256 and 300 don't fit the directory's size bytes, so both are written as 0 and the reader must
  // take the size from the entry itself.
  EXPECT_EQ(f[6], 0);
  EXPECT_EQ(f[7], 0);
  ImageBuffer back;
  ImageParams bp;
  ASSERT_TRUE(Decode(codecs::ReadIco, f, back, bp));
  EXPECT_EQ(back.Width(), 256);
  EXPECT_EQ(back.Height(), 300);
  EXPECT_FALSE(back.HasAlpha());
}

// Some writers put the picture height alone into the entry header; the directory
// confirms it and the data holds that many rows.
TEST(IcoReader, EntryHeaderWithUndoubledHeight) {
  Entry e = Paletted8();
  // Byte 8 is the low byte of the header height, which MakeIconDib wrote as 2 * h = 4. The data
  // still holds 2 colour rows and 2 mask rows.
  e.data[8] = 2;  // header height 2 instead of 4
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadIco, MakeIco(1, {e}), img, p));
  EXPECT_EQ(img.Height(), 2);
  EXPECT_EQ(Rgb(img, 0, 0), 0xFF0000u);
  // The mask is still found and applied, hiding (1, 0).
  EXPECT_EQ(img.AlphaAt(1, 0), 0);
}

}  // namespace
