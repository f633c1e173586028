// JPEG reading and writing (LoadImage, SaveImage), checked against the command-line JPEG
// tools so that a shared mistake of our reader and writer cannot pass unnoticed.
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <cstdlib>

#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Metadata.h"
#include "imagefiles/codecs/JpegCmyk.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// 64 and 48 are multiples of 16, so 4:2:0 blocks tile the image exactly.
constexpr int W = 64, H = 48;

// Each test gets a fresh temporary directory and a PPM source of four flat-colour quadrants.
// Fixtures are encoded from it by the cjpeg tool, and tests are skipped where cjpeg or djpeg is
// missing.
class JpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("cjpeg") || !HaveTool("djpeg")) GTEST_SKIP() << "cjpeg/djpeg not installed";
    ASSERT_TRUE(dir.isValid());
    ppm = dir.filePath("src.ppm");
    ASSERT_TRUE(WriteFile(ppm, MakePpm(W, H, [](int x, int y) { return Quadrants(x, y, W, H); })));
  }
  // Uses EXPECT, not ASSERT, so a failed encode is reported and the test goes on to fail at its
  // load.
  QString Fixture(const QString& name, const QStringList& cjpegArgs) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(MakeJpeg(ppm, path, cjpegArgs));
    return path;
  }
  QTemporaryDir dir;
  QString ppm;
};

// Probe points in the middle of each quadrant, away from block edges.
const int kProbe[4][2] = {{12, 10}, {50, 10}, {12, 38}, {50, 38}};

// Checks each channel on its own against the same tolerance, with `what` labelling any failure.
void ExpectNear(Rgb8 got, Rgb8 want, int tol, const char* what) {
  EXPECT_NEAR(got.r, want.r, tol) << what;
  EXPECT_NEAR(got.g, want.g, tol) << what;
  EXPECT_NEAR(got.b, want.b, tol) << what;
}

// Sets the JFIF density fields of a cjpeg output (APP0 directly after SOI).
QByteArray WithDensity(QByteArray jpg, int unit, int x, int y) {
  // The JFIF identifier sits at offset 6, after SOI (2 bytes), the APP0 marker (2) and its length
  // (2). Any other layout returns empty data, so the following load fails. After the two version
  // bytes at 11–12 come the unit (0 none, 1 per inch, 2 per cm) and big-endian X and Y densities,
  // e.g. 118 → 0x00 0x76.
  if (jpg.mid(6, 5) != QByteArray("JFIF\0", 5)) return {};
  jpg[13] = char(unit);
  jpg[14] = char(x >> 8);
  jpg[15] = char(x & 0xFF);
  jpg[16] = char(y >> 8);
  jpg[17] = char(y & 0xFF);
  return jpg;
}

// SOF segment of a stream: marker and the component sampling bytes.
struct SofInfo {
  // Stays 0 when no SOF0–SOF2 segment is found.
  int marker = 0;
  // One byte per component: high nibble horizontal factor, low nibble vertical, so 0x22 means 2x2.
  std::vector<int> sampling;
  // The high nibble of the first table in each DQT segment: 0 for 8-bit tables, 1 for 16-bit.
  std::vector<int> dqtPrecision;
};
// Segment data starts after the length field, so byte 5 is the component count and each component
// takes 3 bytes (id, sampling, table). The loop stops at truncated data, and a later SOF
// overwrites an earlier one.
SofInfo Sof(const QByteArray& jpg) {
  SofInfo s;
  for (const Segment& seg : Segments(jpg)) {
    if (seg.marker == 0xDB && !seg.data.isEmpty()) s.dqtPrecision.push_back(uint8_t(seg.data[0]) >> 4);
    if (seg.marker >= 0xC0 && seg.marker <= 0xC2 && seg.data.size() >= 6) {
      s.marker = seg.marker;
      const int n = uint8_t(seg.data[5]);
      for (int i = 0; i < n && 6 + 3 * i + 1 < seg.data.size(); ++i)
        s.sampling.push_back(uint8_t(seg.data[6 + 3 * i + 1]));
    }
  }
  return s;
}

}  // namespace

