// PNG reader and writer. Fixtures are made with plain libpng calls here, and written files
// are checked with pngcheck as well as with our own reader.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/codecs/Codec.h"

using namespace testutil;

namespace {

// Describes the PNG that MakePng writes; colorType and bitDepth go straight into IHDR, so they
// must form a combination that PNG allows.
struct PngFixture {
  int width = 5, height = 4;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  // One alpha value for each palette index, starting at index 0; indices past the end of the list
  // stay opaque, as PNG defines for tRNS.
  std::vector<png_byte> trnsAlpha;  // palette transparency
  // Writes a single-colour tRNS whose gray field is trnsGrayValue; it is ignored when trnsAlpha is
  // not empty, and for RGB the red, green and blue fields stay zero.
  bool trnsGray = false;
  int trnsGrayValue = 0;
  // The same value is used for both axes; 3780 per metre is about 96 per inch.
  png_uint_32 ppm = 0;  // pHYs in pixels per metre, 0 for none
  // textBefore becomes uncompressed tEXt ahead of the image data; textAfter becomes zTXt after it,
  // through the end info.
  std::vector<std::pair<std::string, std::string>> textBefore, textAfter;
  // Written as a compressed iTXt under the XMP keyword ahead of the image data; an empty string
  // writes no chunk.
  std::string xmp;
  // Sample value for (x, y, channel), at the file's bit depth.
  std::function<int(int, int, int)> sample;
};

// libpng write callback: the io pointer is the vector handed to png_set_write_fn, and each block
// of encoded output is appended to it.
void AppendToVector(png_structp png, png_bytep data, size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}

// Builds an in-memory PNG from the fixture: header chunks and text on the main info, then every
// row for every pass, then the trailing text on a separate end info. Returns an empty vector and
// records a test failure if libpng raises an error.
std::vector<uint8_t> MakePng(const PngFixture& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so any failure in the calls below lands in this
  // branch.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "fixture writer failed";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendToVector, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  // Zero-initialised, so only gray is set; an RGB tRNS from this struct therefore names black.
  png_color_16 tc{};
  tc.gray = png_uint_16(s.trnsGrayValue);
  // Palette alpha takes precedence, so at most one tRNS is set.
  if (!s.trnsAlpha.empty())
    png_set_tRNS(png, info, s.trnsAlpha.data(), int(s.trnsAlpha.size()), nullptr);
  else if (s.trnsGray)
    png_set_tRNS(png, info, nullptr, 0, &tc);
  if (s.ppm) png_set_pHYs(png, info, s.ppm, s.ppm, PNG_RESOLUTION_METER);
  // The png_text entries point into the fixture's strings and a literal; these must stay unchanged
  // until png_write_info has written them.
  std::vector<png_text> before;
  for (auto& kv : s.textBefore) {
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(kv.first.c_str());
    t.text = const_cast<char*>(kv.second.c_str());
    before.push_back(t);
  }
  if (!s.xmp.empty()) {
    png_text t{};
    // An iTXt compression mode, so the XMP is stored as a compressed iTXt rather than as zTXt.
    t.compression = PNG_ITXT_COMPRESSION_zTXt;
    t.key = const_cast<char*>("XML:com.adobe.xmp");
    t.text = const_cast<char*>(s.xmp.c_str());
    before.push_back(t);
  }
  if (!before.empty()) png_set_text(png, info, before.data(), int(before.size()));
  // Writes the signature and every chunk set so far, text included, before any row.
  png_write_info(png, info);
  // 1 for gray or palette, 2 for gray+alpha, 3 for RGB and 4 for RGBA; the sample callback is
  // asked for this many channels.
  const int channels = png_get_channels(png, info);
  // Returns 7 for Adam7 and 1 otherwise; libpng wants every full row once per pass and picks each
  // pass's pixels out of them itself.
  const int passes = png_set_interlace_handling(png);
  const size_t rowBytes = png_get_rowbytes(png, info);
  // Packed row length: for example 11 pixels at 4 bits take 6 bytes, and 11 RGB pixels at 16 bits
  // take 66.
  std::vector<png_byte> row(rowBytes);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < s.height; ++y) {
      // Cleared for each row because sub-byte depths OR their samples into place.
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < s.width; ++x)
        for (int c = 0; c < channels; ++c) {
          const int v = s.sample(x, y, c);
          const int i = x * channels + c;
          // Sixteen-bit samples are stored big-endian, high byte first, as PNG requires.
          if (s.bitDepth == 16) {
            row[size_t(2 * i)] = png_byte(v >> 8);
            row[size_t(2 * i + 1)] = png_byte(v);
          } else if (s.bitDepth == 8) {
            row[size_t(i)] = png_byte(v);
          } else {
            // The leftmost pixel goes into the high bits: at 4 bits, i = 3 gives perByte 2 and
            // shift 8 - 4 * 2 = 0, the low nibble of byte 1; at 1 bit, i = 0 gives shift 7. The
            // value is not masked, so the sample must fit in bitDepth bits.
            const int perByte = 8 / s.bitDepth;
            const int shift = 8 - s.bitDepth * (i % perByte + 1);
            row[size_t(i / perByte)] |= png_byte(v << shift);
          }
        }
      png_write_row(png, row.data());
    }
  // Text set on this info is written after the image data by png_write_end.
  png_infop endInfo = png_create_info_struct(png);
  std::vector<png_text> after;
  for (auto& kv : s.textAfter) {
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_zTXt;
    t.key = const_cast<char*>(kv.first.c_str());
    t.text = const_cast<char*>(kv.second.c_str());
    after.push_back(t);
  }
  if (!after.empty()) png_set_text(png, endInfo, after.data(), int(after.size()));
  // Writes the trailing text chunks and IEND.
  png_write_end(png, endInfo);
  png_destroy_info_struct(png, &endInfo);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// Each case decodes an 11 x 9 fixture and checks the format, the reported parameters, the colour
