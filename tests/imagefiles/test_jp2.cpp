// JPEG 2000 reader and writers: lossless round trips of both forms, layouts, resolution,
// and hostile input.
#include <gtest/gtest.h>
#include <openjpeg-2.5/openjpeg.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <random>

#include "imagefiles/codecs/Codec.h"

namespace {

// Reads the whole file; a failed open is only a non-fatal expectation naming the path, so the test
// goes on and the decode assertion that follows reports the failure.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

// Wraps the bytes in a CodecInput that points into the QByteArray's own buffer, so `bytes` must
// stay alive for the whole call. Tests pass a null image to ask for header fields only, as
// RgbIsLossless does before its full decode.
bool Decode(const QByteArray& bytes, ImageBuffer* image, ImageParams& params, QString& error) {
  CodecInput in;
  in.data = reinterpret_cast<const uint8_t*>(bytes.constData());
  in.size = size_t(bytes.size());
  return codecs::ReadJp2(in, image, params, error);
}

// A picture with a different colour in every pixel.
ImageBuffer Gradient(int w, int h) {
  // Rgb24 rows hold B, G, R in that order. Values wrap modulo 256, e.g. x = 2, y = 1 gives blue
  // 15, green 14, red 244, while x = 39, y = 32 gives blue 305 → 49. Neighbouring pixels always
  // differ, so a shifted or swapped row or channel is caught.
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + x * 3;
      p[0] = uint8_t(x * 7 + y);       // blue
      p[1] = uint8_t(y * 11 + 3);      // green
      p[2] = uint8_t(255 - x * 5 - y); // red
    }
  return img;
}

// Compares only Width * 3 bytes per row, so any row padding is ignored. Only b's format is
// checked. The ASSERTs here return from this helper, not from the calling test.
void ExpectSamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  ASSERT_EQ(b.Format(), PixelFormat::Rgb24);
  for (int y = 0; y < a.Height(); ++y)
    ASSERT_EQ(0, std::memcmp(a.Row(y), b.Row(y), size_t(a.Width()) * 3)) << "row " << y;
}

using Writer = bool (*)(const QString&, const ImageBuffer&, ImageParams&, QString&);

// One writer and size per instance; `name` becomes the test suffix and `ext` also decides whether
// the resolution check applies.
struct RoundTripCase {
  const char* name;
  Writer writer;
  const char* ext;
  int w, h;
};

class Jp2RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Lossless RGB round trip; the tiny sizes exercise the resolution-level clamp.
TEST_P(Jp2RoundTrip, RgbIsLossless) {
  const RoundTripCase& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("out.") + c.ext);
  ImageBuffer src = Gradient(c.w, c.h);
  ImageParams wp;
  // Different X and Y values, so a swap of the two axes on write or read is caught.
  wp.DpiX = 150;
  wp.DpiY = 72;
  QString error;
  ASSERT_TRUE(c.writer(path, src, wp, error)) << error.toStdString();

  const QByteArray bytes = ReadAll(path);
  ImageParams info;
  // Header-only pass with a null image: the header fields must be filled without a pixel buffer.
  ASSERT_TRUE(Decode(bytes, nullptr, info, error)) << error.toStdString();
  EXPECT_EQ(info.Width, c.w);
  EXPECT_EQ(info.Height, c.h);
  EXPECT_EQ(info.SamplesPerPixel, 3);
  EXPECT_EQ(info.BitsPerSample, 8);

  ImageBuffer out;
  ImageParams rp;
  ASSERT_TRUE(Decode(bytes, &out, rp, error)) << error.toStdString();
  ExpectSamePixels(src, out);
  EXPECT_FALSE(out.HasAlpha());
  if (std::strcmp(c.ext, "jp2") == 0) {  // only the file format carries a resolution
    EXPECT_EQ(rp.DpiX, 150);
    EXPECT_EQ(rp.DpiY, 72);
  }
}