TEST_F(JpegTest, DecodesFixtureWithHeaderFieldsAndPixels) {
  // `-sample 1x1` avoids chroma subsampling, which keeps the quadrant colours within 3 of the
  // source.
  const QString jpg = Fixture("q.jpg", {"-quality", "100", "-sample", "1x1"});
  ImageBuffer img;
  ImageParams p;
  const FileResult r = LoadImage(jpg, img, p);
  ASSERT_TRUE(r) << r.error.toStdString();
  EXPECT_EQ(img.Width(), W);
  EXPECT_EQ(img.Height(), H);
  EXPECT_EQ(img.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(p.Width, W);
  EXPECT_EQ(p.OriginalHeight, H);
  EXPECT_EQ(p.FileType, ImageFileFormat::JPEG);
  EXPECT_EQ(p.FileName, jpg);
  // cjpeg writes a JFIF header without absolute density: the default resolution applies.
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.DpiY, 300);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.JpegColorSpaceValue, JpegColorSpace::YCbCr);
  EXPECT_FALSE(p.JpegProgressive);
  for (auto& pt : kProbe)
    ExpectNear(PixelOf(img, pt[0], pt[1]), Quadrants(pt[0], pt[1], W, H), 3, "decoded pixel");
  // Same pixels as the reference decoder.
  const Decoded ref = Djpeg(jpg);
  ASSERT_EQ(ref.width, W);
  for (int y = 0; y < H; y += 7)
    for (int x = 0; x < W; x += 5) ExpectNear(PixelOf(img, x, y), ref.At(x, y), 1, "vs djpeg");
}