// at (2, 1) and the alpha at (0, 0) and (3, 3).
TEST(PngRead, ColourTypesAndDepths) {
  struct Case {
    const char* name;
    int colorType, bitDepth;
    bool interlace;
    int expectSamples;
    PixelFormat format;
    uint32_t rgbAt21;  // expected colour at (2, 1)
    bool alpha;
    int alphaAt00;
  };
  // Only 1-bit gray stays Bw1; other depths expand to Rgb24 while BitsPerSample still reports the
  // file's depth. gray4 sample 3 scales by 17 to 51 (0x33), gray16 0x8080 becomes 0x80, palette
  // index 1 is green, and the RGB cases store 0x10, 0x20, 0x30 at (2, 1).
  const Case cases[] = {
      {"gray1", PNG_COLOR_TYPE_GRAY, 1, false, 1, PixelFormat::Bw1, 0xFFFFFF, false, 255},
      {"gray4", PNG_COLOR_TYPE_GRAY, 4, false, 1, PixelFormat::Rgb24, 0x333333, false, 255},
      {"gray16", PNG_COLOR_TYPE_GRAY, 16, true, 1, PixelFormat::Rgb24, 0x808080, false, 255},
      {"palette4+tRNS", PNG_COLOR_TYPE_PALETTE, 4, false, 1, PixelFormat::Rgb24, 0x00FF00, true, 0},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, 3, PixelFormat::Rgb24, 0x102030, false, 255},
      {"rgb16 interlaced", PNG_COLOR_TYPE_RGB, 16, true, 3, PixelFormat::Rgb24, 0x102030, false, 255},
      {"rgba8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, 4, PixelFormat::Rgb24, 0x102030, true, 0},
      {"gray+alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 2, PixelFormat::Rgb24, 0x808080, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngFixture s;
    s.width = 11, s.height = 9;  // odd sizes exercise partial bytes and interlace passes
    s.colorType = c.colorType, s.bitDepth = c.bitDepth, s.interlace = c.interlace;
    // Used as a mask for the gray ramp; at 16 bits it is 65535.
    const int max = (1 << c.bitDepth) - 1;
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
      s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
      s.trnsAlpha = {0};  // entry 0 transparent
      // Index 1 (green) at (2, 1), index 0 (transparent red) at (0, 0), and opaque blue everywhere
      // else.
      s.sample = [](int x, int y, int) { return (x == 2 && y == 1) ? 1 : (x + y == 0 ? 0 : 2); };
    } else if (c.colorType == PNG_COLOR_TYPE_GRAY || c.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
      // Captures the case by reference; this is fine because MakePng calls the lambda before the
      // loop moves on.
      s.sample = [&](int x, int y, int ch) {
        // Channel 1 exists only for gray+alpha: pixel (0, 0) is fully transparent and the rest are
        // opaque.
        if (ch == 1) return x + y == 0 ? 0 : 255;  // alpha
        if (x == 2 && y == 1) return c.bitDepth == 1 ? 1 : c.bitDepth == 4 ? 3 : c.bitDepth == 16 ? 0x8080 : 128;
        return (x * 7 + y) & max;
      };
    } else {
      s.sample = [&](int x, int y, int ch) {
        if (ch == 3) return x + y == 0 ? 0 : 255;
        // At (2, 1) the channels get 0x10, 0x20 and 0x30; multiplying by 257 for 16 bits gives
        // 0x1010, so both bytes match and the 8-bit reduction yields 0x10.
        const int v8 = (x == 2 && y == 1) ? 0x10 * (ch + 1) : (x * 20 + y * 3 + ch * 50) & 0xFF;
        return c.bitDepth == 16 ? v8 * 257 : v8;
      };
    }
    const auto bytes = MakePng(s);
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadPng, bytes, &img, p, err)) << err.toStdString();
    EXPECT_EQ(img.Width(), 11);
    EXPECT_EQ(img.Height(), 9);
    EXPECT_EQ(img.Format(), c.format);
    EXPECT_EQ(p.BitsPerSample, c.bitDepth);
    EXPECT_EQ(p.SamplesPerPixel, c.expectSamples);
    EXPECT_EQ(p.PngInterlaced, c.interlace);
    // A colour map is reported only for palette files, holding all 3 entries.
    EXPECT_EQ(p.ColorMap.size(), c.colorType == PNG_COLOR_TYPE_PALETTE ? 3u : 0u);
    if (c.format == PixelFormat::Bw1) {
      EXPECT_TRUE(img.BwPixel(2, 1));
      EXPECT_FALSE(img.BwPixel(0, 0));
    } else {
      EXPECT_EQ(Rgb(img, 2, 1), c.rgbAt21);
    }
    EXPECT_EQ(img.HasAlpha(), c.alpha);
    // Images without alpha report 255; the alpha cases made (0, 0) transparent.
    EXPECT_EQ(img.AlphaAt(0, 0), c.alphaAt00);
    EXPECT_EQ(img.AlphaAt(3, 3), 255);
    if (c.alpha) {
      EXPECT_FALSE(img.Alpha().AlphaFull());
    }
  }
}

