/*
 * Tests the BMP reader and writer. MakeBmp builds files from a BmpSpec without using the writer,
 * so reader expectations do not depend on writer behaviour. DecodeCases lists each spec with its
 * expected top-row-first colours, pixel format, bits, samples and alpha, and is shared by the
 * layout, resolution, malformed-header and mutation tests; ResolutionAndPalette picks entries 0
 * and 6 by position, so inserting cases before them shifts what it tests. Writer tests write
 * through TempFiles, check header fields at fixed byte offsets (10 pixel offset, 14 header size,
 * 18 width, 28 bit count, 30 compression, 38/42 resolution, 46 colours used) and read the result
 * back with ReadBmp.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "imagefiles/codecs/Codec.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// Describes one bitmap: header 12 gives the OS/2 core header with 16-bit dimensions and 3-byte
// palette entries, 40 the info header, and 108 or more a V4/V5 header that carries the masks
// inside it; a negative height stores rows top-down.
struct BmpSpec {
  uint32_t header = 40;
  int32_t width = 0, height = 0;
  uint16_t bits = 24;
  uint32_t compression = 0;
  std::vector<uint32_t> palette;  // 0xRRGGBB
  std::vector<uint32_t> masks;    // after a 40-byte header, or inside V4/V5 headers
  Bytes pixels;
  int32_t ppm = 0;
  uint32_t colorsUsed = 0;
};

// Builds a bitmap file byte by byte, independently of the writer under test.
Bytes MakeBmp(const BmpSpec& s) {
  // The header, masks and palette all go into info, so the pixel offset written later is simply 14
  // plus info.size().
  Bytes info;
  // Put16 keeps only the low 16 bits of width and height here; the plane count is always 1.
  if (s.header == 12) {
    Put32(info, 12);
    Put16(info, uint32_t(s.width));
    Put16(info, uint32_t(s.height));
    Put16(info, 1);
    Put16(info, s.bits);
  } else {
    Put32(info, s.header);
    Put32(info, uint32_t(s.width));
    Put32(info, uint32_t(s.height));
    Put16(info, 1);
    Put16(info, s.bits);
    Put32(info, s.compression);
    // The image size field counts the pixel bytes as given, row padding and RLE codes included.
    Put32(info, uint32_t(s.pixels.size()));
    Put32(info, uint32_t(s.ppm));
    Put32(info, uint32_t(s.ppm));
    Put32(info, s.colorsUsed);
    Put32(info, 0);
    // V4/V5 masks sit at offset 40 inside the header in red, green, blue, alpha order, missing
    // ones written as 0; the resize zero-fills the rest, e.g. 40 + 16 = 56 bytes padded to 124.
    if (s.header >= 108) {
      for (size_t i = 0; i < 4; ++i) Put32(info, i < s.masks.size() ? s.masks[i] : 0);
      info.resize(s.header, 0);
    } else {
      // After a 40-byte header the masks follow it, e.g. three masks put the pixels at 14 + 40 +
      // 12 = 66 when there is no palette.
      for (uint32_t m : s.masks) Put32(info, m);
    }
  }
  // Entries are stored blue, green, red (low byte of 0xRRGGBB first), plus a zero reserved byte
  // except in the core header.
  for (uint32_t c : s.palette) {
    info.push_back(uint8_t(c));
    info.push_back(uint8_t(c >> 8));
    info.push_back(uint8_t(c >> 16));
    if (s.header != 12) info.push_back(0);
  }
  Bytes file = {'B', 'M'};
  Put32(file, uint32_t(14 + info.size() + s.pixels.size()));
  Put32(file, 0);
  Put32(file, uint32_t(14 + info.size()));
  file.insert(file.end(), info.begin(), info.end());
  file.insert(file.end(), s.pixels.begin(), s.pixels.end());
  return file;
}

// Indices 0 to 3 are black, red, green and blue.
const std::vector<uint32_t> kPal4 = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};

struct DecodeCase {
  const char* name;
  BmpSpec spec;
  PixelFormat format;
  std::vector<std::vector<uint32_t>> rows;  // expected colours, top row first
  int bitsPerSample, samplesPerPixel;
  int alphaAt00;  // -1: no alpha channel
};

// The one spec s is edited between cases and reset with BmpSpec{} wherever leftover fields such as
// palette or masks would leak into the next case.
std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> c;
  BmpSpec s;
  s.width = 2;
  s.height = 2;
  s.ppm = 2835;
  // Rows pad to a multiple of 4 bytes: 2 pixels x 3 = 6 plus 2 padding; bytes 0,0,255 are blue,
  // green, red, so red.
  s.pixels = {0, 0, 255, 0, 255, 0, 0, 0,  // bottom row: red, green, padding
              255, 0, 0, 255, 255, 255, 0, 0};  // top row: blue, white
  c.push_back({"24-bit bottom-up", s, PixelFormat::Rgb24, {{0x0000FF, 0xFFFFFF}, {0xFF0000, 0x00FF00}}, 8, 3, -1});
  // The same bytes with a negative height are read top row first, so the expected rows swap.
  s.height = -2;
  c.push_back({"24-bit top-down", s, PixelFormat::Rgb24, {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}}, 8, 3, -1});

  s = BmpSpec{};
  s.width = 3;
  s.height = 1;
  s.bits = 1;
  s.palette = {0x000000, 0xFFFFFF};
  // 0xA0 is 1010 0000 read from the high bit: indices 1, 0, 1, i.e. white, black, white.
  s.pixels = {0xA0, 0, 0, 0};
  c.push_back({"1-bit black/white", s, PixelFormat::Bw1, {{0xFFFFFF, 0, 0xFFFFFF}}, 1, 1, -1});
  // With the palette reversed the same bits give the inverse picture, still as Bw1; a palette that
  // is not black and white gives Rgb24 instead.
  s.palette = {0xFFFFFF, 0x000000};
  c.push_back({"1-bit white/black", s, PixelFormat::Bw1, {{0, 0xFFFFFF, 0}}, 1, 1, -1});
  s.palette = {0xFF0000, 0x0000FF};
  c.push_back({"1-bit coloured", s, PixelFormat::Rgb24, {{0x0000FF, 0xFF0000, 0x0000FF}}, 1, 1, -1});

  s = BmpSpec{};
  s.width = 3;
  s.height = 1;
  s.bits = 4;
  s.palette = kPal4;
  // High nibble first: 0x12, 0x30 give indices 1, 2, 3, i.e. red, green, blue.
  s.pixels = {0x12, 0x30, 0, 0};
  c.push_back({"4-bit", s, PixelFormat::Rgb24, {{0xFF0000, 0x00FF00, 0x0000FF}}, 4, 1, -1});
  s.bits = 8;
  // Only 4 palette entries are written, matching colorsUsed; indices 3, 0, 1 give blue, black,
  // red.
  s.colorsUsed = 4;
  s.pixels = {3, 0, 1, 0};
  c.push_back({"8-bit, 4 colours used", s, PixelFormat::Rgb24, {{0x0000FF, 0x000000, 0xFF0000}}, 8, 1, -1});

  s = BmpSpec{};
  s.width = 4;
  s.height = 3;
  s.bits = 8;
  s.compression = 1;
  s.palette = kPal4;
  s.colorsUsed = 4;
  // Trace: 4 1 is four pixels of red, 0 0 ends the line; 0 3 is an absolute run 2 1 2 plus one pad
  // byte to stay even, 1 3 one blue, 0 0 end of line; 0 2 2 0 moves 2 right, 2 2 draws two green,
  // 0 1 ends the bitmap, so the skipped top-left pixels are black.
  s.pixels = {4, 1, 0, 0,                    // bottom row: four red
              0, 3, 2, 1, 2, 0, 1, 3, 0, 0,  // absolute 2 1 2 (padded), one blue, end of line
              0, 2, 2, 0, 2, 2, 0, 1};       // delta 2 right, two green, end of bitmap
  c.push_back({"RLE8 with absolute run and delta", s, PixelFormat::Rgb24,
               {{0, 0, 0x00FF00, 0x00FF00}, {0x00FF00, 0xFF0000, 0x00FF00, 0x0000FF},
                {0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000}}, 8, 1, -1});

  s = BmpSpec{};
  s.width = 5;
  s.height = 2;
  s.bits = 4;
  s.compression = 2;
  s.palette = {0x000000, 0x110000, 0x220000, 0x330000, 0x440000, 0x550000, 0x660000};
  // Trace: 5 0x12 alternates nibbles 1 2 1 2 1; on top, 0 3 takes three nibbles 3 4 5 from two
  // bytes (even, no pad), 2 0x66 draws two of 6, 0 1 ends the bitmap.
  s.pixels = {5, 0x12, 0, 0,                 // bottom: 1 2 1 2 1
              0, 3, 0x34, 0x50, 2, 0x66, 0, 1};  // top: absolute 3 4 5, run 6 6
  c.push_back({"RLE4", s, PixelFormat::Rgb24,
               {{0x330000, 0x440000, 0x550000, 0x660000, 0x660000},
                {0x110000, 0x220000, 0x110000, 0x220000, 0x110000}}, 4, 1, -1});

  s = BmpSpec{};
  s.width = 3;
  s.height = 1;
  s.bits = 16;
  s.compression = 3;
  s.masks = {0xF800, 0x07E0, 0x001F};
  // Little-endian 0xF800 is full red, 0x07E0 full green, and 0x0010 is blue 16 of 31, which scales
  // to 0x84.
  s.pixels = {0x00, 0xF8, 0xE0, 0x07, 0x10, 0x00, 0, 0};
  c.push_back({"16-bit 5-6-5 bit fields", s, PixelFormat::Rgb24, {{0xFF0000, 0x00FF00, 0x000084}}, 8, 3, -1});
  s.compression = 0;
  s.masks = {};
  // Without compression 3 and masks, 16-bit pixels use 5-5-5: 0x7C00 red, 0x03E0 green, 0x001F
  // blue, each full.
  s.pixels = {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0, 0};
  c.push_back({"16-bit default 5-5-5", s, PixelFormat::Rgb24, {{0xFF0000, 0x00FF00, 0x0000FF}}, 8, 3, -1});

  s = BmpSpec{};
  s.header = 124;
  s.width = 2;
  s.height = 1;
  s.bits = 32;
  s.compression = 3;
  // 0x80FF0000 is red with alpha 128 and 0xFF0000FF is blue with alpha 255, so four samples are
  // reported.
  s.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  s.pixels = {0, 0, 255, 128, 255, 0, 0, 255};
  c.push_back({"32-bit V5 with alpha", s, PixelFormat::Rgb24, {{0xFF0000, 0x0000FF}}, 8, 4, 128});
  s.header = 40;
  s.compression = 0;
  s.masks = {};
  // With a 40-byte header and no masks, a fourth byte that is zero everywhere gives no alpha; the
  // next case sets it to 128 and 255 and expects it read as alpha.
  s.pixels = {0, 0, 255, 0, 255, 0, 0, 0};
  c.push_back({"32-bit with unused fourth byte", s, PixelFormat::Rgb24, {{0xFF0000, 0x0000FF}}, 8, 3, -1});
  s.pixels = {0, 0, 255, 128, 255, 0, 0, 255};
  c.push_back({"32-bit with a used fourth byte", s, PixelFormat::Rgb24, {{0xFF0000, 0x0000FF}}, 8, 4, 128});

  // Bit fields: the top byte belongs to a colour unless an alpha mask claims it.
  struct Fields {
    const char* name;
    uint32_t header;
    uint16_t bits;
    std::vector<uint32_t> masks;
    Bytes pixels;  // two pixels
    std::vector<uint32_t> colours;
    int samples, alphaAt00;
  };
  // Example for the first entry: 0xFF000000 masked by red gives 255; the second pixel 0x00400FF0
  // gives green 0xFF0 >> 4 = 0xFF and blue 0x40, so 0x00FF40. In the 4-4-4-4 case 0x8F00 gives red
  // 15 and alpha 8, which scale to 255 and 136.
  const std::vector<Fields> fields = {
      {"32-bit bit fields, red in the top byte", 40, 32, {0xFF000000, 0xFF0, 0xFF0000},
       {0, 0, 0, 0xFF, 0xF0, 0x0F, 0x40, 0}, {0xFF0000, 0x00FF40}, 3, -1},
      {"32-bit V5 bit fields, red in the top byte, no alpha mask", 124, 32,
       {0xFF000000, 0xFF0000, 0xFF00, 0}, {0, 0, 0, 0xFF, 0, 0x20, 0x80, 0}, {0xFF0000, 0x008020}, 3, -1},
      {"32-bit V5 bit fields, red in the top byte, alpha mask", 124, 32,
       {0xFF000000, 0xFF00, 0xFF, 0xFF0000}, {0x30, 0x20, 0x80, 0x10, 0, 0, 0xFF, 0xFF},
       {0x102030, 0xFF0000}, 4, 128},
      {"32-bit bit fields 11-11-10", 40, 32, {0xFFE00000, 0x1FFC00, 0x3FF},
       {0, 0, 0xE0, 0xFF, 0xFF, 0x03, 0, 0}, {0xFF0000, 0x0000FF}, 3, -1},
      {"32-bit bit fields, unused fourth byte without alpha mask", 40, 32, {0xFF0000, 0xFF00, 0xFF},
       {0, 0, 255, 0, 255, 0, 0, 128}, {0xFF0000, 0x0000FF}, 3, -1},
      {"32-bit V5 alpha mask overlapping red", 124, 32, {0xFF000000, 0xFF00, 0xFF, 0xFF000000},
       {0, 0, 0, 0xFF, 0xFF, 0, 0, 0}, {0xFF0000, 0x0000FF}, 3, -1},
      {"16-bit V5 4-4-4-4 with alpha mask", 124, 16, {0xF00, 0xF0, 0xF, 0xF000},
       {0x00, 0x8F, 0xF0, 0xF0}, {0xFF0000, 0x00FF00}, 4, 136},
  };
  // Each entry becomes a 2 x 1 bit-fields file with compression 3 and 8 bits per sample.
  for (const Fields& f : fields) {
    s = BmpSpec{};
    s.header = f.header;
    s.width = 2;
    s.height = 1;
    s.bits = f.bits;
    s.compression = 3;
    s.masks = f.masks;
    s.pixels = f.pixels;
    c.push_back({f.name, s, PixelFormat::Rgb24, {f.colours}, 8, f.samples, f.alphaAt00});
  }

  s = BmpSpec{};
  s.header = 12;
  s.width = 2;
  s.height = 1;
  s.bits = 8;
  // The palette is written with 3-byte entries and its size is taken from the room before the
  // pixel offset: two entries here.
  s.palette = {0x123456, 0xABCDEF};  // OS/2 palettes hold only what the offset leaves room for
  s.pixels = {1, 0, 0, 0};
  c.push_back({"OS/2 core header", s, PixelFormat::Rgb24, {{0xABCDEF, 0x123456}}, 8, 1, -1});
  return c;
}

// Every case is decoded and compared pixel by pixel, then read again with a null image to check
// the information-only path reports the same size and samples.
TEST(BmpReader, DecodesLayouts) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    ImageBuffer img;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(codecs::ReadBmp, MakeBmp(c.spec), img, p, &error)) << error.toStdString();
    ASSERT_EQ(img.Format(), c.format);
    ASSERT_EQ(img.Height(), int(c.rows.size()));
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x)
        EXPECT_EQ(Rgb(img, x, y), c.rows[size_t(y)][size_t(x)]) << "at " << x << "," << y;
    EXPECT_EQ(p.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(p.SamplesPerPixel, c.samplesPerPixel);
    EXPECT_EQ(img.HasAlpha(), c.alphaAt00 >= 0);
    if (c.alphaAt00 >= 0) EXPECT_EQ(img.AlphaAt(0, 0), c.alphaAt00);

    // The information read reports the same layout without decoding.
    ImageParams info;
    // A null image pointer asks the reader for the header information only.
    ASSERT_TRUE(codecs::ReadBmp(Input(MakeBmp(c.spec)), nullptr, info, error));
    EXPECT_EQ(info.Width, img.Width());
    EXPECT_EQ(info.Height, img.Height());
    EXPECT_EQ(info.SamplesPerPixel, c.samplesPerPixel);
  }
}

TEST(BmpReader, ResolutionAndPalette) {
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadBmp, MakeBmp(DecodeCases()[0].spec), img, p));
  // 2835 pixels per metre times 0.0254 is about 72.009, reported as 72.
  EXPECT_EQ(p.DpiX, 72);  // 2835 pixels per metre
  EXPECT_EQ(p.DpiY, 72);
  // Entry 6 is the 8-bit case with four colours used, whose last entry is blue.
  ASSERT_TRUE(Decode(codecs::ReadBmp, MakeBmp(DecodeCases()[6].spec), img, p));
  ASSERT_EQ(p.ColorMap.size(), 4u);
  EXPECT_EQ(p.ColorMap[3], (PaletteEntry{0, 0, 255}));
}

// The correct offset is 14 + 40 + 16 = 70; setting it to 54 points at the palette itself, and the
// decoded pixels and palette must still equal those of the correct file.
TEST(BmpReader, PixelOffsetThatLeavesNoRoomForThePalette) {
  // Some writers give the offset of the end of the header, not counting the palette.
  BmpSpec s;
  s.width = 3, s.height = 2, s.bits = 8;
  s.palette = kPal4;
  s.colorsUsed = 4;
  s.pixels = {3, 0, 1, 0, 2, 2, 3, 0};
  const Bytes good = MakeBmp(s);
  Bytes shifted = good;
  shifted[10] = 14 + 40;
  shifted[11] = shifted[12] = shifted[13] = 0;
  ImageBuffer a, b;
  ImageParams pa, pb;
  ASSERT_TRUE(Decode(codecs::ReadBmp, good, a, pa));
  ASSERT_TRUE(Decode(codecs::ReadBmp, shifted, b, pb));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Rgb(b, x, y), Rgb(a, x, y)) << x << "," << y;
  EXPECT_EQ(pb.ColorMap, pa.ColorMap);
}

TEST(BmpReader, RefusesMalformedHeaders) {
  const Bytes good = MakeBmp(DecodeCases()[0].spec);
  // Eight bytes patched at offset 18: width 0x7FFFFFFF followed by height 0x3FFFFFFF.
  Bytes hugeSize = Le(0x7FFFFFFF, 4);  // width, then height
  for (uint8_t b : Le(0x3FFFFFFF, 4)) hugeSize.push_back(b);
  ExpectPatchesRefused(codecs::ReadBmp, good,
                       {
                           {"wrong magic", 0, {'X'}},
                           {"unknown header size", 14, Le(41, 4)},
                           {"zero width", 18, Le(0, 4)},
                           {"huge size", 18, hugeSize},
                           {"bit count 3", 28, Le(3, 2)},
                           {"RLE8 on 24 bits", 30, Le(1, 4)},
                           {"embedded JPEG", 30, Le(4, 4)},
                           {"pixel offset past the end", 10, Le(100000, 4)},
                       });
  // Pixel data cut short fails instead of reading beyond the buffer.
  ExpectRefused(codecs::ReadBmp, Bytes(good.begin(), good.end() - 6));
}

TEST(BmpReader, SurvivesTruncationAndMutation) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    const Bytes f = MakeBmp(c.spec);
    // The number of decoded prefixes is ignored; only the absence of crashes and out-of-bounds
    // access is checked.
    HostileSweep(codecs::ReadBmp, f, 300);
  }
}

// ---- writer ------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  int bitsPerSample, samplesPerPixel;
  int compressionSetting;
  bool alpha;
  int colours;  // distinct colours in the source picture (0 = grey ramp)
  uint32_t expectBits, expectCompression, expectColoursUsed;
};

// colours 0 gives a grey ramp v * 0x010101; otherwise k cycles every three pixels across and one
// per row, and k * 0x3F1A7 masked to 24 bits gives distinct colours, e.g. k = 1 is 0x03F1A7 and k
// = 2 is 0x07E34E.
ImageBuffer MakePicture(int w, int h, int colours) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t c;
      if (colours == 0) {
        const uint32_t v = uint32_t((x * 7 + y * 3) & 0xFF);
        c = v * 0x010101u;
      } else {
        const uint32_t k = uint32_t((x / 3 + y) % colours);
        c = (k * 0x3F1A7u) & 0xFFFFFF;
      }
      SetRgb(img, x, y, c);
    }
  return img;
}

// Each case gives the requested bits, samples and compression setting and the header fields the
// writer must choose, e.g. RLE asked for on 24-bit or 1-bit data is written uncompressed.
TEST(BmpWriter, LayoutCompressionAndRoundTrip) {
  const WriteCase cases[] = {
      {"24-bit", 8, 3, 0, false, 40, 24, 0, 0},
      {"RLE on 24-bit stays uncompressed", 8, 3, 1, false, 40, 24, 0, 0},
      {"alpha gives 32 bits", 8, 4, 0, true, 40, 32, 0, 0},
      {"8-bit grey", 8, 1, 0, false, 0, 8, 0, 256},
      {"8-bit with RLE gives RLE8", 8, 1, 1, false, 200, 8, 1, 256},
      {"4-bit", 4, 1, 0, false, 16, 4, 0, 16},
      {"4-bit with RLE gives RLE4", 4, 1, 1, false, 16, 4, 2, 16},
      {"1-bit with RLE stays uncompressed", 1, 1, 1, false, 2, 1, 0, 2},
  };
  TempFiles tmp;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer src = MakePicture(13, 5, c.colours);
    // One transparent pixel makes the source carry alpha, which is expected to select 32 bits.
    if (c.alpha) src.SetAlpha(1, 1, 0);
    // A 1-bit file can only hold black and white, so the picture is replaced by a checkerboard.
    if (c.bitsPerSample == 1) {  // black and white only
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) SetRgb(src, x, y, ((x + y) & 1) ? 0xFFFFFF : 0);
    }
    ImageParams p;
    p.BitsPerSample = c.bitsPerSample;
    p.SamplesPerPixel = c.samplesPerPixel;
    p.BmpCompression = c.compressionSetting;
    p.DpiX = p.DpiY = 300;
    const Bytes f = tmp.Write(codecs::WriteBmp, src, p);
    ASSERT_GE(f.size(), 54u);
    EXPECT_EQ(Get32(f, 14), 40u);
    EXPECT_EQ(Get16(f, 28), c.expectBits);
    EXPECT_EQ(Get32(f, 30), c.expectCompression);
    // 300 dots per inch divided by 0.0254 metres per inch is 11811.02, stored as 11811.
    EXPECT_EQ(Get32(f, 38), 11811u);  // 300 DPI
    EXPECT_EQ(Get32(f, 42), 11811u);
    EXPECT_EQ(Get32(f, 46), c.expectColoursUsed);
    // The size field at offset 2 must equal the whole file length.
    EXPECT_EQ(Get32(f, 2), f.size());

    ImageBuffer back;
    ImageParams bp;
    ASSERT_TRUE(Decode(codecs::ReadBmp, f, back, bp));
    EXPECT_EQ(bp.DpiX, 300);
    EXPECT_EQ(back.HasAlpha(), false);  // the alpha is not stored
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x) ASSERT_EQ(Rgb(back, x, y), Rgb(src, x, y)) << x << "," << y;
  }
}

// Six palette entries, one unused by the picture, must come back in order at the start of a
// 256-entry palette.
TEST(BmpWriter, PalettedSourceKeepsItsEntries) {
  ImageBuffer src = MakePicture(9, 4, 5);
  ImageParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 1;
  for (int i = 0; i < 5; ++i) {
    const uint32_t c = (uint32_t(i) * 0x3F1A7u) & 0xFFFFFF;
    p.ColorMap.push_back(PaletteEntry{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  }
  p.ColorMap.push_back(PaletteEntry{1, 2, 3});  // an entry the picture does not use
  TempFiles tmp;
  const Bytes f = tmp.Write(codecs::WriteBmp, src, p);
  ImageBuffer back;
  ImageParams bp;
  ASSERT_TRUE(Decode(codecs::ReadBmp, f, back, bp));
  ASSERT_EQ(bp.ColorMap.size(), 256u);
  for (size_t i = 0; i < p.ColorMap.size(); ++i) EXPECT_EQ(bp.ColorMap[i], p.ColorMap[i]) << i;
}

// BmpHeaderSize selects the header version written, and the reader reports the version it found.
TEST(BmpWriter, OtherHeaderVersionsRoundTrip) {
  TempFiles tmp;
  for (int header : {12, 108, 124}) {
    SCOPED_TRACE(header);
    ImageBuffer src = MakePicture(6, 3, 40);
    ImageParams p;
    p.BmpHeaderSize = header;
    const Bytes f = tmp.Write(codecs::WriteBmp, src, p);
    EXPECT_EQ(Get32(f, 14), uint32_t(header));
    ImageBuffer back;
    ImageParams bp;
    ASSERT_TRUE(Decode(codecs::ReadBmp, f, back, bp));
    EXPECT_EQ(bp.BmpHeaderSize, header);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) ASSERT_EQ(Rgb(back, x, y), Rgb(src, x, y));
  }
}

// BmpStoreAlpha keeps per-pixel alpha: the one pixel set to 77 keeps it and untouched pixels read
// back as 255.
TEST(BmpWriter, StoredAlphaRoundTrips) {
  ImageBuffer src = MakePicture(4, 4, 3);
  src.SetAlpha(2, 3, 77);
  ImageParams p;
  p.BmpStoreAlpha = true;
  TempFiles tmp;
  const Bytes f = tmp.Write(codecs::WriteBmp, src, p);
  ImageBuffer back;
  ImageParams bp;
  ASSERT_TRUE(Decode(codecs::ReadBmp, f, back, bp));
  ASSERT_TRUE(back.HasAlpha());
  EXPECT_EQ(back.AlphaAt(2, 3), 77);
  EXPECT_EQ(back.AlphaAt(0, 0), 255);
}

// A Bw1 buffer must round-trip as Bw1 bit for bit; then RLE files from the writer, 8-bit and
// 4-bit, are fed to the hostile sweep.
TEST(BmpWriter, BilevelBufferAndRleStreamsSurviveHostileInput) {
  ImageBuffer bw;
  bw.Allocate(19, 7, PixelFormat::Bw1);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 19; ++x) bw.SetBwPixel(x, y, (x * y) % 3 == 0);
  ImageParams p;
  p.BitsPerSample = 1;
  p.SamplesPerPixel = 1;
  TempFiles tmp;
  Bytes f = tmp.Write(codecs::WriteBmp, bw, p);
  ImageBuffer back;
  ImageParams bp;
  ASSERT_TRUE(Decode(codecs::ReadBmp, f, back, bp));
  ASSERT_EQ(back.Format(), PixelFormat::Bw1);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 19; ++x) ASSERT_EQ(back.BwPixel(x, y), bw.BwPixel(x, y));

  ImageBuffer src = MakePicture(21, 6, 200);
  ImageParams rp;
  rp.SamplesPerPixel = 1;
  rp.BmpCompression = 1;
  HostileSweep(codecs::ReadBmp, tmp.Write(codecs::WriteBmp, src, rp), 400);
  rp.BitsPerSample = 4;
  HostileSweep(codecs::ReadBmp, tmp.Write(codecs::WriteBmp, src, rp), 400);
}


// Files made by other software: a 32-bit V5 bitmap with alpha and the same picture as
// a pixmap must decode to identical colours.
TEST(BmpReader, AgreesWithPixmapOfTheSamePicture) {
  // PIXMILL_TEST_DATA gives the directory of the stored sample files.
  const QString dir = QStringLiteral(PIXMILL_TEST_DATA);
  ImageBuffer bmp, ppm;
  ImageParams pb, pp;
  ASSERT_TRUE(Decode(codecs::ReadBmp, ReadBytes(dir + "/bmp/python-v5-alpha.bmp"), bmp, pb));
  ASSERT_TRUE(Decode(codecs::ReadPnm, ReadBytes(dir + "/pnm/python.ppm"), ppm, pp));
  ASSERT_EQ(bmp.Width(), 16);
  ASSERT_EQ(bmp.Height(), 16);
  EXPECT_EQ(pb.BmpHeaderSize, 124);
  EXPECT_EQ(pb.SamplesPerPixel, 4);
  ASSERT_TRUE(bmp.HasAlpha());
  EXPECT_EQ(bmp.AlphaAt(0, 0), 0);
  EXPECT_EQ(bmp.AlphaAt(8, 8), 255);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(Rgb(bmp, x, y), Rgb(ppm, x, y)) << x << "," << y;
}
// Compression 5 carries a complete PNG stream as the pixel data.
TEST(BmpReader, EmbeddedPngStream) {
  // Compression 5 with bit count 0 puts an in-memory PNG stream in the pixel data; 0xC86432 is the
  // fill colour 200, 100, 50.
  QImage q(3, 2, QImage::Format_RGB32);
  q.fill(QColor(200, 100, 50));
  q.setPixelColor(2, 1, QColor(1, 2, 3));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  ASSERT_TRUE(q.save(&buf, "PNG"));
  BmpSpec s;
  s.width = 3;
  s.height = 2;
  s.bits = 0;
  s.compression = 5;
  s.pixels.assign(png.begin(), png.end());
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadBmp, MakeBmp(s), img, p));
  EXPECT_EQ(img.Width(), 3);
  EXPECT_EQ(Rgb(img, 0, 0), 0xC86432u);
  EXPECT_EQ(Rgb(img, 2, 1), 0x010203u);
  // A broken stream fails in the PNG reader, cleanly.
  s.pixels.resize(20);
  QString error;
  EXPECT_FALSE(codecs::ReadBmp(Input(MakeBmp(s)), &img, p, error));
  EXPECT_FALSE(error.isEmpty());
}

}  // namespace
