// AVIF reader and writer: round trips (lossless exact, lossy within a PSNR bound), alpha,
// metadata, information read without decoding, files made by avifenc (8/10/12-bit, 4:2:0,
// alpha) and our files decoded by avifdec, content detection, and hostile input.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>

#include "codec_test_util.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/codecs/Codec.h"

using namespace testutil;

namespace {

// A smooth colour picture with a few hard edges (what photos and AV1 both like).
ImageBuffer Picture(int w, int h) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t r = uint32_t(x * 255 / (w - 1)), g = uint32_t(y * 255 / (h - 1));
      const uint32_t b = (x < w / 2) == (y < h / 2) ? 200u : 40u;
      SetRgb(img, x, y, r << 16 | g << 8 | b);
    }
  return img;
}

// Gray alpha ramp with a fully transparent and a fully opaque band.
void AddAlpha(ImageBuffer& img) {
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      img.SetAlpha(x, y, y < 4 ? 0 : y >= img.Height() - 4 ? 255 : uint8_t((x * 7 + y * 3) & 0xFF));
  img.SyncAlphaFull();
}

double Psnr(const ImageBuffer& a, const ImageBuffer& b) {
  double se = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width() * 3; ++x) {
      const double d = double(a.Row(y)[x]) - double(b.Row(y)[x]);
      se += d * d;
    }
  const double mse = se / (double(a.Width()) * a.Height() * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

int MaxDiff(const ImageBuffer& a, const ImageBuffer& b) {
  int m = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width() * 3; ++x) m = std::max(m, std::abs(a.Row(y)[x] - b.Row(y)[x]));
  return m;
}

bool SameAlpha(const ImageBuffer& a, const ImageBuffer& b) {
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (a.AlphaAt(x, y) != b.AlphaAt(x, y)) return false;
  return true;
}

Bytes Encode(const ImageBuffer& img, int quality, int speed = 8) {
  TempFiles files;
  ImageParams p;
  p.AVIFQuality = quality;
  p.AVIFSpeed = speed;
  return files.Write(codecs::WriteAVIF, img, p, QStringLiteral("out.avif"));
}

}  // namespace

TEST(AvifRoundTrip, LosslessExactAndLossyWithinPsnrBound) {
  struct Case {
    const char* name;
    int quality;
    double minPsnr;  // 99 = exact
  };
  const Case cases[] = {{"lossless", 100, 99}, {"default quality", 70, 34}, {"low quality", 20, 24}};
  const ImageBuffer src = Picture(48, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Encode(src, c.quality);
    ASSERT_FALSE(file.empty());
    ImageBuffer out;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadAVIF, file, out, p));
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_FALSE(out.HasAlpha());
    if (c.minPsnr >= 99) {
      EXPECT_EQ(MaxDiff(src, out), 0);
    } else {
      EXPECT_GE(Psnr(src, out), c.minPsnr);
    }
  }
  // Lower quality gives a smaller file.
  EXPECT_LT(Encode(src, 20).size(), Encode(src, 70).size());
}

TEST(AvifRoundTrip, AlphaKeptExactly) {
  ImageBuffer src = Picture(32, 24);
  AddAlpha(src);
  for (int quality : {100, 60}) {
    SCOPED_TRACE(quality);
    ImageBuffer out;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadAVIF, Encode(src, quality), out, p));
    ASSERT_TRUE(out.HasAlpha());
    EXPECT_EQ(p.SamplesPerPixel, 4);
    EXPECT_TRUE(SameAlpha(src, out));
    // Colour comes back as stored, not multiplied by the alpha.
    if (quality == 100) EXPECT_EQ(MaxDiff(src, out), 0);
  }
}

TEST(AvifRoundTrip, BilevelPictureWrittenAsBlackAndWhite) {
  ImageBuffer bw;
  ASSERT_TRUE(bw.Allocate(20, 10, PixelFormat::Bw1));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) bw.SetBwPixel(x, y, x >= 10);
  ImageBuffer out;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadAVIF, Encode(bw, 100), out, p));
  EXPECT_EQ(Rgb(out, 0, 5), 0u);
  EXPECT_EQ(Rgb(out, 19, 5), 0xFFFFFFu);
}

