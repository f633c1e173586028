// WebP reader and writer. Round trips through our own writer and reader, files made by
// cwebp and img2webp decoded by our reader, and our files decoded by dwebp (tool tests are
// skipped when the tools are not installed).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <cmath>
#include <cstring>

#include "codec_test_util.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/codecs/Codec.h"

using namespace testutil;

namespace {

// Channel values of one pattern pixel, shared by MakeImage and MakePam so the images built in
// memory and the ones fed to external tools match.
struct Rgba {
  uint8_t r, g, b, a;
};

// A picture with detail in every channel and alpha values from 0 to 255.
Rgba Pattern(int x, int y) {
  // The uint8_t casts wrap values above 255. Alpha is 0 wherever (x + y) % 5 == 0, for example at
  // (2, 3), and otherwise (x * 40 + y * 9) % 256, for example 40 at (1, 0).
  return {uint8_t(x * 6), uint8_t(y * 10), uint8_t(255 - (x + y) * 3),
          uint8_t((x + y) % 5 == 0 ? 0 : (x * 40 + y * 9) % 256)};
}

// EXPECT_TRUE is used instead of ASSERT_TRUE because gtest ASSERT macros only work in functions
// that return void.
ImageBuffer MakeImage(int w, int h, bool alpha) {
  ImageBuffer img;
  EXPECT_TRUE(img.Allocate(w, h, PixelFormat::Rgb24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgba p = Pattern(x, y);
      // Colour is packed as 0xRRGGBB for SetRgb. Alpha is set separately, and only when requested.
      SetRgb(img, x, y, (uint32_t(p.r) << 16) | (uint32_t(p.g) << 8) | p.b);
      if (alpha) img.SetAlpha(x, y, p.a);
    }
  return img;
}

// Sums squared differences over Width * 3 bytes of each row. For example, an mse of 100 gives 10 *
// log10(65025 / 100) ≈ 28.1 dB, just above the 28 dB bound used below.
double Psnr(const ImageBuffer& a, const ImageBuffer& b) {
  double sum = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width() * 3; ++x) {
      const double d = double(a.Row(y)[x]) - double(b.Row(y)[x]);
      sum += d * d;
    }
  const double mse = sum / (double(a.Width()) * a.Height() * 3);
  // Identical images have an mse of 0, and the log would then be infinite, so a fixed 99 stands
  // in.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Colour is compared even where alpha is 0, so a writer that discards colour under transparency
// fails here. The ASSERTs stop at the first wrong pixel.
void ExpectSamePixels(const ImageBuffer& want, const ImageBuffer& got, bool alpha) {
  ASSERT_EQ(got.Width(), want.Width());
  ASSERT_EQ(got.Height(), want.Height());
  ASSERT_EQ(got.HasAlpha(), alpha);
  for (int y = 0; y < want.Height(); ++y)
    for (int x = 0; x < want.Width(); ++x) {
      ASSERT_EQ(Rgb(got, x, y), Rgb(want, x, y)) << x << "," << y;
      ASSERT_EQ(got.AlphaAt(x, y), want.AlphaAt(x, y)) << x << "," << y;
    }
}

// A PAM (RGB_ALPHA) or PPM file of the pattern, as cwebp reads it.
QByteArray MakePam(int w, int h, bool alpha) {
  // With alpha this is a P7 PAM file with four samples per pixel, and without it a binary P6 PPM.
  // Both are followed by raw bytes in row order.
  QByteArray out = alpha ? QStringLiteral("P7\nWIDTH %1\nHEIGHT %2\nDEPTH 4\nMAXVAL 255\n"
                                          "TUPLTYPE RGB_ALPHA\nENDHDR\n")
                               .arg(w)
                               .arg(h)
                               .toLatin1()
                         : QStringLiteral("P6\n%1 %2\n255\n").arg(w).arg(h).toLatin1();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgba p = Pattern(x, y);
      out.append(char(p.r)).append(char(p.g)).append(char(p.b));
      if (alpha) out.append(char(p.a));
    }
  return out;
}

constexpr int kW = 37, kH = 23;

}  // namespace