// A 1-bit gray tRNS of value 1 makes every odd column transparent: (0, 0) holds 0 and stays 255,
// while (1, 0) holds 1 and gets alpha 0; the image keeps its Bw1 format.
TEST(PngRead, BilevelTransparentGrayLevel) {
  PngFixture s;
  s.colorType = PNG_COLOR_TYPE_GRAY, s.bitDepth = 1;
  s.trnsGray = true, s.trnsGrayValue = 1;  // white is transparent
  s.sample = [](int x, int, int) { return x & 1; };
  ImageBuffer img;
  ImageParams p;
  QString err;
  ASSERT_TRUE(Decode(codecs::ReadPng, MakePng(s), &img, p, err)) << err.toStdString();
  EXPECT_EQ(img.Format(), PixelFormat::Bw1);
  ASSERT_TRUE(img.HasAlpha());
  EXPECT_EQ(img.AlphaAt(0, 0), 255);
  EXPECT_EQ(img.AlphaAt(1, 0), 0);
  EXPECT_FALSE(img.Alpha().AlphaFull());
}

TEST(PngRead, ResolutionTextAndXmp) {
  PngFixture s;
  s.ppm = 3780;  // 96 DPI
  // The second value is Latin-1 bytes, as tEXt stores them; the reader must return the Unicode
  // string compared below.
  s.textBefore = {{"Title", "Harbour at dawn"}, {"Author", "J\xE9r\xF4me"}};
  s.textAfter = {{"Comment", "written after the image data"}};
  s.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  s.sample = [](int, int, int) { return 7; };
  const auto bytes = MakePng(s);
  // The pass with a null image reads only information, yet must report the same metadata,
  // including text found after the image data.
  for (bool decode : {true, false}) {
    SCOPED_TRACE(decode ? "decode" : "information only");
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadPng, bytes, decode ? &img : nullptr, p, err)) << err.toStdString();
    EXPECT_EQ(img.IsEmpty(), !decode);
    EXPECT_EQ(p.Width, 5);
    EXPECT_EQ(p.Height, 4);
    EXPECT_EQ(p.DpiX, 96);
    EXPECT_EQ(p.DpiY, 96);
    // Header text comes first and trailing text after it; the XMP iTXt is reported only through
    // Xmp, not among the keys.
    EXPECT_EQ(p.PngTextKeys, (QStringList{"Title", "Author", "Comment"}));
    EXPECT_EQ(p.PngTextValues,
              (QStringList{"Harbour at dawn", QString::fromUtf8("J\u00e9r\u00f4me"), "written after the image data"}));
    EXPECT_EQ(p.Xmp.toStdString(), s.xmp);
  }
  // No pHYs chunk: the default resolution.
  PngFixture plain;
  plain.sample = [](int, int, int) { return 0; };
  ImageParams p;
  // Stale values must be overwritten: without pHYs the reader reports 300.
  p.DpiX = p.DpiY = 72;  // left over from an earlier file
  QString err;
  ASSERT_TRUE(Decode(codecs::ReadPng, MakePng(plain), nullptr, p, err));
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.DpiY, 300);
}