// Every header variant must give the same fields through a full LoadImage and through
// ReadImageInfo.
TEST_F(JpegTest, HeaderVariantsFromLoadAndInfoRead) {
  struct Case {
    const char* name;
    QStringList args;
    int unit, dx, dy;  // JFIF density patch; unit -1 keeps cjpeg's
    int spp;
    JpegColorSpace cs;
    bool progressive;
    int dpiX, dpiY;
  };
  // Worked densities: 118 per cm × 2.54 = 299.7 → 300 and 40 × 2.54 = 101.6 → 102. In "tiny" a
  // density of 1 and a density of 0 per inch both yield the default of 300.
  const Case cases[] = {
      {"grey", {"-grayscale"}, -1, 0, 0, 1, JpegColorSpace::Gray, false, 300, 300},
      {"progressive", {"-progressive"}, -1, 0, 0, 3, JpegColorSpace::YCbCr, true, 300, 300},
      {"rgb", {"-rgb"}, -1, 0, 0, 3, JpegColorSpace::RGB, false, 300, 300},
      {"inch", {}, 1, 72, 96, 3, JpegColorSpace::YCbCr, false, 72, 96},
      {"cm", {}, 2, 118, 40, 3, JpegColorSpace::YCbCr, false, 300, 102},
      {"tiny", {}, 1, 1, 0, 3, JpegColorSpace::YCbCr, false, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString path = Fixture(QString::fromLatin1(c.name) + ".jpg", c.args);
    // Only cases with a unit of 0 or more patch the JFIF header; the rest keep cjpeg's own.
    if (c.unit >= 0) {
      ASSERT_TRUE(WriteFile(path, WithDensity(ReadFile(path), c.unit, c.dx, c.dy)));
    }

    ImageBuffer img;
    ImageParams loaded, info;
    const FileResult r = LoadImage(path, img, loaded);
    ASSERT_TRUE(r) << r.error.toStdString();
    const FileResult read = ReadImageInfo(path, info);
    EXPECT_TRUE(read) << read.error.toStdString();
    for (const ImageParams* p : {&loaded, &info}) {
      EXPECT_EQ(p->FileType, ImageFileFormat::JPEG);
      EXPECT_EQ(p->Width, W);
      EXPECT_EQ(p->Height, H);
      EXPECT_EQ(p->SamplesPerPixel, c.spp);
      EXPECT_EQ(p->JpegColorSpaceValue, c.cs);
      EXPECT_EQ(p->JpegProgressive, c.progressive);
      EXPECT_EQ(p->DpiX, c.dpiX);
      EXPECT_EQ(p->DpiY, c.dpiY);
    }
    // A greyscale file must decode to equal R, G and B.
    if (c.spp == 1) {
      const Rgb8 px = PixelOf(img, 50, 10);
      EXPECT_TRUE(px.r == px.g && px.g == px.b);
    }
  }
}

TEST_F(JpegTest, MalformedInputFailsCleanly) {
  const QByteArray good = ReadFile(Fixture("good.jpg", {"-quality", "90"}));
  ASSERT_GT(good.size(), 200);
  // Offsets of the first SOS and SOF0 markers, used both to cut the stream and to patch its size.
  qsizetype sos = good.indexOf(QByteArray("\xFF\xDA", 2));
  qsizetype sof = good.indexOf(QByteArray("\xFF\xC0", 2));
  ASSERT_GT(sos, 0);
  ASSERT_GT(sof, 0);

  auto withSize = [&](int w, int h) {
    QByteArray b = good;
    // In SOF0 the length sits at +2, the precision at +4, the height at +5..6 and the width at
    // +7..8, all big-endian; 65000 becomes FD E8.
    b[sof + 5] = char(h >> 8);
    b[sof + 6] = char(h & 0xFF);
    b[sof + 7] = char(w >> 8);
    b[sof + 8] = char(w & 0xFF);
    return b;
  };
  const QByteArray prog = ReadFile(Fixture("prog.jpg", {"-progressive"}));
  QByteArray flipped = good;
  // XORs every 13th byte from 20 bytes past SOS, stopping before the last two bytes so that EOI
  // stays intact.
  for (qsizetype i = sos + 20; i < flipped.size() - 2; i += 13) flipped[i] = char(flipped[i] ^ 0x5A);

  struct Case {
    const char* name;
    QByteArray bytes;
    bool mayLoad;  // libjpeg may legitimately decode it
  };
  const Case cases[] = {
      {"soi only", good.left(2), false},
      {"cut in headers", good.left(sof + 4), false},
      {"cut before scan", good.left(sos), false},
      {"cut in scan", good.left(sos + (good.size() - sos) / 2), false},
      {"progressive cut in scan", prog.left(prog.size() * 2 / 3), false},
      {"garbage after soi", good.left(2) + QByteArray(300, '\x37'), false},
      {"zero width", withSize(0, 48), false},
      {"over the pixel limit", withSize(65000, 65000), false},
      {"no EOI", good.left(good.size() - 2), true},
      {"corrupt scan data", flipped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath("bad.jpg");
    ASSERT_TRUE(WriteFile(path, c.bytes));
    ImageBuffer img;
    // Pre-filled 3x2 picture, so a failed load can be shown to leave the old buffer untouched.
    ASSERT_TRUE(img.Allocate(3, 2, PixelFormat::Rgb24));
    img.FillBuffer(0x123456);
    ImageParams params;
    FileResult r;
    // Every case writes to the same path, overwriting the previous one.
    EXPECT_NO_THROW(r = LoadImage(path, img, params));
    if (!c.mayLoad) {
      EXPECT_FALSE(r);
      EXPECT_FALSE(r.error.isEmpty());
      // A failed decode leaves the previous picture in place.
      EXPECT_EQ(img.Width(), 3);
    } else if (std::string(c.name) == "no EOI") {
      EXPECT_TRUE(r) << "a stream that only lacks its EOI is complete";
    }
    ImageParams info;
    // ReadImageInfo's result is not checked; it only must not throw on any case.
    EXPECT_NO_THROW((void)ReadImageInfo(path, info));
  }
}

TEST_F(JpegTest, WriterColourSpacesDecodeElsewhere) {
  // The other decoders undo the plain CMYK rule, not a press profile's separation.
  codecs::CmykConverter::SetSystemProfilePath({});
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(W, H, PixelFormat::Rgb24));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const Rgb8 c = Quadrants(x, y, W, H);
      uint8_t* p = src.Row(y) + 3 * x;
      // The buffer is B, G, R, so Quadrants' colour is stored in reverse.
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
  struct Case {
    JpegColorSpace cs;
    const char* name;
    int components;
    bool adobe;
  };
  const Case cases[] = {
      {JpegColorSpace::YCbCr, "ycbcr", 3, false}, {JpegColorSpace::RGB, "rgb", 3, true},
      {JpegColorSpace::Gray, "grey", 1, false},   {JpegColorSpace::CMYK, "cmyk", 4, true},
      {JpegColorSpace::YCCK, "ycck", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParams params;
    params.JpegColorSpaceValue = c.cs;
    params.JpegQuality = 95;
    params.DpiX = 150;
    params.DpiY = 200;
    const QString out = dir.filePath(QString::fromLatin1(c.name) + ".jpg");
    const FileResult saved = SaveImage(out, src, params);
    ASSERT_TRUE(saved) << saved.error.toStdString();
    EXPECT_EQ(params.FileType, ImageFileFormat::JPEG);

    const QByteArray bytes = ReadFile(out);
    bool sawAdobe = false, sawJfif = false;
    int jfifUnit = -1, jfifX = 0, jfifY = 0;
    for (const Segment& s : Segments(bytes)) {
      // The Adobe APP14 marker must be present exactly for RGB, CMYK and YCCK.
      if (s.marker == 0xEE && s.data.startsWith("Adobe")) sawAdobe = true;
      if (s.marker == 0xE0 && s.data.startsWith("JFIF") && s.data.size() >= 12) {
        sawJfif = true;
        jfifUnit = uint8_t(s.data[7]);
        jfifX = uint8_t(s.data[8]) << 8 | uint8_t(s.data[9]);
        jfifY = uint8_t(s.data[10]) << 8 | uint8_t(s.data[11]);
      }
    }
    EXPECT_EQ(sawAdobe, c.adobe);
    EXPECT_EQ(int(Sof(bytes).sampling.size()), c.components);
    // The JFIF header is not required, but when present it must carry dots per inch and the
    // requested 150 and 200.
    if (sawJfif) {
      EXPECT_EQ(jfifUnit, 1);
      EXPECT_EQ(jfifX, 150);
      EXPECT_EQ(jfifY, 200);
    }

    // An independent decoder: djpeg for 1 and 3 components, Qt's reader for CMYK.
    for (auto& pt : kProbe) {
      Rgb8 want = Quadrants(pt[0], pt[1], W, H);
      if (c.components == 1) {
        // The expected grey is luma with weights .299/.587/.114, rounded by +500; for example pure
        // red (255, 0, 0) gives (76245 + 500) / 1000 = 76.
        const int yv = (want.r * 299 + want.g * 587 + want.b * 114 + 500) / 1000;
        want = {uint8_t(yv), uint8_t(yv), uint8_t(yv)};
      }
      if (c.components == 4) {
        const QImage q(out);
        ASSERT_FALSE(q.isNull());
        const QRgb v = q.pixel(pt[0], pt[1]);
        ExpectNear({uint8_t(qRed(v)), uint8_t(qGreen(v)), uint8_t(qBlue(v))}, want, 8, "Qt decode");
      } else {
        const Decoded d = Djpeg(out);
        ASSERT_EQ(d.width, W);
        ASSERT_EQ(d.channels, c.components);
        ExpectNear(d.At(pt[0], pt[1]), want, 8, "djpeg decode");
      }
    }
    // And our own reader agrees.
    ImageBuffer back;
    ImageParams rd;
    const FileResult loaded = LoadImage(out, back, rd);
    ASSERT_TRUE(loaded) << loaded.error.toStdString();
    EXPECT_EQ(rd.JpegColorSpaceValue, c.cs);
    EXPECT_EQ(rd.SamplesPerPixel, c.components == 4 ? 4 : c.components);
    if (sawJfif) {
      EXPECT_EQ(rd.DpiX, 150);
    }
    for (auto& pt : kProbe) {
      Rgb8 want = Quadrants(pt[0], pt[1], W, H);
      // Grey round trips are skipped here; only colour results are compared with the source.
      if (c.components == 1) continue;
      ExpectNear(PixelOf(back, pt[0], pt[1]), want, 8, "round trip");
    }
  }
}

TEST_F(JpegTest, WriterOptionsReachTheStream) {
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(W, H, PixelFormat::Rgb24));
  // A busy byte pattern, so that encoder options change the output size and bytes.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W * 3; ++x) src.Row(y)[x] = uint8_t((x * 7 + y * 13) ^ (x * y));

  // Each save starts from default params changed only by `configure` and returns the bytes that
  // were written.
  auto save = [&](const char* name, auto configure) {
    ImageParams params;
    configure(params);
    const QString out = dir.filePath(QString::fromLatin1(name) + ".jpg");
    EXPECT_TRUE(SaveImage(out, src, params)) << name;
    return ReadFile(out);
  };
  const QByteArray base = save("base", [](ImageParams&) {});
  EXPECT_EQ(Sof(base).marker, 0xC0) << "baseline by default";
  // 0x22 for luma and 0x11 for both chroma components is 4:2:0; 0x21 below is 4:2:2 (2 horizontal,
  // 1 vertical).
  EXPECT_EQ(Sof(base).sampling, (std::vector<int>{0x22, 0x11, 0x11})) << "4:2:0 by default";

  const QByteArray prog = save("prog", [](ImageParams& p) { p.JpegProgressive = true; });
  EXPECT_EQ(Sof(prog).marker, 0xC2);
  EXPECT_EQ(Djpeg(dir.filePath("prog.jpg")).width, W);

  const QByteArray s444 = save("s444", [](ImageParams& p) { p.JpegChroma = ChromaSubsampling::S444; });
  EXPECT_EQ(Sof(s444).sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  const QByteArray s422 = save("s422", [](ImageParams& p) { p.JpegChroma = ChromaSubsampling::S422; });
  EXPECT_EQ(Sof(s422).sampling, (std::vector<int>{0x21, 0x11, 0x11}));

  // Quality 0 still gives 8-bit quantisation tables (baseline forced).
  const QByteArray q0 = save("q0", [](ImageParams& p) { p.JpegQuality = 0; });
  // Every DQT must have precision nibble 0 (8-bit tables), and the lowest quality must give a
  // smaller file than the default.
  for (int prec : Sof(q0).dqtPrecision) EXPECT_EQ(prec, 0);
  EXPECT_LT(q0.size(), base.size());

  const QByteArray fast = save("fast", [](ImageParams& p) {
    p.JpegDctMethod = 2;
    p.JpegOptimalHuffman = false;
    p.JpegSmooth = 40;
  });
  // Of these options the test checks only that djpeg can decode the stream and that the bytes
  // differ from the default.
  EXPECT_EQ(Djpeg(dir.filePath("fast.jpg")).width, W);
  EXPECT_NE(fast, base);
}

TEST_F(JpegTest, BilevelImageIsExpanded) {
  ImageBuffer bw;
  ASSERT_TRUE(bw.Allocate(W, H, PixelFormat::Bw1));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) bw.SetBwPixel(x, y, x >= W / 2);
  ImageParams params;
  const QString out = dir.filePath("bw.jpg");
  const FileResult saved = SaveImage(out, bw, params);
  ASSERT_TRUE(saved) << saved.error.toStdString();
  const Decoded d = Djpeg(out);
  ASSERT_EQ(d.width, W);
  EXPECT_LT(d.At(5, 5).r, 10);
  EXPECT_GT(d.At(60, 5).r, 245);
}

TEST_F(JpegTest, CarriedSegmentsAreWrittenInOrderWithoutLibraryDuplicates) {
  const QString path = Fixture("m.jpg", {"-quality", "90"});
  // Four segments go between SOI and cjpeg's own JFIF APP0, so the loaded list must hold them in
  // file order, followed by that APP0.
  QByteArray segs = SegmentBytes(0xE3, "custom-app3") + SegmentBytes(0xFE, "first comment") +
                    SegmentBytes(0xEE, QByteArray("Adobe\0\x64\0\0\0\0\x01", 12)) +
                    SegmentBytes(0xE5, "custom-app5");
  ASSERT_TRUE(WriteFile(path, InsertAfterSoi(ReadFile(path), segs)));

  ImageBuffer img;
  ImageParams params;
  const FileResult loaded = LoadImage(path, img, params);
  ASSERT_TRUE(loaded) << loaded.error.toStdString();
  std::vector<int> kept;
  for (const JpegMarker& m : params.JpegMarkers) kept.push_back(m.marker);
  // The loaded list keeps the file order: the four inserted segments first, then cjpeg's own JFIF
  // APP0.
  EXPECT_EQ(kept, (std::vector<int>{0xE3, 0xFE, 0xEE, 0xE5, 0xE0}));

  const QString out = dir.filePath("m-out.jpg");
  ASSERT_TRUE(SaveImage(out, img, params));
  std::vector<int> written;
  int jfif = 0;
  for (const Segment& s : Segments(ReadFile(out))) {
    if (s.marker == 0xE0) ++jfif;
    // Only APPn and COM markers are collected, which leaves the table and frame segments out of
    // the order check.
    if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE) written.push_back(s.marker);
  }
  // The library's JFIF header first; the source's JFIF and APP14 are not repeated.
  EXPECT_EQ(written, (std::vector<int>{0xE0, 0xE3, 0xFE, 0xE5}));
  EXPECT_EQ(jfif, 1);
  // An outside tool must read the carried comment back from the written file.
  EXPECT_EQ(QByteArray(RunTool("exiv2", {"-pc", out}).trimmed()), QByteArray("first comment"));
}

