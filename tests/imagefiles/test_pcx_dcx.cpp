/*
 * Builds PCX and DCX files byte by byte and checks the codecs against them. PcxSpec describes a
 * file, MakePcx turns it into bytes, and each PcxCase pairs a spec with the pixels the reader must
 * produce, covering palette, planar RGB, monochrome and 16-colour layouts. The same cases feed the
 * refusal tests, which patch header fields or cut data, and the DCX tests, which wrap a PCX page
 * in a page table. kWriteCases and SourceFor drive both writers, and each written file is decoded
 * again and compared pixel by pixel with its source.
 */
#include <gtest/gtest.h>

#include "imagefiles/codecs/Codec.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

struct PcxSpec {
  // The default is 8 bits in one plane, 1×1, with 2 bytes per line, which is the even line length
  // PCX requires.
  int bpp = 8, planes = 1, width = 1, height = 1, bytesPerLine = 2;
  int hdpi = 0, vdpi = 0;
  std::vector<uint32_t> headerPalette;  // 0xRRGGBB, up to 16
  Bytes data;                           // encoded scan lines
  std::vector<uint32_t> tailPalette;    // 256-colour palette after the data
};

// In the 128-byte header, byte 0 is the manufacturer (10), then version 5 and encoding 1 (RLE).
// xmin and ymin stay 0, xmax and ymax are stored as width − 1 and height − 1, and 65 holds the
// plane count and 66 the line length (low byte only). A tail palette is written as 0x0C and 768
// bytes, with missing entries zero.
Bytes MakePcx(const PcxSpec& s) {
  Bytes f(128, 0);
  f[0] = 10;
  f[1] = 5;
  f[2] = 1;
  f[3] = uint8_t(s.bpp);
  f[8] = uint8_t(s.width - 1);
  f[9] = uint8_t((s.width - 1) >> 8);
  f[10] = uint8_t(s.height - 1);
  f[11] = uint8_t((s.height - 1) >> 8);
  f[12] = uint8_t(s.hdpi);
  f[13] = uint8_t(s.hdpi >> 8);
  f[14] = uint8_t(s.vdpi);
  f[15] = uint8_t(s.vdpi >> 8);
  for (size_t i = 0; i < s.headerPalette.size(); ++i) {
    f[16 + 3 * i] = uint8_t(s.headerPalette[i] >> 16);
    f[17 + 3 * i] = uint8_t(s.headerPalette[i] >> 8);
    f[18 + 3 * i] = uint8_t(s.headerPalette[i]);
  }
  f[65] = uint8_t(s.planes);
  f[66] = uint8_t(s.bytesPerLine);
  f[68] = 1;
  f.insert(f.end(), s.data.begin(), s.data.end());
  if (!s.tailPalette.empty()) {
    f.push_back(0x0C);
    for (int i = 0; i < 256; ++i) {
      // Entries past the given list are written as black, so the palette always has 256 colours.
      const uint32_t c = size_t(i) < s.tailPalette.size() ? s.tailPalette[size_t(i)] : 0;
      f.push_back(uint8_t(c >> 16));
      f.push_back(uint8_t(c >> 8));
      f.push_back(uint8_t(c));
    }
  }
  return f;
}

struct PcxCase {
  const char* name;
  PcxSpec spec;
  PixelFormat format;
  std::vector<std::vector<uint32_t>> rows;
  int bitsPerSample, samplesPerPixel;
};