TEST(PngRead, CompressedTextIsBounded) {
  // Many small zTXt chunks that inflate to large texts: only a bounded number is kept.
  PngFixture s;
  s.sample = [](int, int, int) { return 1; };
  // 100 chunks of 256 KiB each would inflate to 25 MiB, while the repeated letter compresses to a
  // file far smaller than that.
  const std::string big(256 * 1024, 'z');
  for (int i = 0; i < 100; ++i) s.textAfter.push_back({"Note" + std::to_string(i), big});
  const auto bytes = MakePng(s);
  // Confirms the premise that the compressed file is small, so any limit must apply to inflated
  // text rather than to file size.
  ASSERT_LT(bytes.size(), 200000u);
  for (bool decode : {true, false}) {
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadPng, bytes, decode ? &img : nullptr, p, err)) << err.toStdString();
    EXPECT_GT(p.PngTextKeys.size(), 0);
    // Some text must be kept, but never more than 64 keys, in both the decoding and the
    // information-only pass.
    EXPECT_LE(p.PngTextKeys.size(), 64);
  }
}

TEST(PngRead, MalformedInputFailsCleanly) {
  PngFixture s;
  s.width = 40, s.height = 30;
  s.sample = [](int x, int y, int c) { return (x * 13 + y * 7 + c * 91) & 0xFF; };
  const auto good = MakePng(s);
  // Truncations: inside the signature, the header, the image data.
  for (size_t len : {size_t(4), size_t(20), size_t(40), good.size() / 2, good.size() - 20}) {
    SCOPED_TRACE(len);
    ExpectRefused(codecs::ReadPng, Bytes(good.begin(), good.begin() + ptrdiff_t(len)));
  }
  // Oversized header (valid CRC): refused before any allocation.
  {
    // The first 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, data 13
    // and CRC 4.
    std::vector<uint8_t> big(good.begin(), good.begin() + 33);
    const uint32_t w = 100000, h = 100000;
    // Width sits at offsets 16 to 19 and height at 20 to 23, both big-endian.
    for (int i = 0; i < 4; ++i) big[size_t(16 + i)] = uint8_t(w >> (24 - 8 * i)), big[size_t(20 + i)] = uint8_t(h >> (24 - 8 * i));
    // The CRC covers the type and data, 4 + 13 = 17 bytes from offset 12, so the reader sees a
    // well-formed chunk and must reject it on size alone.
    const uint32_t crc = uint32_t(crc32(0, big.data() + 12, 17));
    for (int i = 0; i < 4; ++i) big[size_t(29 + i)] = uint8_t(crc >> (24 - 8 * i));
    // The rest of the good file follows unchanged, so only the dimensions differ.
    big.insert(big.end(), good.begin() + 33, good.end());
    const QString err = ExpectRefused(codecs::ReadPng, big);
    EXPECT_TRUE(err.contains("too large")) << err.toStdString();
  }
  // Truncated and damaged copies never crash; failures carry a message.
  HostileSweep(codecs::ReadPng, good, 300);
}

