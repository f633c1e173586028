/*
 * Checks the WBMP codec by decoding hand-built byte files, refusing malformed ones and writing
 * pictures that are read back. Each test runs a codecs reader or writer through the shared test
 * helpers and compares the result pixel by pixel with what the bytes imply.
 */
#include <gtest/gtest.h>

#include "imagefiles/codecs/Codec.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// 10 x 2: width and height as multi-byte integers, rows padded to whole bytes.
const Bytes kSmall = {0x00, 0x00, 0x0A, 0x02, 0xA5, 0x40, 0xFF, 0xC0};

TEST(WbmpReader, DecodesBilevelRows) {
  ImageBuffer img;
  ImageParams p;
  // Bits are taken from the top of each byte down: 0xA5 = 10100101 and 0x40 = 01000000, so row 0
  // reads 1010010101. The next 0xFF and 0xC0 give ten set bits, and the unused low bits are
  // ignored.
  ASSERT_TRUE(Decode(codecs::ReadWbmp, kSmall, img, p));
  ASSERT_EQ(img.Format(), PixelFormat::Bw1);
  EXPECT_EQ(img.Width(), 10);
  EXPECT_EQ(img.Height(), 2);
  const char* expected[2] = {"1010010101", "1111111111"};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 10; ++x) EXPECT_EQ(img.BwPixel(x, y), expected[y][x] == '1') << x << "," << y;
  EXPECT_EQ(p.BitsPerSample, 1);
  EXPECT_EQ(p.SamplesPerPixel, 1);

  // Multi-byte width (200 = 0x81 0x48) and an extension header are understood.
  Bytes wide = {0x00, 0x80, 0x85, 0x01, 0x81, 0x48, 0x01};
  // The height byte 0x01 means one row, and 200 / 8 = 25 bytes of 0xFF fill it, so pixel 199 is
  // set.
  wide.resize(wide.size() + 25, 0xFF);
  ASSERT_TRUE(Decode(codecs::ReadWbmp, wide, img, p));
  EXPECT_EQ(img.Width(), 200);
  EXPECT_TRUE(img.BwPixel(199, 0));
}

TEST(WbmpReader, RefusesMalformedFiles) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"type 1", {0x01, 0x00, 0x01, 0x01, 0x00}},
      {"zero width", {0x00, 0x00, 0x00, 0x01}},
      {"endless integer", {0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01}},
      {"too large", {0x00, 0x00, 0x87, 0xFF, 0x7F, 0x87, 0xFF, 0x7F}},
      {"rows cut short", {0x00, 0x00, 0x10, 0x04, 0xFF, 0xFF, 0xFF}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(codecs::ReadWbmp, c.file);
  }
  // kSmall, already known to decode, is the starting point for these changes.
  HostileSweep(codecs::ReadWbmp, kSmall, 2000);
}

TEST(WbmpWriter, RoundTripsBilevelAndThresholdsColour) {
  TempFiles tmp;
  ImageBuffer bw;
  bw.Allocate(13, 3, PixelFormat::Bw1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 13; ++x) bw.SetBwPixel(x, y, (x * 7 + y) % 3 == 0);
  ImageParams p;
  const Bytes f = tmp.Write(codecs::WriteWbmp, bw, p);
  // 13 pixels round up to 2 bytes per row, times 3 rows, plus one byte each for type, fixed
  // header, width and height.
  EXPECT_EQ(f.size(), 4u + 2u * 3u);
  EXPECT_EQ(f[2], 13);
  EXPECT_EQ(f[3], 3);
  ImageBuffer back;
  ImageParams bp;
  ASSERT_TRUE(Decode(codecs::ReadWbmp, f, back, bp));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(back.BwPixel(x, y), bw.BwPixel(x, y));

  ImageBuffer colour;
  colour.Allocate(200, 1, PixelFormat::Rgb24);
  for (int x = 0; x < 200; ++x) SetRgb(colour, x, 0, x < 100 ? 0x202020 : 0xE0E0E0);
  const Bytes g = tmp.Write(codecs::WriteWbmp, colour, p);
  // 200 = 1 * 128 + 0x48. The first byte has its high bit set to show that another byte follows.
  EXPECT_EQ(g[2], 0x81);  // 200 needs two bytes
  EXPECT_EQ(g[3], 0x48);
  ASSERT_TRUE(Decode(codecs::ReadWbmp, g, back, bp));
  // Dark grey on the left falls below the threshold and light grey on the right falls above it, so
  // the split is at pixel 100.
  EXPECT_FALSE(back.BwPixel(99, 0));
  EXPECT_TRUE(back.BwPixel(100, 0));
}

}  // namespace