TEST(WebP, RoundTripsLosslessExactlyAndLossyWithinBound) {
  struct Case {
    const char* name;
    bool lossless, alpha;
    int quality;
  };
  const Case cases[] = {
      {"lossless", true, false, 90},
      {"lossless with alpha keeps colour under transparency", true, true, 90},
      {"lossless fastest", true, true, 0},
      {"lossy", false, false, 90},
      {"lossy with alpha", false, true, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageBuffer src = MakeImage(kW, kH, c.alpha);
    ImageParams wp;
    // A quality of 0 on a lossless case is still expected to round-trip exactly, because lossless
    // cases are checked pixel by pixel.
    wp.WebPLossless = c.lossless;
    wp.WebPQuality = c.quality;
    TempFiles tmp;
    const Bytes file = tmp.Write(codecs::WriteWebP, src, wp, QStringLiteral("a.webp"));
    ASSERT_FALSE(file.empty());
    // The written bytes must also be recognised as WebP by content alone.
    EXPECT_EQ(DetectFormatFromBytes(file.data(), file.size()), ImageFileFormat::WebP);
    ImageBuffer got;
    ImageParams rp;
    ASSERT_TRUE(Decode(codecs::ReadWebP, file, got, rp));
    // The reader reports 4 samples when the file carries alpha and 3 otherwise.
    EXPECT_EQ(rp.SamplesPerPixel, c.alpha ? 4 : 3);
    if (c.lossless) {
      ExpectSamePixels(src, got, c.alpha);
    } else {
      EXPECT_GT(Psnr(src, got), 28.0);
      ASSERT_EQ(got.HasAlpha(), c.alpha);
      if (c.alpha) {
        // Alpha is stored losslessly by default even in lossy files.
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) ASSERT_EQ(got.AlphaAt(x, y), src.AlphaAt(x, y));
      }
    }
  }
}

TEST(WebP, BilevelPictureIsWrittenAsColour) {
  ImageBuffer bw;
  ASSERT_TRUE(bw.Allocate(19, 5, PixelFormat::Bw1));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 19; ++x) bw.SetBwPixel(x, y, (x + y) % 3 == 0);
  ImageParams wp;
  wp.WebPLossless = true;
  TempFiles tmp;
  const Bytes file = tmp.Write(codecs::WriteWebP, bw, wp, QStringLiteral("bw.webp"));
  ImageBuffer got;
  ImageParams rp;
  ASSERT_TRUE(Decode(codecs::ReadWebP, file, got, rp));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 19; ++x) ASSERT_EQ(Rgb(got, x, y), Rgb(bw, x, y));
}

TEST(WebP, MetadataIsWrittenAndReadWithoutDecoding) {
  // The length is passed explicitly because the literal contains NUL bytes. A plain char pointer
  // constructor would stop at the first one.
  const QByteArray exif("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
  const QByteArray xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const QByteArray icc(300, '\x42');
  struct Case {
    const char* name;
    QByteArray exif, xmp, icc;
  };
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"all three", exif, xmp, icc},
      {"EXIF only", exif, {}, {}},
      {"XMP and ICC", {}, xmp, icc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParams wp;
    wp.Exif = c.exif;
    wp.Xmp = c.xmp;
    wp.IccProfile = c.icc;
    TempFiles tmp;
    const Bytes file =
        tmp.Write(codecs::WriteWebP, MakeImage(kW, kH, true), wp, QStringLiteral("m.webp"));
    ImageParams info;
    QString error;
    // A null image buffer asks the reader only for size, sample count and metadata chunks.
    ASSERT_TRUE(Decode(codecs::ReadWebP, file, nullptr, info, error)) << error.toStdString();
    EXPECT_EQ(info.Width, kW);
    EXPECT_EQ(info.Height, kH);
    EXPECT_EQ(info.SamplesPerPixel, 4);
    EXPECT_EQ(info.Exif, c.exif);
    EXPECT_EQ(info.Xmp, c.xmp);
    EXPECT_EQ(info.IccProfile, c.icc);
    // The chunks do not disturb the pixels.
    ImageBuffer got;
    ImageParams rp;
    ASSERT_TRUE(Decode(codecs::ReadWebP, file, got, rp));
    // A second, full decode of the same file must still show the pattern's transparent pixels.
    EXPECT_TRUE(got.HasTransparency());
  }
}