std::vector<PcxCase> PcxCases() {
  std::vector<PcxCase> c;
  PcxSpec s;
  s.width = 3;
  s.height = 2;
  s.bytesPerLine = 4;
  s.hdpi = 150;
  s.vdpi = 75;
  // Row 0 literal 0 1 2 + pad; row 1 a run of three 2s and a run that carries the pad
  // byte; a value of 0xC0 or more must itself be coded as a run.
  s.data = {0, 1, 0xC1, 0xC5, 0, 0xC3, 2, 0xC1, 0};
  s.tailPalette = {0x000000, 0xFF0000, 0x00FF00};
  // The palette is grown to 0xC6 entries so that index 0xC5 exists.
  s.tailPalette.resize(0xC6, 0);
  s.tailPalette[0xC5] = 0x123456;
  c.push_back({"8-bit with palette", s, PixelFormat::Rgb24, {{0, 0xFF0000, 0x123456}, {0x00FF00, 0x00FF00, 0x00FF00}}, 8, 1});

  s = PcxSpec{};
  s.width = 2;
  s.planes = 3;
  // Each plane fills one whole line of bytesPerLine (2) before the next plane starts.
  s.data = {0xC1, 0xFF, 0, 0, 0xC1, 0xFF, 0xC2, 0x40};  // R: FF 00, G: 00 FF, B: 40 40
  c.push_back({"24-bit planes", s, PixelFormat::Rgb24, {{0xFF0040, 0x00FF40}}, 8, 3});

  s = PcxSpec{};
  s.bpp = 1;
  s.width = 10;
  // With 10 pixels in 2 bytes per line, 0xA5 is a literal and 0xC1 0xC0 a run of one 0xC0; the
  // bits 1010010111 read as set meaning white.
  s.data = {0xA5, 0xC1, 0xC0};
  c.push_back({"monochrome", s, PixelFormat::Bw1,
               {{0xFFFFFF, 0, 0xFFFFFF, 0, 0, 0xFFFFFF, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}}, 1, 1});

  s = PcxSpec{};
  s.bpp = 1;
  s.planes = 4;
  s.width = 2;
  s.headerPalette.assign(16, 0x010101);
  s.headerPalette[5] = 0x323C46;
  s.headerPalette[10] = 0x646E78;
  // Plane k adds 2^k to the index, so pixel 0 gets 1 + 4 = 5 and pixel 1 gets 2 + 8 = 10; every
  // other palette entry is 0x010101, so a wrong index shows up.
  s.data = {0x80, 0, 0x40, 0, 0x80, 0, 0x40, 0};  // pixel 0 planes 0+2, pixel 1 planes 1+3
  c.push_back({"16 colours in four planes", s, PixelFormat::Rgb24, {{0x323C46, 0x646E78}}, 4, 1});
  return c;
}

TEST(PcxReader, DecodesLayouts) {
  for (const PcxCase& c : PcxCases()) {
    SCOPED_TRACE(c.name);
    ImageBuffer img;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(codecs::ReadPcx, MakePcx(c.spec), img, p, &error)) << error.toStdString();
    ASSERT_EQ(img.Format(), c.format);
    ASSERT_EQ(img.Height(), int(c.rows.size()));
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x)
        EXPECT_EQ(Rgb(img, x, y), c.rows[size_t(y)][size_t(x)]) << "at " << x << "," << y;
    EXPECT_EQ(p.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(p.SamplesPerPixel, c.samplesPerPixel);
  }
  // Resolution and palette size are checked once, on the palette case.
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadPcx, MakePcx(PcxCases()[0].spec), img, p));
  EXPECT_EQ(p.DpiX, 150);
  EXPECT_EQ(p.DpiY, 75);
  EXPECT_EQ(p.ColorMap.size(), 256u);
}

TEST(PcxReader, RefusesMalformedFiles) {
  // Each patch breaks one field: manufacturer 11, version 9, 3 bits per pixel, two 8-bit planes,
  // xmin 9 above xmax 2, a line length of 1 for 3 pixels, and a 65536 × 65536 size.
  ExpectPatchesRefused(codecs::ReadPcx, MakePcx(PcxCases()[0].spec),
                       {
                           {"manufacturer", 0, {11}},
                           {"version", 1, {9}},
                           {"bits per pixel", 3, {3}},
                           {"two 8-bit planes", 65, {2}},
                           {"xmax below xmin", 4, {9, 0}},
                           {"short line length", 66, {1, 0}},
                           {"too large", 8, {0xFF, 0xFF, 0xFF, 0xFF}},
                       });
  PcxSpec s = PcxCases()[1].spec;
  s.data.resize(5);  // the blue plane is missing
  ExpectRefused(codecs::ReadPcx, MakePcx(s));
  for (const PcxCase& c : PcxCases()) HostileSweep(codecs::ReadPcx, MakePcx(c.spec), 1000);
}

ImageBuffer Picture(int w, int h, int colours) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      SetRgb(img, x, y, (uint32_t((x / 2 + y * 3) % colours) * 0xC3A5F1u) & 0xFFFFFF);
  return img;
}

struct WriteCase {
  const char* name;
  int bitsPerSample, samplesPerPixel, colours;
  int expectBpp, expectPlanes;
};
// The requested samples decide the header: 16 colours are expected as four 1-bit planes and true
// colour as three 8-bit planes.
const WriteCase kWriteCases[] = {
    {"bilevel", 1, 1, 2, 1, 1},
    {"16 colours", 4, 1, 16, 1, 4},
    {"256 colours", 8, 1, 150, 8, 1},
    {"true colour", 8, 3, 5000, 8, 3},
};