// The 5x3 and 1x1 sizes are smaller than the usual number of resolution levels allows, so the
// writer must lower that number to succeed.
INSTANTIATE_TEST_SUITE_P(
    Forms, Jp2RoundTrip,
    ::testing::Values(RoundTripCase{"jp2", codecs::WriteJp2, "jp2", 40, 33},
                      RoundTripCase{"j2k", codecs::WriteJ2k, "j2k", 40, 33},
                      RoundTripCase{"jp2_tiny", codecs::WriteJp2, "jp2", 5, 3},
                      RoundTripCase{"j2k_single_pixel", codecs::WriteJ2k, "j2k", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Every pixel has B = G = R = x * 30 + y (at most 8 * 30 + 3 = 243, so no wrap). The requested
// single sample plus the alpha set below is read back as two samples.
TEST(Jp2Codec, GreySourceStaysGreyAndAlphaSurvives) {
  QTemporaryDir dir;
  const QString path = dir.filePath("grey.jp2");
  ImageBuffer src;
  src.Allocate(9, 4, PixelFormat::Rgb24);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) std::memset(src.Row(y) + x * 3, x * 30 + y, 3);
  // Only these two pixels get an alpha; every other pixel must read back fully opaque (255).
  src.SetAlpha(2, 1, 0);
  src.SetAlpha(3, 1, 128);
  ImageParams wp;
  wp.SamplesPerPixel = 1;
  QString error;
  ASSERT_TRUE(codecs::WriteJp2(path, src, wp, error)) << error.toStdString();

  ImageBuffer out;
  ImageParams rp;
  ASSERT_TRUE(Decode(ReadAll(path), &out, rp, error)) << error.toStdString();
  EXPECT_EQ(rp.SamplesPerPixel, 2);  // grey + alpha
  ExpectSamePixels(src, out);
  ASSERT_TRUE(out.HasAlpha());
  EXPECT_TRUE(out.HasTransparency());
  EXPECT_EQ(out.AlphaAt(2, 1), 0);
  EXPECT_EQ(out.AlphaAt(3, 1), 128);
  EXPECT_EQ(out.AlphaAt(0, 0), 255);
}

// Gradient pixels have three different channels, so the pixel check passes only if the writer
// keeps colour even though SamplesPerPixel = 1 is requested.
TEST(Jp2Codec, ColouredImageWithGreySourceLayoutKeepsItsColours) {
  // A grey source that was colourised before saving must not lose its colours.
  QTemporaryDir dir;
  const QString path = dir.filePath("c.j2k");
  ImageBuffer src = Gradient(8, 8);
  ImageParams wp;
  wp.SamplesPerPixel = 1;
  QString error;
  ASSERT_TRUE(codecs::WriteJ2k(path, src, wp, error)) << error.toStdString();
  ImageBuffer out;
  ImageParams rp;
  ASSERT_TRUE(Decode(ReadAll(path), &out, rp, error));
  ExpectSamePixels(src, out);
}

// A 10x2 bilevel image written as one 16-bit sample. The read-back is indexed as three bytes per
// pixel, and set pixels must come back as 255, clear ones as 0.
TEST(Jp2Codec, SixteenBitLayoutAndBilevelImage) {
  QTemporaryDir dir;
  const QString path = dir.filePath("bw.jp2");
  ImageBuffer src;
  src.Allocate(10, 2, PixelFormat::Bw1);
  src.FillBuffer(0);
  src.SetBwPixel(3, 0, true);
  src.SetBwPixel(9, 1, true);
  ImageParams wp;
  wp.BitsPerSample = 16;
  wp.SamplesPerPixel = 1;
  QString error;
  ASSERT_TRUE(codecs::WriteJp2(path, src, wp, error)) << error.toStdString();
  ImageBuffer out;
  ImageParams rp;
  ASSERT_TRUE(Decode(ReadAll(path), &out, rp, error)) << error.toStdString();
  EXPECT_EQ(rp.BitsPerSample, 16);
  EXPECT_EQ(rp.SamplesPerPixel, 1);
  ASSERT_EQ(out.Width(), 10);
  EXPECT_EQ(out.Row(0)[3 * 3], 255);
  EXPECT_EQ(out.Row(0)[2 * 3], 0);
  // Byte 9 * 3 + 2 is the red byte of pixel 9 on row 1.
  EXPECT_EQ(out.Row(1)[9 * 3 + 2], 255);
}

// A YCC file with half-width chroma, made with OpenJPEG directly, decodes to RGB.
TEST(Jp2Codec, SubsampledYccDecodesToRgb) {
  QTemporaryDir dir;
  const QString path = dir.filePath("ycc.jp2");
  const int w = 8, h = 4;
  opj_image_cmptparm_t cp[3];
  std::memset(cp, 0, sizeof cp);
  for (int i = 0; i < 3; ++i) {
    // Component 0 (Y) is full width; components 1 and 2 (Cb, Cr) have dx = 2, so each is 4 samples
    // wide for the 8-pixel row.
    cp[i].dx = i ? 2 : 1;
    cp[i].dy = 1;
    cp[i].w = i ? w / 2 : w;
    cp[i].h = h;
    cp[i].prec = 8;
  }
  opj_image_t* img = opj_image_create(3, cp, OPJ_CLRSPC_SYCC);
  ASSERT_NE(img, nullptr);
  // The image extent is set by hand on the created image.
  img->x1 = w;
  img->y1 = h;
  for (int i = 0; i < w * h; ++i) img->comps[0].data[i] = 100;
  for (int i = 0; i < w / 2 * h; ++i) {
    img->comps[1].data[i] = 128;  // Cb neutral
    img->comps[2].data[i] = 128 + 40;  // Cr: towards red
  }
  opj_cparameters_t par;
  opj_set_default_encoder_parameters(&par);
  par.tcp_numlayers = 1;
  par.tcp_rates[0] = 0;
  par.cp_disto_alloc = 1;
  par.numresolution = 2;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  ASSERT_TRUE(opj_setup_encoder(codec, &par, img));
  opj_stream_t* s = opj_stream_create_default_file_stream(QFile::encodeName(path).constData(), OPJ_FALSE);
  // Encodes straight to the file through OpenJPEG, so the reader is tested against a file its own
  // writer cannot make.
  ASSERT_TRUE(opj_start_compress(codec, img, s) && opj_encode(codec, s) && opj_end_compress(codec, s));
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(img);

  ImageBuffer out;
  ImageParams rp;
  QString error;
  ASSERT_TRUE(Decode(ReadAll(path), &out, rp, error)) << error.toStdString();
  ASSERT_EQ(out.Width(), w);
  // Y 100, Cr +40: R = 100 + 1.402*40 = 156, G = 100 - 0.714*40 = 71, B = 100.
  for (int x : {0, 7}) {
    const uint8_t* p = out.Row(3) + x * 3;
    EXPECT_NEAR(p[2], 156, 1);
    EXPECT_NEAR(p[1], 71, 1);
    EXPECT_NEAR(p[0], 100, 1);
  }
}

// One JP2 file and one raw J2K code stream of the same picture are the sources for every
// corruption below.
TEST(Jp2Codec, HostileInputFailsCleanly) {
  QTemporaryDir dir;
  const QString path = dir.filePath("src.jp2");
  ImageParams wp;
  QString error;
  ASSERT_TRUE(codecs::WriteJp2(path, Gradient(64, 48), wp, error));
  const QByteArray good = ReadAll(path);
  const QString j2kPath = dir.filePath("src.j2k");
  ASSERT_TRUE(codecs::WriteJ2k(j2kPath, Gradient(64, 48), wp, error));
  const QByteArray goodJ2k = ReadAll(j2kPath);

  // Not JPEG 2000 at all, and empty input.
  for (const QByteArray& bad : {QByteArray(), QByteArray("GIF89a......"), good.left(11)}) {
    ImageBuffer out;
    ImageParams p;
    EXPECT_FALSE(Decode(bad, &out, p, error));
    EXPECT_FALSE(error.isEmpty());
  }
  // Truncations: the header alone may parse, but a truncated image never decodes.
  for (const QByteArray& src : {good, goodJ2k}) {
    // Cuts run from inside the header up to 10 bytes short of the end, so every truncation point
    // fails, not just an early one.
    for (int cut : {20, 60, 100, int(src.size()) / 2, int(src.size()) - 10}) {
      ImageBuffer out;
      ImageParams p;
      EXPECT_FALSE(Decode(src.left(cut), &out, p, error)) << "cut at " << cut;
    }
  }
  // Random corruption must never crash (results may be anything but a crash).
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    QByteArray bad = (round & 1) ? goodJ2k : good;
    // Six random bytes per round get the low byte of a random value; even rounds use the JP2 file,
    // odd rounds the J2K stream.
    for (int k = 0; k < 6; ++k) bad[int(rng() % uint32_t(bad.size()))] = char(rng());
    ImageBuffer out;
    ImageParams p;
    // The result is ignored on purpose; only a crash or hang would fail this test.
    Decode(bad, &out, p, error);
  }
}

TEST(Jp2Codec, OversizedHeaderIsRefusedBeforeDecoding) {
  // A code stream header (SIZ) declaring 100000 x 100000 pixels.
  QTemporaryDir dir;
  const QString path = dir.filePath("small.j2k");
  ImageParams wp;
  QString error;
  ASSERT_TRUE(codecs::WriteJ2k(path, Gradient(8, 8), wp, error));
  QByteArray bytes = ReadAll(path);
  // A raw code stream opens with the SOC marker (FF 4F) and then the SIZ marker. Within SIZ, Xsiz
  // sits at offset 8, Ysiz at 12 and the tile sizes XTsiz and YTsiz at 24 and 28.
  ASSERT_EQ(uint8_t(bytes[2]), 0xFF);
  ASSERT_EQ(uint8_t(bytes[3]), 0x51);  // SIZ marker
  auto put32 = [&](int at, uint32_t v) {
    // Big-endian: 100000 = 0x000186A0 is written as 00 01 86 A0.
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (24 - 8 * i));
  };
  put32(8, 100000);   // Xsiz
  put32(12, 100000);  // Ysiz
  // The tile size is raised as well, so the header stays consistent and one tile covers the whole
  // oversized image.
  put32(24, 100000);  // XTsiz
  put32(28, 100000);  // YTsiz
  ImageBuffer out;
  ImageParams p;
  // The reader must refuse from the header alone: the error names the size and the output buffer
  // is never allocated.
  EXPECT_FALSE(Decode(bytes, &out, p, error));
  EXPECT_TRUE(error.contains("too large")) << error.toStdString();
  EXPECT_TRUE(out.IsEmpty());
}

}  // namespace