TEST(WebP, ExifWithJpegHeaderIsKeptAsTiffStructure) {
  const QByteArray tiff("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14);
  ImageParams wp;
  // The writer is given EXIF data with a 6-byte JPEG-style prefix, and the reader must return only
  // the TIFF data after it.
  wp.Exif = QByteArray("Exif\0\0", 6) + tiff;
  TempFiles tmp;
  const Bytes file = tmp.Write(codecs::WriteWebP, MakeImage(8, 8, false), wp);
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(codecs::ReadWebP, file, nullptr, info, error));
  EXPECT_EQ(info.Exif, tiff);
}

TEST(WebP, RefusesOversizedCanvasBeforeAllocating) {
  ImageParams wp;
  wp.Xmp = QByteArray("<x/>");  // forces the extended (VP8X) header
  TempFiles tmp;
  Bytes file = tmp.Write(codecs::WriteWebP, MakeImage(8, 8, false), wp);
  ASSERT_GE(file.size(), size_t(30));
  // Bytes 0 to 11 are the RIFF size and WEBP header, so the first chunk tag starts at 12.
  ASSERT_EQ(std::memcmp(file.data() + 12, "VP8X", 4), 0);
  // Canvas width and height minus one, 24 bits each, at offsets 24 and 27.
  const std::vector<BadPatch> patches = {
      {"canvas 16M x 16M", 24, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"canvas 20000 x 20000 beside an 8 x 8 bitstream", 24, {0x1F, 0x4E, 0x00, 0x1F, 0x4E, 0x00}},
  };
  ExpectPatchesRefused(codecs::ReadWebP, file, patches);
}

TEST(WebP, RefusesOtherFilesWithMessage) {
  // A valid RIFF container holding another form type, followed by a WEBP container with no chunks,
  // must both be refused.
  const Bytes riffAvi = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '};
  ExpectRefused(codecs::ReadWebP, riffAvi);
  ExpectRefused(codecs::ReadWebP, Bytes{});
  const Bytes headerOnly = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
  ExpectRefused(codecs::ReadWebP, headerOnly);
}