ImageBuffer SourceFor(const WriteCase& c) {
  // The bilevel case needs a Bw1 source, since the writer is asked for 1 bit per sample.
  if (c.colours == 2) {
    ImageBuffer bw;
    bw.Allocate(21, 5, PixelFormat::Bw1);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 21; ++x) bw.SetBwPixel(x, y, (x + 2 * y) % 3 == 0);
    return bw;
  }
  return Picture(21, 5, c.colours);
}

void ExpectSamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) ASSERT_EQ(Rgb(a, x, y), Rgb(b, x, y)) << x << "," << y;
}

TEST(PcxWriter, RoundTripsEachLayout) {
  TempFiles tmp;
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    const ImageBuffer src = SourceFor(c);
    ImageParams p;
    p.BitsPerSample = c.bitsPerSample;
    p.SamplesPerPixel = c.samplesPerPixel;
    p.DpiX = 200;
    p.DpiY = 100;
    const Bytes f = tmp.Write(codecs::WritePcx, src, p);
    ASSERT_GE(f.size(), 128u);
    EXPECT_EQ(f[3], c.expectBpp);
    EXPECT_EQ(f[65], c.expectPlanes);
    // The writer must keep PCX's even line length, padding rows where the width needs it.
    EXPECT_EQ(Get16(f, 66) % 2, 0u);  // even line length
    ImageBuffer back;
    ImageParams bp;
    ASSERT_TRUE(Decode(codecs::ReadPcx, f, back, bp));
    EXPECT_EQ(bp.DpiX, 200);
    EXPECT_EQ(bp.DpiY, 100);
    EXPECT_EQ(bp.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(back.Format(), src.Format());
    ExpectSamePixels(back, src);
  }
}

// ---- DCX --------------------------------------------------------------------------

Bytes MakeDcx(const Bytes& page) {
  Bytes f;
  Put32(f, 987654321);
  Put32(f, 16);
  Put32(f, 0);
  Put32(f, 0);
  f.insert(f.end(), page.begin(), page.end());
  return f;
}

TEST(DcxCodec, ReadsFirstPageAndRoundTrips) {
  const Bytes page = MakePcx(PcxCases()[0].spec);
  ImageBuffer a, b;
  ImageParams pa, pb;
  ASSERT_TRUE(Decode(codecs::ReadPcx, page, a, pa));
  // The first page read through DCX must match the same page read as plain PCX.
  ASSERT_TRUE(Decode(codecs::ReadDcx, MakeDcx(page), b, pb));
  ExpectSamePixels(a, b);
  EXPECT_EQ(pb.DpiX, 150);

  TempFiles tmp;
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    const ImageBuffer src = SourceFor(c);
    ImageParams p;
    p.BitsPerSample = c.bitsPerSample;
    p.SamplesPerPixel = c.samplesPerPixel;
    const Bytes f = tmp.Write(codecs::WriteDcx, src, p);
    // The writer uses a 4100-byte header, 4 bytes of magic and 1024 four-byte offsets, so the
    // first page sits at 4100 and the second entry is the zero terminator.
    ASSERT_GE(f.size(), 4100u + 128u);
    EXPECT_EQ(Get32(f, 0), 987654321u);
    EXPECT_EQ(Get32(f, 4), 4100u);
    EXPECT_EQ(Get32(f, 8), 0u);
    ImageBuffer back;
    ImageParams bp;
    ASSERT_TRUE(Decode(codecs::ReadDcx, f, back, bp));
    ExpectSamePixels(back, src);
  }
}

TEST(DcxCodec, RefusesBadPageTables) {
  const Bytes good = MakeDcx(MakePcx(PcxCases()[1].spec));
  // Each patch rewrites the first page offset at byte 4: 0 leaves no pages, 2^30 points past the
  // file and 2 points inside the table.
  ExpectPatchesRefused(codecs::ReadDcx, good,
                       {{"magic", 0, Le(12345, 4)},
                        {"no pages", 4, Le(0, 4)},
                        {"offset past the end", 4, Le(1u << 30, 4)},
                        {"offset inside the table", 4, Le(2, 4)}});
  HostileSweep(codecs::ReadDcx, good, 1000);
}

}  // namespace
