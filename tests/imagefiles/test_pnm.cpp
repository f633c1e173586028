/*
 * Tests the PNM reader and writer on hand-built P1 to P6 files whose expected pixels are listed
 * row by row as the 0xRRGGBB values that Rgb returns. Malformed headers and data must be refused,
 * and damaged copies of every good case are swept as well. Written files are checked for their
 * magic number and maxval line, then decoded again so that pixels, comments and bit depth can be
 * compared with the source. Files from another writer in the test data directory must decode to
 * the size and layout their headers give.
 */
#include <gtest/gtest.h>

#include "imagefiles/codecs/Codec.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// Bytes of the string without a terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// rows gives the height; rows[0] gives the width.
struct Case {
  const char* name;
  Bytes file;
  PixelFormat format;
  std::vector<std::vector<uint32_t>> rows;
  int bitsPerSample, samplesPerPixel;
};

std::vector<Case> Cases() {
  // In P1, packed digits count one per pixel and 1 means black (0). P2 value 8 at maxval 15 scales
  // to 136 (0x88). In P4 each 10-pixel row is padded to 2 bytes, so 0xA5 0x40 gives 1010010101. In
  // P6 at maxval 1000, 500 scales to 0x80 and BitsPerSample becomes 16 because maxval exceeds 255.
  return {
      {"P1 with packed digits", Text("P1\n# a bitmap\n3 2\n1 0 1\n011\n"), PixelFormat::Bw1,
       {{0, 0xFFFFFF, 0}, {0xFFFFFF, 0, 0}}, 1, 1},
      {"P2 maxval 15", Text("P2 3 1 15 0 15 8\n"), PixelFormat::Rgb24, {{0, 0xFFFFFF, 0x888888}}, 8, 1},
      {"P3", Text("P3 2 1 255\n255 0 0   0 0 255\n"), PixelFormat::Rgb24, {{0xFF0000, 0x0000FF}}, 8, 3},
      {"P4 with padding", Concat(Text("P4\n10 2\n"), {0xA5, 0x40, 0xFF, 0xC0}), PixelFormat::Bw1,
       {{0, 0xFFFFFF, 0, 0xFFFFFF, 0xFFFFFF, 0, 0xFFFFFF, 0, 0xFFFFFF, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, 1, 1},
      {"P5 16-bit", Concat(Text("P5 2 1 65535\n"), {0xFF, 0xFF, 0x80, 0x00}), PixelFormat::Rgb24,
       {{0xFFFFFF, 0x808080}}, 16, 1},
      {"P6 with comments between fields", Concat(Text("P6\n#one\n2 #two\n1\n255\n"), {1, 2, 3, 250, 251, 252}),
       PixelFormat::Rgb24, {{0x010203, 0xFAFBFC}}, 8, 3},
      {"P6 maxval 1000", Concat(Text("P6 1 1 1000\n"), {0x03, 0xE8, 0x01, 0xF4, 0x00, 0x00}),
       PixelFormat::Rgb24, {{0xFF8000}}, 16, 3},
  };
}

TEST(PnmReader, DecodesEveryVariant) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ImageBuffer img;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(codecs::ReadPnm, c.file, img, p, &error)) << error.toStdString();
    ASSERT_EQ(img.Format(), c.format);
    ASSERT_EQ(img.Height(), int(c.rows.size()));
    ASSERT_EQ(img.Width(), int(c.rows[0].size()));
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x)
        EXPECT_EQ(Rgb(img, x, y), c.rows[size_t(y)][size_t(x)]) << "at " << x << "," << y;
    EXPECT_EQ(p.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(p.SamplesPerPixel, c.samplesPerPixel);
  }
  ImageBuffer img;
  ImageParams p;
  // Cases()[5] is the P6 file with comments; the text after '#' comes back without the marker,
  // including the comment on the size line.
  ASSERT_TRUE(Decode(codecs::ReadPnm, Cases()[5].file, img, p));
  EXPECT_EQ(p.PnmComments, (QStringList{"one", "two"}));
}