TEST(WebP, SurvivesTruncatedAndMutatedFiles) {
  struct Case {
    const char* name;
    bool lossless, alpha;
  };
  const Case cases[] = {{"lossless with alpha", true, true}, {"lossy", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParams wp;
    wp.WebPLossless = c.lossless;
    // Metadata chunks are added so that the damaged files also contain chunks besides the image
    // data.
    wp.Exif = QByteArray("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
    wp.IccProfile = QByteArray(40, 'x');
    TempFiles tmp;
    const Bytes file = tmp.Write(codecs::WriteWebP, MakeImage(16, 9, c.alpha), wp);
    HostileSweep(codecs::ReadWebP, file, 1500);
  }
}

TEST(WebP, DecodesFilesMadeByCwebp) {
  if (!HaveTool("cwebp")) GTEST_SKIP() << "cwebp not installed";
  struct Case {
    const char* name;
    bool alpha;
    QStringList args;
    bool exact;
  };
  const Case cases[] = {
      {"lossless", false, {"-lossless"}, true},
      {"lossless with alpha", true, {"-lossless", "-exact"}, true},
      {"lossy", false, {"-q", "90"}, false},
      {"lossy with alpha", true, {"-q", "80"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFiles tmp;
    const QString in = tmp.Path(c.alpha ? QStringLiteral("in.pam") : QStringLiteral("in.ppm"));
    const QString out = tmp.Path(QStringLiteral("out.webp"));
    ASSERT_TRUE(WriteFile(in, MakePam(kW, kH, c.alpha)));
    int rc = -1;
    // rc starts at -1, so the assert below fails unless RunTool stores an exit code of 0.
    RunTool(QStringLiteral("cwebp"), QStringList(c.args) << "-quiet" << in << "-o" << out, &rc);
    ASSERT_EQ(rc, 0);
    ImageBuffer got;
    ImageParams rp;
    ASSERT_TRUE(Decode(codecs::ReadWebP, ReadBytes(out), got, rp));
    const ImageBuffer src = MakeImage(kW, kH, c.alpha);
    if (c.exact) {
      ExpectSamePixels(src, got, c.alpha);
    } else {
      // Lossy files made by cwebp face the same 28 dB bound as the writer's own lossy output.
      EXPECT_GT(Psnr(src, got), 28.0);
      EXPECT_EQ(got.HasAlpha(), c.alpha);
    }
  }
}

TEST(WebP, AnimationGivesItsFirstFrame) {
  if (!HaveTool("img2webp")) GTEST_SKIP() << "img2webp not installed";
  TempFiles tmp;
  const QString f1 = tmp.Path(QStringLiteral("f1.pam")), f2 = tmp.Path(QStringLiteral("f2.ppm"));
  const QString out = tmp.Path(QStringLiteral("anim.webp"));
  ASSERT_TRUE(WriteFile(f1, MakePam(kW, kH, true)));
  // The second frame is a flat PPM with every byte 0x10, so it differs from the first frame
  // everywhere.
  QByteArray flat = QStringLiteral("P6\n%1 %2\n255\n").arg(kW).arg(kH).toLatin1();
  flat.append(QByteArray(kW * kH * 3, '\x10'));
  ASSERT_TRUE(WriteFile(f2, flat));
  int rc = -1;
  RunTool(QStringLiteral("img2webp"),
          {"-lossless", f1, "-d", "100", f2, "-o", out}, &rc);
  ASSERT_EQ(rc, 0);
  const Bytes file = ReadBytes(out);
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(codecs::ReadWebP, file, nullptr, info, error)) << error.toStdString();
  EXPECT_EQ(info.Width, kW);
  ImageBuffer got;
  ImageParams rp;
  // Only the first frame is compared, against the pattern with alpha.
  ASSERT_TRUE(Decode(codecs::ReadWebP, file, got, rp, &error)) << error.toStdString();
  // Fully transparent pixels of a composed frame carry no colour: compare the others.
  const ImageBuffer src = MakeImage(kW, kH, true);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      ASSERT_EQ(got.AlphaAt(x, y), src.AlphaAt(x, y)) << x << "," << y;
      if (src.AlphaAt(x, y) != 0) ASSERT_EQ(Rgb(got, x, y), Rgb(src, x, y)) << x << "," << y;
    }
}

TEST(WebP, OutputDecodesWithDwebp) {
  if (!HaveTool("dwebp")) GTEST_SKIP() << "dwebp not installed";
  ImageParams wp;
  wp.WebPLossless = true;
  wp.Exif = QByteArray("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
  wp.Xmp = QByteArray("<x/>");
  TempFiles tmp;
  const QString webp = tmp.Path(QStringLiteral("ours.webp"));
  const QString pam = tmp.Path(QStringLiteral("ours.pam"));
  tmp.Write(codecs::WriteWebP, MakeImage(kW, kH, true), wp, QStringLiteral("ours.webp"));
  int rc = -1;
  RunTool(QStringLiteral("dwebp"), {"-quiet", webp, "-pam", "-o", pam}, &rc);
  ASSERT_EQ(rc, 0);
  const QByteArray got = ReadFile(pam);
  const QByteArray want = MakePam(kW, kH, true);
  // Everything from ENDHDR onward is compared, so header wording may differ but every pixel byte,
  // alpha included, must match. indexOf returns -1 when the marker is missing, and the ASSERT
  // catches that.
  const qsizetype gotHdr = got.indexOf("ENDHDR\n"), wantHdr = want.indexOf("ENDHDR\n");
  ASSERT_GT(gotHdr, 0);
  EXPECT_EQ(got.mid(gotHdr), want.mid(wantHdr));
}

TEST(WebP, LibraryVersionIsNamed) {
  // Only the prefix is checked, so any library version number passes.
  EXPECT_TRUE(codecs::WebPLibraryVersion().startsWith(QStringLiteral("libwebp ")));
}