TEST(AvifMetadata, IccExifXmpKeptAndReadWithoutDecoding) {
  // A minimal little-endian TIFF structure with one IFD entry (Orientation = 1).
  const QByteArray exif = QByteArray::fromHex("49492a0008000000010012010300010000000100000000000000");
  const QByteArray xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  const QByteArray icc = QByteArray(200, 'i');  // carried as opaque bytes
  TempFiles files;
  ImageParams w;
  w.Exif = exif;
  w.Xmp = xmp;
  w.IccProfile = icc;
  const Bytes file = files.Write(codecs::WriteAVIF, Picture(16, 16), w, QStringLiteral("m.avif"));
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode ? "decode" : "information only");
    ImageBuffer img;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(codecs::ReadAVIF, file, decode ? &img : nullptr, p, error)) << error.toStdString();
    EXPECT_EQ(img.IsEmpty(), !decode);
    EXPECT_EQ(p.Width, 16);
    EXPECT_EQ(p.Height, 16);
    EXPECT_EQ(p.Exif, exif);
    EXPECT_EQ(p.Xmp, xmp);
    EXPECT_EQ(p.IccProfile, icc);
  }
  // Nothing is written that the params do not hold.
  ImageParams none;
  ImageParams p;
  QString error;
  ASSERT_TRUE(codecs::ReadAVIF(Input(files.Write(codecs::WriteAVIF, Picture(16, 16), none)), nullptr, p,
                               error));
  EXPECT_TRUE(p.Exif.isEmpty());
  EXPECT_TRUE(p.Xmp.isEmpty());
  EXPECT_TRUE(p.IccProfile.isEmpty());
}

TEST(AvifDetection, FtypBrandsRecognised) {
  const Bytes file = Encode(Picture(8, 8), 70);
  EXPECT_EQ(DetectFormatFromBytes(file.data(), file.size()), ImageFileFormat::AVIF);
  // "avif" among the compatible brands of another major brand.
  Bytes compat = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0, 0, 0, 0,
                  'm', 'i', 'f', '1', 'a', 'v', 'i', 's'};
  EXPECT_EQ(DetectFormatFromBytes(compat.data(), compat.size()), ImageFileFormat::AVIF);
  // A brand beyond the box's end does not count.
  Bytes beyond = compat;
  beyond[3] = 0x14;
  EXPECT_NE(DetectFormatFromBytes(beyond.data(), beyond.size()), ImageFileFormat::AVIF);
}

TEST(AvifHostile, TruncatedMutatedAndOversizedRefused) {
  const Bytes file = Encode(Picture(16, 16), 70);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(HostileSweep(codecs::ReadAVIF, file, 1500), 0);
  ExpectRefused(codecs::ReadAVIF, Bytes());
  ExpectRefused(codecs::ReadAVIF, Bytes{0, 0, 0, 8, 'f', 't', 'y', 'p'});
  // The image spatial extents property announcing 65536 x 65536 pixels (above 2^28).
  size_t ispe = 0;
  for (size_t i = 0; i + 4 <= file.size(); ++i)
    if (std::equal(file.begin() + ptrdiff_t(i), file.begin() + ptrdiff_t(i + 4), "ispe")) ispe = i;
  ASSERT_NE(ispe, 0u);
  const QString error =
      ExpectRefused(codecs::ReadAVIF, Patched(file, {"huge", ispe + 8, {0, 1, 0, 0, 0, 1, 0, 0}}));
  EXPECT_FALSE(error.isEmpty());
  ImageParams p;
  QString e;
  EXPECT_FALSE(codecs::ReadAVIF(Input(Patched(file, {"huge", ispe + 8, {0, 1, 0, 0, 0, 1, 0, 0}})),
                                nullptr, p, e));
}

// Files made by avifenc from a PNG of ours: every depth and chroma layout decodes close to
// the source; deep samples reduce to 8 bits.
TEST(AvifTools, FilesMadeByAvifencDecode) {
  if (!HaveTool("avifenc")) GTEST_SKIP() << "avifenc not installed";
  QTemporaryDir dir;
  ImageBuffer src = Picture(40, 32);
  AddAlpha(src);
  ImageParams pp;
  QString error;
  const QString png = dir.filePath(QStringLiteral("src.png"));
  ASSERT_TRUE(codecs::WritePng(png, src, pp, error)) << error.toStdString();
  // What avifenc is given: the PNG as our PNG reader sees it.
  ImageBuffer ref;
  ImageParams rp;
  ASSERT_TRUE(Decode(codecs::ReadPng, ReadBytes(png), ref, rp));
  struct Case {
    const char* name;
    QStringList args;
    int depth;
    double minPsnr;
  };
  const Case cases[] = {
      {"8-bit lossless", {"-l"}, 8, 99},
      {"8-bit 4:2:0", {"-y", "420", "--min", "10", "--max", "10"}, 8, 30},
      {"10-bit 4:4:4", {"-d", "10", "-y", "444", "--min", "0", "--max", "0"}, 10, 40},
      {"12-bit 4:2:2", {"-d", "12", "-y", "422", "--min", "5", "--max", "5"}, 12, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString out = dir.filePath(QStringLiteral("t.avif"));
    QFile::remove(out);
    int code = -1;
    RunTool(QStringLiteral("avifenc"), QStringList(c.args) << QStringLiteral("-s") << QStringLiteral("9") << png << out,
            &code);
    ASSERT_EQ(code, 0);
    ImageBuffer img;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadAVIF, ReadBytes(out), img, p));
    EXPECT_EQ(p.BitsPerSample, c.depth);
    if (c.minPsnr >= 99) {
      EXPECT_EQ(MaxDiff(ref, img), 0);
    } else {
      EXPECT_GE(Psnr(ref, img), c.minPsnr);
    }
    ASSERT_TRUE(img.HasAlpha());
    // Alpha is lossless by default in avifenc; deep alpha reduces back to the same bytes.
    EXPECT_TRUE(SameAlpha(src, img));
  }
}

