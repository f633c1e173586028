// JPEG XL reader and writer: lossless and lossy round trips, alpha, metadata boxes, files
// made by cjxl, our files decoded by djxl, information reads and damaged input.
#include <cmath>

#include "imagefiles/ImageFileIO.h"
#include "imagefiles/codecs/Codec.h"
#include "imaging/ImageOps.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// A smooth gradient with some detail, so that lossy coding has work to do.
ImageBuffer Gradient(int w, int h, bool alpha) {
  // Red rises with x and green with y. Blue is a texture around 128 that swings by up to 100, so
  // it stays in 28..228. At x = 66 of w = 67, red is 66 * 255 / 67 = 251.
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      SetRgb(img, x, y,
             uint32_t((x * 255 / w) << 16 | (y * 255 / h) << 8 |
                      int(128 + 100 * std::sin(x / 5.0) * std::cos(y / 7.0))));
  // Alpha runs from 0 at the top left to just under 255, so the picture has fully transparent
  // pixels as well as partly transparent ones.
  if (alpha) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.SetAlpha(x, y, uint8_t((x + y) * 255 / (w + h)));
    img.SyncAlphaFull();
  }
  return img;
}

double Psnr(const ImageBuffer& a, const ImageBuffer& b) {
  // Only the first Width * 3 bytes of each row are compared, so RGB counts and alpha does not.
  double se = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width() * 3; ++x) {
      const double d = double(a.Row(y)[x]) - double(b.Row(y)[x]);
      se += d * d;
    }
  const double mse = se / (double(a.Width()) * a.Height() * 3);
  // Identical pictures get 99, the same value the test cases use to demand exact pixels.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool SamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  // Both the size and every RGB and alpha value must match.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (Rgb(a, x, y) != Rgb(b, x, y) || a.AlphaAt(x, y) != b.AlphaAt(x, y)) return false;
  return true;
}

}  // namespace

TEST(Jxl, RoundTripsLosslessExactlyAndLossyWithinBound) {
  // distance is given in tenths, as the case names show: 10 is 1.0 and 15 is 1.5.
  struct Case {
    const char* name;
    bool lossless;
    int distance, effort;
    bool alpha;
    double minPsnr;  // 99 = exact
  };
  const Case cases[] = {
      {"lossless", true, 10, 7, false, 99},
      {"lossless alpha, effort 1", true, 10, 1, true, 99},
      {"distance 0 is lossless", false, 0, 3, false, 99},
      {"distance 1.0", false, 10, 7, false, 38},
      {"distance 1.0 alpha", false, 10, 3, true, 33},
      {"distance 1.5, effort 9", false, 15, 9, false, 35},
  };
  TempFiles tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither 67 nor 45 is a multiple of 8, so the pictures end in partial edge areas.
    const ImageBuffer src = Gradient(67, 45, c.alpha);
    ImageParams wp;
    wp.JXLLossless = c.lossless;
    wp.JXLDistance = c.distance;
    wp.JXLEffort = c.effort;
    const Bytes file = tmp.Write(codecs::WriteJXL, src, wp);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(DetectFormatFromBytes(file.data(), file.size()), ImageFileFormat::JXL);
    ImageBuffer back;
    ImageParams rp;
    ASSERT_TRUE(Decode(codecs::ReadJXL, file, back, rp));
    ASSERT_EQ(back.Width(), 67);
    ASSERT_EQ(back.Height(), 45);
    EXPECT_EQ(back.HasAlpha(), c.alpha);
    EXPECT_EQ(back.HasTransparency(), c.alpha) << "a partly transparent picture stays so after decoding";
    EXPECT_EQ(rp.SamplesPerPixel, c.alpha ? 4 : 3);
    // Exact cases must match every RGB and alpha value. Lossy ones must reach the PSNR bound yet
    // stay below 99, so they really are lossy, and their alpha may drift by at most 8.
    if (c.minPsnr >= 99) {
      EXPECT_TRUE(SamePixels(src, back));
    } else {
      EXPECT_GE(Psnr(src, back), c.minPsnr);
      EXPECT_LT(Psnr(src, back), 99);
      if (c.alpha) {
        for (int y = 0; y < 45; ++y)
          for (int x = 0; x < 67; ++x) ASSERT_NEAR(back.AlphaAt(x, y), src.AlphaAt(x, y), 8);
      }
    }
  }
}