// Each case writes a 37 x 41 file, loads it plainly, then loads it through a sink and checks that
// the results match and that rows were streamed exactly when the case says so. Per the table,
// streaming happens only for non-interlaced files without tRNS or alpha at depths of 4 bits or
// more.
TEST(PngRead, RowsGoToASinkOnlyForPlainRgbPictures) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    int colorType, bitDepth;
    bool interlace, trns;
    bool streamed;
  };
  const Case cases[] = {
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, true},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false, true},
      {"gray8", PNG_COLOR_TYPE_GRAY, 8, false, false, true},
      {"gray16", PNG_COLOR_TYPE_GRAY, 16, false, false, true},
      {"gray4", PNG_COLOR_TYPE_GRAY, 4, false, false, true},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, false, true},
      {"palette8+tRNS", PNG_COLOR_TYPE_PALETTE, 8, false, true, false},
      {"rgb8+tRNS", PNG_COLOR_TYPE_RGB, 8, false, true, false},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, false},
      {"gray+alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false, false},
      {"rgb8 interlaced", PNG_COLOR_TYPE_RGB, 8, true, false, false},
      {"gray1", PNG_COLOR_TYPE_GRAY, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngFixture s;
    s.width = 37, s.height = 41;  // more rows than one group, the last group partial
    s.colorType = c.colorType, s.bitDepth = c.bitDepth, s.interlace = c.interlace;
    s.ppm = 3780;
    s.textBefore = {{"Title", "before"}};
    s.textAfter = {{"Comment", "after"}};
    const int max = (1 << c.bitDepth) - 1;
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
      // 200 entries; the blue value wraps at 256, and the sample below takes its index modulo 200
      // so that it stays inside the palette.
      for (int i = 0; i < 200; ++i) s.palette.push_back({png_byte(i), png_byte(255 - i), png_byte(i * 7)});
      // Entry 0 is fully transparent and entry 1 is half transparent.
      if (c.trns) s.trnsAlpha = {0, 128};
    } else if (c.trns) {
      // Both the RGB and palette cases with tRNS are expected not to stream.
      s.trnsGray = true;  // the RGB fixture's transparent colour is (0, 0, 0)
    }
    s.sample = [&](int x, int y, int ch) {
      if (c.colorType == PNG_COLOR_TYPE_PALETTE) return (x * 5 + y * 3) % 200;
      // The factor is 1 at depths up to 8 and 258 at 16, which spreads values over the whole
      // range; the mask keeps each value within the depth, for example 0 to 15 at 4 bits.
      return ((x * 37 + y * 101 + ch * 53) * (max / 255 + 1) + x) & max;
    };
    const QString path = dir.filePath(QString::fromLatin1(c.name) + ".png");
    ASSERT_TRUE(WriteFile(path, MakePng(s)));

    ImageBuffer plain;
    ImageParams plainParams;
    ASSERT_TRUE(LoadImage(path, plain, plainParams).ok);
    const ImageParams streamedParams = ExpectSinkLoadMatches(path, c.streamed);
    // Text before and after the image data must both be reported on the sink path too.
    EXPECT_EQ(streamedParams.PngTextKeys, (QStringList{"Title", "Comment"}));
    EXPECT_EQ(streamedParams.PngTextValues, plainParams.PngTextValues);
  }
}