// Our files decoded by avifdec match what we wrote.
TEST(AvifTools, OurFilesDecodedByAvifdec) {
  if (!HaveTool("avifdec")) GTEST_SKIP() << "avifdec not installed";
  QTemporaryDir dir;
  ImageBuffer src = Picture(36, 28);
  AddAlpha(src);
  ImageParams w;
  w.AVIFQuality = 100;
  QString error;
  const QString avif = dir.filePath(QStringLiteral("o.avif"));
  const QString png = dir.filePath(QStringLiteral("o.png"));
  ASSERT_TRUE(codecs::WriteAVIF(avif, src, w, error)) << error.toStdString();
  int code = -1;
  RunTool(QStringLiteral("avifdec"), {avif, png}, &code);
  ASSERT_EQ(code, 0);
  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(codecs::ReadPng, ReadBytes(png), img, p));
  EXPECT_EQ(MaxDiff(src, img), 0);
  EXPECT_TRUE(SameAlpha(src, img));
}

// The container's rotation and mirror are applied on reading (rotation first), the size is
// reported turned, and a kept EXIF orientation is set upright.
TEST(AvifTools, RotationAndMirrorApplied) {
  if (!HaveTool("avifenc")) GTEST_SKIP() << "avifenc not installed";
  QTemporaryDir dir;
  const int w = 40, h = 32;
  const ImageBuffer src = Picture(w, h);
  ImageParams pp;
  QString error;
  const QString png = dir.filePath(QStringLiteral("src.png"));
  ASSERT_TRUE(codecs::WritePng(png, src, pp, error)) << error.toStdString();
  // EXIF (big-endian) with Orientation 6, which the container's properties override.
  const QByteArray exif = QByteArray::fromHex("4d4d002a000000080001011200030000000100060000000000000000");
  const QString exifPath = dir.filePath(QStringLiteral("exif.bin"));
  ASSERT_TRUE(WriteFile(exifPath, exif));
  struct Case {
    const char* name;
    QStringList args;
    // Source pixel shown at (x, y) of the output, whose size is ow x oh.
    std::function<std::pair<int, int>(int, int)> from;
    int ow, oh;
  };
  const Case cases[] = {
      // Without properties of its own avifenc derives them from the EXIF orientation 6 (a
      // clockwise quarter turn): output (x, y) shows source (y, h-1-x).
      {"from EXIF", {}, [](int x, int y) { return std::make_pair(y, h - 1 - x); }, h, w},
      // A counter-clockwise quarter turn: output (x, y) shows source (w-1-y, x).
      {"irot 1", {"--irot", "1"}, [](int x, int y) { return std::make_pair(w - 1 - y, x); }, h, w},
      {"irot 2", {"--irot", "2"}, [](int x, int y) { return std::make_pair(w - 1 - x, h - 1 - y); }, w, h},
      // The EXIF-derived clockwise turn, then top and bottom exchanged.
      {"from EXIF then imir 0 (top-bottom)", {"--imir", "0"},
       [](int x, int y) { return std::make_pair(w - 1 - y, h - 1 - x); }, h, w},
      {"irot 1 then imir 1 (left-right)",
       {"--irot", "1", "--imir", "1"},
       [](int x, int y) { return std::make_pair(w - 1 - y, h - 1 - x); }, h, w},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString out = dir.filePath(QStringLiteral("t.avif"));
    QFile::remove(out);
    int code = -1;
    RunTool(QStringLiteral("avifenc"),
            QStringList(c.args) << QStringLiteral("-l") << QStringLiteral("--exif") << exifPath << png << out, &code);
    ASSERT_EQ(code, 0);
    const Bytes file = ReadBytes(out);
    ImageParams info;
    QString e;
    ASSERT_TRUE(codecs::ReadAVIF(Input(file), nullptr, info, e)) << e.toStdString();
    EXPECT_EQ(info.Width, c.ow);
    EXPECT_EQ(info.Height, c.oh);
    ImageBuffer img;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadAVIF, file, img, p));
    ASSERT_EQ(img.Width(), c.ow);
    ASSERT_EQ(img.Height(), c.oh);
    int wrong = 0;
    for (int y = 0; y < c.oh; ++y)
      for (int x = 0; x < c.ow; ++x) {
        const auto [sx, sy] = c.from(x, y);
        wrong += Rgb(img, x, y) != Rgb(src, sx, sy);
      }
    EXPECT_EQ(wrong, 0);
    // The EXIF block is kept with its orientation set to 1.
    ASSERT_EQ(p.Exif.size(), exif.size());
    EXPECT_EQ(uint8_t(p.Exif[19]), 1);
    EXPECT_EQ(p.Exif.left(18), exif.left(18));
  }
}