TEST(Jxl, KeepsExifXmpAndIccAndInformationReadDecodesNothing) {
  // A minimal TIFF-style header followed by filler bytes serves as the EXIF block.
  const QByteArray exif = QByteArray("II*\0\x08\0\0\0\0\0", 10) + QByteArray(20, '\x11');
  const QByteArray xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  QByteArray icc;
  {
    // The ICC profile comes from a system file when it exists; without it, the profile check below
    // is skipped.
    QFile f(QStringLiteral("/usr/share/color/icc/ghostscript/a98.icc"));
    if (f.open(QIODevice::ReadOnly)) icc = f.readAll();
  }
  TempFiles tmp;
  for (bool lossless : {true, false}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    ImageParams wp;
    wp.JXLLossless = lossless;
    wp.Exif = exif;
    wp.Xmp = xmp;
    wp.IccProfile = icc;
    const Bytes file = tmp.Write(codecs::WriteJXL, Gradient(20, 10, true), wp);
    ImageParams info;
    QString error;
    // Passing nullptr instead of an image asks only for information. Size, sample layout and all
    // three metadata blocks must still come back.
    ASSERT_TRUE(Decode(codecs::ReadJXL, file, nullptr, info, error)) << error.toStdString();
    EXPECT_EQ(info.Width, 20);
    EXPECT_EQ(info.Height, 10);
    EXPECT_EQ(info.BitsPerSample, 8);
    // There are four samples because the picture has alpha.
    EXPECT_EQ(info.SamplesPerPixel, 4);
    EXPECT_EQ(info.Exif, exif);
    EXPECT_EQ(info.Xmp, xmp);
    if (!icc.isEmpty()) EXPECT_EQ(info.IccProfile, icc);
    ImageBuffer img;
    ImageParams full;
    ASSERT_TRUE(Decode(codecs::ReadJXL, file, img, full));
    EXPECT_EQ(full.Exif, exif);
    EXPECT_EQ(full.Xmp, xmp);
  }
  // Without metadata nothing is invented (a colour space described by the file is no profile).
  ImageParams plain;
  const Bytes file = tmp.Write(codecs::WriteJXL, Gradient(8, 8, false), plain);
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(codecs::ReadJXL, file, nullptr, info, error));
  EXPECT_TRUE(info.Exif.isEmpty());
  EXPECT_TRUE(info.Xmp.isEmpty());
  EXPECT_TRUE(info.IccProfile.isEmpty());
}

TEST(Jxl, ReadsFilesMadeByCjxl) {
  if (!HaveTool("cjxl")) GTEST_SKIP() << "cjxl not installed";
  TempFiles tmp;
  const int w = 40, h = 24;
  struct Case {
    const char* name;
    bool deep;  // 16-bit samples holding v * 257: reduce to v exactly
    QStringList args;
    bool grey = false;  // one sample per pixel (the red value), read as R = G = B
  };
  const Case cases[] = {
      {"8-bit lossless", false, {QStringLiteral("-d"), QStringLiteral("0")}},
      {"16-bit lossless", true, {QStringLiteral("-d"), QStringLiteral("0")}},
      {"8-bit lossy", false, {QStringLiteral("-d"), QStringLiteral("1")}},
      {"grey lossless", false, {QStringLiteral("-d"), QStringLiteral("0")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The grey case writes a PGM of the red value only. The deep case writes each 8-bit value
    // twice, so a 16-bit sample holds v * 257.
    QByteArray ppm = c.grey   ? QByteArray("P5\n40 24\n255\n")
                     : c.deep ? QByteArray("P6\n40 24\n65535\n")
                              : QByteArray("P6\n40 24\n255\n");
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Rgb8 v = Quadrants(x, y, w, h);
        if (c.grey) {
          ppm.append(char(v.r));
          continue;
        }
        for (uint8_t s : {v.r, v.g, v.b}) {
          if (c.deep) ppm.append(char(s));  // high byte; low byte equal (v * 257)
          ppm.append(char(s));
        }
      }
    const QString in = tmp.Path(c.grey ? QStringLiteral("in.pgm") : QStringLiteral("in.ppm"));
    const QString out = tmp.Path(QStringLiteral("in.jxl"));
    ASSERT_TRUE(WriteFile(in, ppm));
    int code = -1;
    QStringList args{in, out};
    args << c.args;
    // Only the exit code is checked; it stays -1 when the tool does not finish.
    RunTool(QStringLiteral("cjxl"), args, &code);
    ASSERT_EQ(code, 0);
    ImageBuffer img;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadJXL, ReadBytes(out), img, p));
    EXPECT_EQ(p.BitsPerSample, c.deep ? 16 : 8);
    EXPECT_EQ(p.SamplesPerPixel, c.grey ? 1 : 3);
    ASSERT_EQ(img.Width(), w);
    ASSERT_EQ(img.Height(), h);
    // Lossless cases, whose last argument is "0", must match exactly; lossy ones may differ by 6.
    const int tol = c.args.last() == QLatin1String("0") ? 0 : 6;
    // Points three pixels inside each corner sit well within one flat quadrant.
    for (int y : {3, h - 4})
      for (int x : {3, w - 4}) {
        Rgb8 want = Quadrants(x, y, w, h);
        if (c.grey) want = {want.r, want.r, want.r};
        const Rgb8 got = PixelOf(img, x, y);
        EXPECT_NEAR(got.r, want.r, tol);
        EXPECT_NEAR(got.g, want.g, tol);
        EXPECT_NEAR(got.b, want.b, tol);
      }
  }
}