TEST(PngRead, SinkFailuresKeepTheReadersMessages) {
  PngFixture s;
  s.width = 40, s.height = 30;
  s.sample = [](int x, int y, int c) { return (x * 13 + y * 7 + c * 91) & 0xFF; };
  const auto good = MakePng(s);
  const Bytes truncated(good.begin(), good.begin() + ptrdiff_t(good.size() / 2));
  // The truncated file must fail inside the reader without a fixed message; the good file with a
  // refusing sink must report "Not enough memory".
  const SinkFailureCase cases[] = {
      {"truncated", truncated, false, nullptr},
      {"sink short of memory", good, true, "Not enough memory"},
  };
  for (const SinkFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSinkLoadFails(codecs::ReadPng, c.file, c.refuseBegin, c.error);
  }
}

namespace {

// Holds what RoundTrip produced: the decoded image, its parameters and the pngcheck -v output.
struct WriteResult {
  ImageBuffer image;
  ImageParams params;
  std::string pngcheck;
};

// Writes src with p to dir/name.png, decodes the written bytes and runs pngcheck on the file. Each
// check is non-fatal, so a result always comes back; p is taken by value and the caller's copy is
// left unchanged.
WriteResult RoundTrip(const QString& dir, const char* name, const ImageBuffer& src, ImageParams p) {
  WriteResult r;
  const QString path = QDir(dir).filePath(QString::fromLatin1(name) + ".png");
  QString err;
  EXPECT_TRUE(codecs::WritePng(path, src, p, err)) << err.toStdString();
  const auto bytes = ReadBytes(path);
  EXPECT_TRUE(Decode(codecs::ReadPng, bytes, &r.image, r.params, err)) << err.toStdString();
  r.pngcheck = ToolText(QStringLiteral("pngcheck"), {QStringLiteral("-v"), path});
  EXPECT_NE(r.pngcheck.find("No errors detected"), std::string::npos) << r.pngcheck;
  return r;
}

// Rgb24 test image: the first byte ramps across the width, the second down the height, and the
// third is x * y modulo 256, which gives many distinct colours.
ImageBuffer Photo(int w, int h) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 3 * x;
      p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x * y) & 0xFF);
    }
  return img;
}

}  // namespace

