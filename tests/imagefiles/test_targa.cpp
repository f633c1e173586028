/*
 * Builds Targa files byte by byte and checks the codec: decode cases pair a TgaSpec with the
 * pixels, alpha and samples per pixel to expect, malformed or truncated files must be refused, and
 * each write layout must round-trip with its text fields. MakeTga writes the 18-byte header, image
 * ID, colour map and pixels, and optionally an extension area with the 26-byte footer pointing at
 * it. Other tests pick Cases() by index, 3 for RLE 32-bit and 4 for colour-mapped, so reordering
 * that list changes what they test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imagefiles/codecs/Codec.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// Header fields, written as they stand; the defaults make a 1 x 1 uncompressed 24-bit true-colour
// picture (type 2).
struct TgaSpec {
  std::string id;
  int cmType = 0, type = 2, cmFirst = 0, cmLength = 0, cmDepth = 0;
  int width = 1, height = 1, depth = 24, descriptor = 0;
  Bytes colourMap, pixels;
  bool extension = false;
  std::string author;
  std::vector<std::string> comments;
  int attributes = 0;
};

Bytes MakeTga(const TgaSpec& s) {
  // Header offsets, which the patches in RefusesMalformedFiles use: 1 map type, 2 image type, 3-4
  // first map index, 5-6 map length, 7 entry size, 8-11 origin (zero), 12-15 width and height, 16
  // depth, 17 descriptor.
  Bytes f;
  f.push_back(uint8_t(s.id.size()));
  f.push_back(uint8_t(s.cmType));
  f.push_back(uint8_t(s.type));
  Put16(f, uint32_t(s.cmFirst));
  Put16(f, uint32_t(s.cmLength));
  f.push_back(uint8_t(s.cmDepth));
  Put16(f, 0);
  Put16(f, 0);
  Put16(f, uint32_t(s.width));
  Put16(f, uint32_t(s.height));
  f.push_back(uint8_t(s.depth));
  f.push_back(uint8_t(s.descriptor));
  f.insert(f.end(), s.id.begin(), s.id.end());
  f.insert(f.end(), s.colourMap.begin(), s.colourMap.end());
  f.insert(f.end(), s.pixels.begin(), s.pixels.end());
  if (s.extension) {
    const size_t ext = f.size();
    // The area begins with its own size, 495, in two little-endian bytes; author at offset 2,
    // comment lines every 81 bytes from 43, attribute type in the last byte. Strings get no
    // terminator and rely on the zero fill.
    Bytes e(495, 0);
    e[0] = 495 & 0xFF;
    e[1] = 495 >> 8;
    std::memcpy(e.data() + 2, s.author.data(), s.author.size());
    for (size_t i = 0; i < s.comments.size(); ++i)
      std::memcpy(e.data() + 43 + 81 * i, s.comments[i].data(), s.comments[i].size());
    e[494] = uint8_t(s.attributes);
    f.insert(f.end(), e.begin(), e.end());
    // Extension offset, a zero developer-directory offset, then the signature with its NUL: 4 + 4
    // + 18 = 26 bytes.
    Put32(f, uint32_t(ext));
    Put32(f, 0);
    const char sig[] = "TRUEVISION-XFILE.";
    f.insert(f.end(), sig, sig + sizeof sig);
  }
  return f;
}

struct DecodeCase {
  const char* name;
  TgaSpec spec;
  std::vector<std::vector<uint32_t>> rows;
  std::vector<std::vector<int>> alpha;  // empty: no alpha channel
  int samplesPerPixel;
};

std::vector<DecodeCase> Cases() {
  std::vector<DecodeCase> c;
  TgaSpec s;
  s.width = 2;
  s.height = 2;
  // Stored as B, G, R, so the first three bytes are red. Descriptor 0 puts the origin bottom-left,
  // so the first stored row (red, green) is the bottom row; 0x20 moves the origin to the top, and
  // 0x30 also mirrors each row.
  s.pixels = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};  // bottom row first
  c.push_back({"24-bit bottom-left", s, {{0x0000FF, 0xFFFFFF}, {0xFF0000, 0x00FF00}}, {}, 3});
  s.descriptor = 0x20;
  c.push_back({"24-bit top-left", s, {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}}, {}, 3});
  s.descriptor = 0x30;
  c.push_back({"24-bit top-right", s, {{0x00FF00, 0xFF0000}, {0xFFFFFF, 0x0000FF}}, {}, 3});

  s = TgaSpec{};
  s.type = 10;
  s.width = 3;
  s.height = 2;
  s.depth = 32;
  // 0x28 is a top origin with 8 alpha bits. Packet 0x83 is a run of 3 + 1 = 4 red pixels with
  // alpha 255, three filling the first row and one starting the second; packet 0x01 is raw, 1 + 1
  // = 2 pixels: blue with alpha 128, then green with alpha 0.
  s.descriptor = 0x28;
  // A run of four crosses into the second row; then two raw pixels.
  s.pixels = {0x83, 0, 0, 255, 255, 0x01, 255, 0, 0, 128, 0, 255, 0, 0};
  c.push_back({"RLE 32-bit with alpha", s, {{0xFF0000, 0xFF0000, 0xFF0000}, {0xFF0000, 0x0000FF, 0x00FF00}},
               {{255, 255, 255}, {255, 128, 0}}, 4});

  s = TgaSpec{};
  s.cmType = 1;
  s.type = 1;
  // Indexes count from 2, so values 2, 3 and 4 pick map entries 0, 1 and 2 (red, green, blue), and
  // 7, beyond the last index 4, comes out black.
  s.cmFirst = 2;
  s.cmLength = 3;
  s.cmDepth = 24;
  s.colourMap = {0, 0, 255, 0, 255, 0, 255, 0, 0};
  s.width = 4;
  s.depth = 8;
  s.descriptor = 0x20;
  s.pixels = {2, 4, 3, 7};  // 7 lies outside the map
  c.push_back({"colour-mapped with first entry 2", s, {{0xFF0000, 0x0000FF, 0x00FF00, 0}}, {}, 1});

  s = TgaSpec{};
  s.type = 11;
  s.width = 3;
  s.depth = 8;
  // A raw packet holding grey 9, then a run of two of 200 (0xC8).
  s.pixels = {0x00, 9, 0x81, 200};
  c.push_back({"RLE grey", s, {{0x090909, 0xC8C8C8, 0xC8C8C8}}, {}, 1});

  s = TgaSpec{};
  s.width = 2;
  s.depth = 16;
  s.descriptor = 0x21;
  // Little-endian 0xFC00 has bit 15 and the five red bits set, 0x03E0 only the green bits;
  // descriptor 0x21 declares one attribute bit, read as alpha 255 or 0.
  s.pixels = {0x00, 0xFC, 0xE0, 0x03};  // red with attribute bit, green without
  c.push_back({"16-bit with attribute bit", s, {{0xFF0000, 0x00FF00}}, {{255, 0}}, 3});
  return c;
}

TEST(TargaReader, DecodesLayouts) {
  for (const DecodeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ImageBuffer img;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(codecs::ReadTarga, MakeTga(c.spec), img, p, &error)) << error.toStdString();
    ASSERT_EQ(img.Height(), int(c.rows.size()));
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        EXPECT_EQ(Rgb(img, x, y), c.rows[size_t(y)][size_t(x)]) << "at " << x << "," << y;
        if (!c.alpha.empty()) EXPECT_EQ(img.AlphaAt(x, y), c.alpha[size_t(y)][size_t(x)]);
      }
    EXPECT_EQ(img.HasAlpha(), !c.alpha.empty());
    EXPECT_EQ(p.SamplesPerPixel, c.samplesPerPixel);
  }
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadTarga, MakeTga(Cases()[4].spec), img, p));
  // ColorMap holds just the three stored entries, entry 0 first, not the cmFirst offset.
  ASSERT_EQ(p.ColorMap.size(), 3u);
  EXPECT_EQ(p.ColorMap[0], (PaletteEntry{255, 0, 0}));
}

TEST(TargaReader, ExtensionAreaAndAlphaAttributes) {
  TgaSpec s = Cases()[3].spec;
  s.id = "Sunset";
  s.extension = true;
  s.author = "Ann Smith";
  s.comments = {"first line", "second line"};
  s.attributes = 3;
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadTarga, MakeTga(s), img, p));
  EXPECT_EQ(p.TargaImageName, QStringLiteral("Sunset"));
  EXPECT_EQ(p.TargaAuthor, QStringLiteral("Ann Smith"));
  EXPECT_EQ(p.TargaDescriptor, QStringLiteral("first line\nsecond line"));
  EXPECT_TRUE(img.HasAlpha());
  // Attributes type 0 says the fourth byte carries no alpha.
  s.attributes = 0;
  ASSERT_TRUE(Decode(codecs::ReadTarga, MakeTga(s), img, p));
  EXPECT_FALSE(img.HasAlpha());
  // A footer pointing nowhere is ignored; the picture still decodes.
  Bytes f = MakeTga(s);
  // The low bytes of the extension offset become 0xFFF0, far past the end of this small file.
  f[f.size() - 26] = 0xF0;
  f[f.size() - 25] = 0xFF;
  ASSERT_TRUE(Decode(codecs::ReadTarga, f, img, p));
  EXPECT_TRUE(p.TargaAuthor.isEmpty());
}

TEST(TargaReader, RefusesMalformedFiles) {
  // Each patch gives a name, a header offset and the bytes written there, on the colour-mapped
  // case; a map length of 65535 runs the map past the end.
  ExpectPatchesRefused(codecs::ReadTarga, MakeTga(Cases()[4].spec),
                       {
                           {"image type 4", 2, {4}},
                           {"colour map type 2", 1, {2}},
                           {"colour map entry size 20", 7, {20}},
                           {"mapped without map", 1, {0}},
                           {"pixel depth 12", 16, {12}},
                           {"zero width", 12, {0, 0}},
                           {"colour map past the end", 5, {0xFF, 0xFF}},
                       });
  for (const DecodeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Bytes cut = MakeTga(c.spec);
    // Without its last byte, the final pixel or packet is incomplete.
    cut.pop_back();
    ExpectRefused(codecs::ReadTarga, cut);
    HostileSweep(codecs::ReadTarga, MakeTga(c.spec), 800);
  }
}

struct WriteCase {
  const char* name;
  int bitsPerSample, samplesPerPixel, colours;
  bool alpha, bilevel;
  int expectType, expectDepth;
};

TEST(TargaWriter, RoundTripsEachLayout) {
  // Byte 2 (image type) and byte 16 (depth) show the layout the writer chose: with one sample per
  // pixel, grey pixels give type 3 and coloured ones type 1 with a full 256-entry map, and bilevel
  // goes out as 8-bit grey. Every pixel must come back exactly.
  const WriteCase cases[] = {
      {"true colour", 8, 3, 3000, false, false, 2, 24},
      {"true colour with alpha", 8, 4, 3000, true, false, 2, 32},
      {"colour-mapped", 8, 1, 100, false, false, 1, 8},
      {"grey", 8, 1, 0, false, false, 3, 8},
      {"bilevel as grey", 1, 1, 0, false, true, 3, 8},
  };
  TempFiles tmp;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer src;
    src.Allocate(9, 4, c.bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x) {
        if (c.bilevel)
          src.SetBwPixel(x, y, (x * y) % 3 == 1);
        else if (c.colours == 0)
          SetRgb(src, x, y, uint32_t(x * 25 + y) * 0x010101u);
        else
          SetRgb(src, x, y, (uint32_t((x + 9 * y) % c.colours) * 0x9E3779u) & 0xFFFFFF);
      }
    if (c.alpha) src.SetAlpha(4, 1, 33);
    ImageParams p;
    p.BitsPerSample = c.bitsPerSample;
    p.SamplesPerPixel = c.samplesPerPixel;
    p.TargaImageName = QStringLiteral("name");
    p.TargaAuthor = QStringLiteral("author");
    p.TargaDescriptor = QStringLiteral("one\ntwo");
    const Bytes f = tmp.Write(codecs::WriteTarga, src, p);
    ASSERT_GT(f.size(), 18u);
    EXPECT_EQ(f[2], c.expectType);
    EXPECT_EQ(f[16], c.expectDepth);
    ImageBuffer back;
    ImageParams bp;
    ASSERT_TRUE(Decode(codecs::ReadTarga, f, back, bp));
    EXPECT_EQ(bp.TargaImageName, p.TargaImageName);
    EXPECT_EQ(bp.TargaAuthor, p.TargaAuthor);
    EXPECT_EQ(bp.TargaDescriptor, p.TargaDescriptor);
    EXPECT_EQ(back.HasAlpha(), c.alpha);
    if (c.alpha) EXPECT_EQ(back.AlphaAt(4, 1), 33);
    if (c.expectType == 1) EXPECT_EQ(bp.ColorMap.size(), 256u);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(Rgb(back, x, y), Rgb(src, x, y)) << x << "," << y;
  }
}

}  // namespace