TEST(Jxl, OurFilesDecodeWithDjxl) {
  if (!HaveTool("djxl")) GTEST_SKIP() << "djxl not installed";
  TempFiles tmp;
  const ImageBuffer src = Gradient(33, 17, false);
  ImageParams wp;
  wp.JXLLossless = true;
  // A big-endian EXIF header goes along, so djxl has to read a file that carries metadata.
  wp.Exif = QByteArray("MM\0*\0\0\0\x08\0\0", 10);
  tmp.Write(codecs::WriteJXL, src, wp, QStringLiteral("ours.jxl"));
  const QString ppm = tmp.Path(QStringLiteral("ours.ppm"));
  int code = -1;
  RunTool(QStringLiteral("djxl"), {tmp.Path(QStringLiteral("ours.jxl")), ppm}, &code);
  ASSERT_EQ(code, 0);
  const QByteArray out = ReadFile(ppm);
  const QByteArray header("P6\n33 17\n255\n");
  ASSERT_TRUE(out.startsWith(header)) << out.left(20).toStdString();
  // The output must be an 8-bit PPM of exactly 33 x 17 pixels, each equal to the lossless source.
  ASSERT_EQ(out.size(), header.size() + 33 * 17 * 3);
  const auto* p = reinterpret_cast<const uint8_t*>(out.constData()) + header.size();
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x, p += 3)
      ASSERT_EQ(uint32_t(p[0] << 16 | p[1] << 8 | p[2]), Rgb(src, x, y)) << x << "," << y;
}

TEST(Jxl, WriterHonoursTheThreadBudget) {
  // One thread and several give the same bytes: the budget changes speed, never output.
  TempFiles tmp;
  const ImageBuffer src = Gradient(300, 200, false);
  ImageParams a, b;
  Bytes one, many;
  {
    ImageOps::ScopedThreadBudget budget(1);
    one = tmp.Write(codecs::WriteJXL, src, a, QStringLiteral("one.jxl"));
  }
  {
    ImageOps::ScopedThreadBudget budget(2);
    many = tmp.Write(codecs::WriteJXL, src, b, QStringLiteral("many.jxl"));
  }
  EXPECT_EQ(one, many);
}

TEST(Jxl, RefusesDamagedAndForeignInput) {
  // Empty input, inputs of a few bytes and a PNG start must each be refused with a non-empty
  // message.
  for (const Bytes& bad : {Bytes{}, Bytes{0xFF}, Bytes{0xFF, 0x0A}, Bytes{0x89, 'P', 'N', 'G'},
                           Bytes{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}}) {
    const QString msg = ExpectRefused(codecs::ReadJXL, bad);
    EXPECT_FALSE(msg.isEmpty());
  }
  TempFiles tmp;
  ImageParams wp;
  wp.JXLEffort = 3;
  wp.Exif = QByteArray("II*\0\x08\0\0\0\0\0", 10);
  wp.Xmp = "<x/>";
  // One file carries EXIF, XMP and alpha at effort 3; the other is lossless without metadata.
  // HostileSweep runs on both with 600.
  const Bytes container = tmp.Write(codecs::WriteJXL, Gradient(24, 16, true), wp);
  HostileSweep(codecs::ReadJXL, container, 600);
  ImageParams bare;
  bare.JXLLossless = true;
  HostileSweep(codecs::ReadJXL, tmp.Write(codecs::WriteJXL, Gradient(16, 16, false), bare), 600);
}

TEST(Jxl, ExifOrientationTravelsInTheCodeStream) {
  // IFD0 with one entry, Orientation (SHORT) = 6: turn 90 degrees clockwise to view.
  const QByteArray exif("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  ImageBuffer src;
  src.Allocate(4, 2, PixelFormat::Rgb24);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) SetRgb(src, x, y, uint32_t(0x102030 * (y * 4 + x + 1)));
  TempFiles tmp;
  ImageParams wp;
  wp.JXLLossless = true;
  wp.Exif = exif;
  const Bytes file = tmp.Write(codecs::WriteJXL, src, wp);
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(codecs::ReadJXL, file, nullptr, info, error));
  // The information read already reports the displayed size, 2 x 4.
  EXPECT_EQ(info.Width, 2);
  EXPECT_EQ(info.Height, 4);
  ImageBuffer img;
  ImageParams rp;
  ASSERT_TRUE(Decode(codecs::ReadJXL, file, img, rp));
  ASSERT_EQ(img.Width(), 2);
  ASSERT_EQ(img.Height(), 4);
  // Clockwise quarter turn: the stored bottom-left pixel lands top-left.
  EXPECT_EQ(Rgb(img, 0, 0), Rgb(src, 0, 1));
  // The clockwise turn maps new (x, y) to stored (y, 1 - x): (1, 0) reads (0, 0), and (0, 3) reads
  // (3, 1).
  EXPECT_EQ(Rgb(img, 1, 0), Rgb(src, 0, 0));
  EXPECT_EQ(Rgb(img, 0, 3), Rgb(src, 3, 1));
  // The EXIF entry now says upright; every other byte is as written.
  ASSERT_EQ(rp.Exif.size(), exif.size());
  // Byte 18 is the entry's value: 8 header bytes, then 2 for the entry count, then 8 more for tag,
  // type and count.
  EXPECT_EQ(rp.Exif[18], '\x01');
  QByteArray expected = exif;
  expected[18] = '\x01';
  EXPECT_EQ(rp.Exif, expected);
}