TEST(PnmReader, RefusesMalformedFiles) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"P7", Text("P7 1 1 255\n\x01")},
      {"no size", Text("P6\n")},
      {"zero maxval", Text("P5 1 1 0\n\x01")},
      {"maxval above 65535", Text("P5 1 1 70000\n\x01\x01")},
      {"zero width", Text("P5 0 1 255\n")},
      {"too large", Text("P4 99999 99999\n")},
      {"width overflows", Text("P5 99999999999999999999 1 255\n\x01")},
      {"raw data cut short", Text("P6 2 1 255\n\x01\x02\x03\x04")},
      {"plain data cut short", Text("P3 2 1 255\n1 2 3 4 5")},
      {"letter in plain data", Text("P2 2 1 255\n1 x")},
      {"no separator before raw data", Text("P5 1 1 255")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(codecs::ReadPnm, c.file);
  }
  // Truncated and damaged copies of every good case must not crash.
  for (const Case& c : Cases()) HostileSweep(codecs::ReadPnm, c.file, 800);
}

// maxval is the line expected between newlines in the written header; P4 has none.
struct WriteCase {
  const char* name;
  int bitsPerSample, samplesPerPixel;
  PixelFormat source;
  bool grey;
  const char* magic;
  const char* maxval;
};

TEST(PnmWriter, RoundTripsWithComments) {
  // An 8-bit, 1-sample request gives P5 only for gray pixels; colour pixels are written as P6.
  const WriteCase cases[] = {
      {"bitmap", 1, 1, PixelFormat::Bw1, false, "P4", nullptr},
      {"grey", 8, 1, PixelFormat::Rgb24, true, "P5", "255"},
      {"colour from a paletted source", 8, 1, PixelFormat::Rgb24, false, "P6", "255"},
      {"colour", 8, 3, PixelFormat::Rgb24, false, "P6", "255"},
      {"16-bit colour", 16, 3, PixelFormat::Rgb24, false, "P6", "65535"},
  };
  TempFiles tmp;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer src;
    src.Allocate(11, 3, c.source);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 11; ++x) {
        if (c.source == PixelFormat::Bw1)
          src.SetBwPixel(x, y, (x + y) % 4 == 0);
        else if (c.grey)
          SetRgb(src, x, y, uint32_t(x * 23 + y) * 0x010101u);
        else
          SetRgb(src, x, y, (uint32_t(x * 3 + y) * 0x7F4A7Cu) & 0xFFFFFF);
      }
    ImageParams p;
    p.BitsPerSample = c.bitsPerSample;
    p.SamplesPerPixel = c.samplesPerPixel;
    // A comment containing a newline comes back as two comments.
    p.PnmComments = {"made here", "two\nlines"};
    const Bytes f = tmp.Write(codecs::WritePnm, src, p);
    const std::string text(f.begin(), f.end());
    EXPECT_EQ(text.substr(0, 2), c.magic);
    if (c.maxval) EXPECT_NE(text.find(std::string("\n") + c.maxval + "\n"), std::string::npos);
    ImageBuffer back;
    ImageParams bp;
    ASSERT_TRUE(Decode(codecs::ReadPnm, f, back, bp));
    EXPECT_EQ(bp.PnmComments, (QStringList{"made here", "two", "lines"}));
    EXPECT_EQ(bp.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(back.Format(), c.source);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 11; ++x) ASSERT_EQ(Rgb(back, x, y), Rgb(src, x, y)) << x << "," << y;
  }
}

// Files written by other software decode with the layout their headers announce.
TEST(PnmReader, ReadsFilesFromOtherWriters) {
  const QString dir = QStringLiteral(PIXMILL_TEST_DATA) + "/pnm/";
  const struct {
    const char* name;
    PixelFormat format;
    int samplesPerPixel;
  } files[] = {{"python.pbm", PixelFormat::Bw1, 1}, {"python.pgm", PixelFormat::Rgb24, 1},
               {"python.ppm", PixelFormat::Rgb24, 3}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ImageBuffer img;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadPnm, ReadBytes(dir + f.name), img, p));
    EXPECT_EQ(img.Width(), 16);
    EXPECT_EQ(img.Height(), 16);
    EXPECT_EQ(img.Format(), f.format);
    EXPECT_EQ(p.SamplesPerPixel, f.samplesPerPixel);
  }
}

}  // namespace