TEST_F(JpegTest, RandomCorruptionNeverCrashes) {
  const QByteArray sources[] = {ReadFile(Fixture("r1.jpg", {})),
                                ReadFile(Fixture("r2.jpg", {"-progressive", "-grayscale"}))};
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run makes the same 400 inputs.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  const QString path = dir.filePath("fuzz.jpg");
  for (int i = 0; i < 400; ++i) {
    QByteArray b = sources[i % 2];
    const int flips = 1 + int(next() % 8);
    // 1 to 8 bytes get the top byte of a fresh value; every fifth input is also truncated at a
    // random length, which may be 0.
    for (int f = 0; f < flips; ++f) b[qsizetype(next() % uint32_t(b.size()))] = char(next() >> 24);
    if (i % 5 == 0) b.truncate(qsizetype(next() % uint32_t(b.size())));
    ASSERT_TRUE(WriteFile(path, b));
    ImageBuffer img;
    ImageParams params;
    FileResult r;
    EXPECT_NO_THROW(r = LoadImage(path, img, params));
    // When a corrupted file still loads, the buffer size must match the reported header.
    if (r) {
      EXPECT_EQ(img.Width(), params.Width);
      EXPECT_EQ(img.Height(), params.Height);
    }
    ImageParams info;
    EXPECT_NO_THROW((void)ReadImageInfo(path, info));
  }
}