TEST(PngWrite, LayoutsFromSourceParameters) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ImageBuffer photo = Photo(37, 23);

  // Two corners fully transparent and one partial value, so only an alpha channel can hold these
  // pixels.
  ImageBuffer corners = photo;  // transparent corners
  corners.SetAlpha(0, 0, 0);
  corners.SetAlpha(36, 22, 0);
  corners.SetAlpha(1, 0, 128);

  // k runs from 0 to 15, so the image has exactly 16 distinct colours.
  ImageBuffer sixteen(photo);  // 16 colours
  for (int y = 0; y < sixteen.Height(); ++y)
    for (int x = 0; x < sixteen.Width(); ++x) {
      uint8_t* p = sixteen.Row(y) + 3 * x;
      const int k = (x / 3 + y) % 16;
      p[0] = uint8_t(k * 16), p[1] = uint8_t(255 - k * 10), p[2] = uint8_t(k * 5);
    }

  ImageBuffer gray(photo);
  for (int y = 0; y < gray.Height(); ++y)
    for (int x = 0; x < gray.Width(); ++x) {
      uint8_t* p = gray.Row(y) + 3 * x;
      // Equal channels make every pixel gray; the largest value is 36 * 7 = 252, so nothing wraps.
      p[0] = p[1] = p[2] = uint8_t(x * 7);
    }

  ImageBuffer two(photo);  // two colours from a one-bit paletted source
  for (int y = 0; y < two.Height(); ++y)
    for (int x = 0; x < two.Width(); ++x) {
      uint8_t* p = two.Row(y) + 3 * x;
      const bool red = (x + y) % 3 == 0;
      p[0] = red ? 0 : 200, p[1] = red ? 0 : 50, p[2] = red ? 255 : 0;
    }

  ImageBuffer bw;
  bw.Allocate(37, 23, PixelFormat::Bw1);
  bw.FillBuffer(0);
  // Row 5 gets every even column set; the round trip checks (4, 5) set and (3, 5) clear.
  for (int x = 0; x < 37; x += 2) bw.SetBwPixel(x, 5, true);

  struct Case {
    const char* name;
    const ImageBuffer* src;
    int bits, samples;
    const char* type;  // what pngcheck reports
    int expectBits, expectSamples;
    size_t paletteSize;
    bool alpha;
  };
  // Requested bits and samples are hints: one sample gives grayscale for gray pixels and a palette
  // otherwise, 4-bit gray is written as 8, and the 851-colour image with alpha is reduced to 256
  // palette entries while keeping its transparency; two colours from a 1-bit request come back as
  // an 8-bit palette of 2.
  const Case cases[] = {
      {"rgb", &photo, 8, 3, "RGB", 8, 3, 0, false},
      {"corners", &corners, 8, 3, "RGB+alpha", 8, 4, 0, true},
      {"sixteen", &sixteen, 8, 1, "palette", 8, 1, 16, false},
      {"gray8", &gray, 8, 1, "grayscale", 8, 1, 0, false},
      {"gray16", &gray, 16, 1, "grayscale", 16, 1, 0, false},
      {"gray4 becomes 8", &gray, 4, 1, "grayscale", 8, 1, 0, false},
      {"bilevel", &bw, 1, 1, "grayscale", 1, 1, 0, false},
      {"bilevel source as rgb", &bw, 8, 3, "RGB", 8, 3, 0, false},
      {"palette with alpha", &corners, 8, 1, "palette", 8, 1, 256, true},
      {"one bit, two colours", &two, 1, 1, "palette", 8, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParams p;
    p.BitsPerSample = c.bits, p.SamplesPerPixel = c.samples;
    // 72 and 150 per inch become 2835 and 5906 per metre after rounding (72 / 0.0254 is about
    // 2834.6, 150 / 0.0254 about 5905.5), which is what pngcheck must show.
    p.DpiX = 72, p.DpiY = 150;
    WriteResult r = RoundTrip(dir.path(), c.name, *c.src, p);
    EXPECT_NE(r.pngcheck.find(c.type), std::string::npos) << r.pngcheck;
    EXPECT_EQ(r.params.BitsPerSample, c.expectBits);
    EXPECT_EQ(r.params.SamplesPerPixel, c.expectSamples);
    EXPECT_EQ(r.params.ColorMap.size(), c.paletteSize);
    EXPECT_EQ(r.params.DpiX, 72);
    EXPECT_EQ(r.params.DpiY, 150);
    EXPECT_NE(r.pngcheck.find("2835x5906 pixels/meter"), std::string::npos) << r.pngcheck;
    EXPECT_EQ(r.image.HasAlpha(), c.alpha);
    if (c.alpha) {
      EXPECT_EQ(r.image.AlphaAt(0, 0), 0);
      EXPECT_EQ(r.image.AlphaAt(36, 22), 0);
      EXPECT_EQ(r.image.AlphaAt(5, 5), 255);
    }
    // Only a Bw1 source written at 1 bit comes back as Bw1.
    if (c.src == &bw && c.bits == 1) {
      ASSERT_EQ(r.image.Format(), PixelFormat::Bw1);
      EXPECT_TRUE(r.image.BwPixel(4, 5));
      EXPECT_FALSE(r.image.BwPixel(3, 5));
    }
  }
}

TEST(PngWrite, PixelsSurviveExactLayouts) {
  QTemporaryDir dir;
  ImageBuffer photo = Photo(19, 13);
  // A single partial alpha value forces an alpha channel, which must survive along with every
  // colour.
  photo.SetAlpha(3, 4, 77);
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace);
    ImageParams p;
    p.PngInterlaced = interlace;
    p.PngFilter = 5;
    WriteResult r = RoundTrip(dir.path(), interlace ? "i" : "n", photo, p);
    EXPECT_EQ(r.params.PngInterlaced, interlace);
    ASSERT_EQ(r.image.Width(), 19);
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 19; ++x) {
        ASSERT_EQ(Rgb(r.image, x, y), Rgb(photo, x, y)) << x << "," << y;
        ASSERT_EQ(r.image.AlphaAt(x, y), photo.AlphaAt(x, y));
      }
  }
}

TEST(PngWrite, TextChunksAndClearInfo) {
  QTemporaryDir dir;
  ImageBuffer photo = Photo(8, 8);
  ImageParams p;
  // Keys and values pair by index: Title with Quay, the tab key with x (skipped), Comment with the
  // CJK text; Orphan has no value and is dropped.
  p.PngTextKeys = {"Title", "\t", "Comment", "Orphan"};  // a key of control characters is skipped
  p.PngTextValues = {"Quay", "x", QString::fromUtf8("\u65e5\u672c")};  // the shorter list decides
  p.DpiX = p.DpiY = 96;
  WriteResult r = RoundTrip(dir.path(), "text", photo, p);
  EXPECT_EQ(r.params.PngTextKeys, (QStringList{"Title", "Comment"}));
  EXPECT_EQ(r.params.PngTextValues, (QStringList{"Quay", QString::fromUtf8("\u65e5\u672c")}));
  EXPECT_NE(r.pngcheck.find("tEXt"), std::string::npos);

  // Clearing drops every text chunk but keeps the resolution, so pHYs and 96 per inch remain.
  p.ClearInfo();
  WriteResult cleared = RoundTrip(dir.path(), "cleared", photo, p);
  EXPECT_TRUE(cleared.params.PngTextKeys.isEmpty());
  EXPECT_EQ(cleared.pngcheck.find("tEXt"), std::string::npos) << cleared.pngcheck;
  EXPECT_EQ(cleared.pngcheck.find("iTXt"), std::string::npos) << cleared.pngcheck;
  EXPECT_NE(cleared.pngcheck.find("pHYs"), std::string::npos);
  EXPECT_EQ(cleared.params.DpiX, 96);
}

TEST(PngWrite, FilterCompressionAndBackground) {
  QTemporaryDir dir;
  ImageBuffer photo = Photo(64, 16);
  ImageParams p;
  p.PngFilter = 0;
  p.PngCompression = 0;
  p.PngBackground = MakeColor(255, 0, 0);
  WriteResult stored = RoundTrip(dir.path(), "none", photo, p);
  // bKGD in an RGB file stores 16-bit fields, so red 255 appears as 0x00ff.
  EXPECT_NE(stored.pngcheck.find("red = 0x00ff, green = 0x0000, blue = 0x0000"), std::string::npos)
      << stored.pngcheck;
  const std::string rows =
      ToolText(QStringLiteral("pngcheck"), {QStringLiteral("-vv"), dir.filePath("none.png")});
  // With filtering off, pngcheck -vv lists filter type 0 for every row.
  EXPECT_NE(rows.find("0 0 0 0 0 0 0 0"), std::string::npos) << rows;
  p.PngCompression = 9;
  p.PngFilter = 5;
  RoundTrip(dir.path(), "all", photo, p);
  // Maximum compression with filtering must give a smaller file than the stored, unfiltered one.
  EXPECT_LT(QFileInfo(dir.filePath("all.png")).size(), QFileInfo(dir.filePath("none.png")).size());
}

TEST(PngWrite, UnwritablePathFails) {
  ImageBuffer photo = Photo(4, 4);
  ImageParams p;
  QString err;
  EXPECT_FALSE(codecs::WritePng("/nonexistent-dir/x.png", photo, p, err));
  // The message must begin with "Cannot create file" when the directory does not exist.
  EXPECT_TRUE(err.startsWith("Cannot create file")) << err.toStdString();
}
