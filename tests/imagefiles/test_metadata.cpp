// Metadata groups of JPEG files: reading, carrying them to the output, and what the two
// clearing operations leave. Fixtures are made and outputs checked with cjpeg/djpeg and
// the exiv2 tool, independently of our own reader and writer.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <lcms2.h>

#include <thread>

#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Metadata.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// An sRGB profile with a copyright text long enough to need two APP2 chunks.
QByteArray BigIccProfile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  const std::string text(70000, 'c');
  cmsMLUsetASCII(mlu, "en", "US", text.c_str());
  cmsWriteTag(p, cmsSigCopyrightTag, mlu);
  cmsMLUfree(mlu);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  QByteArray out(qsizetype(size), '\0');
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// One flag per metadata group, as the external tools see it; the same struct holds both what
// Inspect observed and what a case expects.
struct Present {
  bool exif, gps, xmp, iptc, icc, comment;
};

class CameraJpeg : public ::testing::Test {
 protected:
  // The order matters: cjpeg embeds the ICC profile first, then exiv2 adds EXIF, GPS, XMP and
  // IPTC, then the comment, and last the thumbnail, which is inserted into the EXIF block written
  // just before.
  void SetUp() override {
    if (!HaveTool("cjpeg") || !HaveTool("djpeg") || !HaveTool("exiv2"))
      GTEST_SKIP() << "cjpeg/djpeg/exiv2 not installed";
    ASSERT_TRUE(dir.isValid());
    const QString ppm = dir.filePath("src.ppm");
    ASSERT_TRUE(WriteFile(ppm, MakePpm(40, 30, [](int x, int y) { return Quadrants(x, y, 40, 30); })));
    icc = BigIccProfile();
    // A JPEG segment holds at most 65535 bytes, less 2 for the length and 14 for the ICC chunk
    // header, leaving 65519; a larger profile forces the reassembly path.
    ASSERT_GT(icc.size(), 65519);
    ASSERT_TRUE(WriteFile(dir.filePath("p.icc"), icc));
    camera = dir.filePath("camera.jpg");
    ASSERT_TRUE(MakeJpeg(ppm, camera, {"-icc", dir.filePath("p.icc")}));
    int code = -1;
    // Exif.Image.Make is the marker Inspect uses for EXIF presence and GPSLatitude the one for
    // GPS; 180/1 with ResolutionUnit 2 means 180 dots per inch.
    RunTool("exiv2", {"-M", "set Exif.Image.Make TestCam", "-M", "set Exif.Image.XResolution 180/1",
                      "-M", "set Exif.Image.YResolution 180/1", "-M", "set Exif.Image.ResolutionUnit 2",
                      "-M", "set Exif.GPSInfo.GPSLatitudeRef N", "-M",
                      "set Exif.GPSInfo.GPSLatitude 48/1 8/1 0/1", "-M",
                      "set Xmp.dc.title lang=x-default Pixmill test", "-M",
                      "set Iptc.Application2.Caption A caption", "mo", camera},
            &code);
    ASSERT_EQ(code, 0);
    RunTool("exiv2", {"-c", "A comment", "mo", camera}, &code);
    ASSERT_EQ(code, 0);
    // An EXIF thumbnail, taken by exiv2 from "<name>-thumb.jpg".
    ASSERT_TRUE(MakeJpeg(ppm, dir.filePath("camera-thumb.jpg")));
    RunTool("exiv2", {"-it", camera}, &code);
    ASSERT_EQ(code, 0);
  }

  // What the independent tools find in a file.
  Present Inspect(const QString& path) {
    // -pa lists every EXIF, IPTC and XMP tag, and -pc prints only the JPEG comment, trimmed so it
    // can be compared exactly.
    const QByteArray all = RunTool("exiv2", {"-q", "-pa", path});
    const QByteArray comment = RunTool("exiv2", {"-q", "-pc", path}).trimmed();
    const QString iccOut = path + ".icc";
    // A profile file left by an earlier call on the same path would otherwise be read as if this
    // file still carried a profile.
    QFile::remove(iccOut);
    // djpeg writes the embedded profile to iccOut and throws the decoded pixels away.
    RunTool("djpeg", {"-icc", iccOut, "-outfile", "/dev/null", path});
    const QByteArray gotIcc = ReadFile(iccOut);
    // The EXIF thumbnail travels with the EXIF block and goes with it.
    const bool thumb = RunTool("exiv2", {"-q", "-pp", path}).contains("Preview 1");
    EXPECT_EQ(thumb, all.contains("Exif.Image.Make")) << "EXIF thumbnail";
    // When a profile is present it must match the fixture's profile byte for byte, so a copy that
    // arrives but is damaged still fails.
    if (!gotIcc.isEmpty()) EXPECT_EQ(gotIcc, icc) << "ICC profile changed";
    return {all.contains("Exif.Image.Make"), all.contains("Exif.GPSInfo.GPSLatitude"),
            all.contains("Xmp.dc.title"), all.contains("Iptc.Application2.Caption"),
            !gotIcc.isEmpty(), comment == "A comment"};
  }

  // Owns the fixture files and every output; the directory is removed together with the fixture.
  QTemporaryDir dir;
  QByteArray icc;
  QString camera;
};

// Each group is checked on its own line with a label, so one failure names exactly the group that
// was wrong.
void ExpectPresent(const Present& got, const Present& want) {
  EXPECT_EQ(got.exif, want.exif) << "EXIF";
  EXPECT_EQ(got.gps, want.gps) << "GPS";
  EXPECT_EQ(got.xmp, want.xmp) << "XMP";
  EXPECT_EQ(got.iptc, want.iptc) << "IPTC";
  EXPECT_EQ(got.icc, want.icc) << "ICC";
  EXPECT_EQ(got.comment, want.comment) << "comment";
}

// JFIF density of a file written by us (unit, x).
std::pair<int, int> JfifDensity(const QByteArray& jpg) {
  // In the APP0 payload, "JFIF\0" takes bytes 0 to 4 and the version bytes 5 and 6, so the unit is
  // at 7 and the X density at 8 and 9, big-endian; unit 1 with bytes 0x00 0xB4 gives {1, 180}. The
  // size check keeps all three reads inside the payload.
  for (const Segment& s : Segments(jpg))
    if (s.marker == 0xE0 && s.data.startsWith("JFIF") && s.data.size() >= 10)
      return {uint8_t(s.data[7]), uint8_t(s.data[8]) << 8 | uint8_t(s.data[9])};
  // {-1, 0} means no JFIF header was found, which no real density pair can equal.
  return {-1, 0};
}

}  // namespace

TEST_F(CameraJpeg, LoadAndInfoReadFillEveryGroup) {
  ImageBuffer img;
  ImageParams loaded, info;
  const FileResult r = LoadImage(camera, img, loaded);
  ASSERT_TRUE(r) << r.error.toStdString();
  ASSERT_TRUE(ReadImageInfo(camera, info));
  ASSERT_EQ(info.FileType, ImageFileFormat::JPEG);

  // The full load and the header-only read must agree on every group.
  for (const ImageParams* p : {&loaded, &info}) {
    ASSERT_TRUE(p->HasExif());
    const metadata::ExifSummary s = metadata::SummarizeExif(p->Exif);
    EXPECT_TRUE(s.valid);
    EXPECT_TRUE(s.hasGps);
    // cjpeg's JFIF header has no absolute unit, so the EXIF resolution is used.
    EXPECT_EQ(p->DpiX, 180);
    EXPECT_EQ(p->DpiY, 180);
    EXPECT_TRUE(p->Xmp.contains("Pixmill test"));
    EXPECT_TRUE(p->Iptc.contains("A caption"));
    EXPECT_EQ(p->IccProfile, icc) << "two APP2 chunks reassembled";
    bool comment = false;
    // The comment is carried as a raw COM (0xFE) marker; the startsWith check lets the payload
    // carry extra bytes after the text.
    for (const JpegMarker& m : p->JpegMarkers) comment |= m.marker == 0xFE && m.data.startsWith("A comment");
    EXPECT_TRUE(comment);
  }
}

TEST_F(CameraJpeg, RemovalTasksLeaveWhatTheTableSays) {
  struct Case {
    const char* name;
    bool clearExif, clearInfo;
    Present want;
  };
  // ClearExif removes EXIF and its GPS directory but keeps XMP, IPTC, ICC and the comment;
  // ClearInfo removes every group, so applying both must leave the same as ClearInfo alone.
  const Case cases[] = {
      {"none", false, false, {true, true, true, true, true, true}},
      {"removeexif", true, false, {false, false, true, true, true, true}},
      {"removeinfo", false, true, {false, false, false, false, false, false}},
      {"both", true, true, {false, false, false, false, false, false}},
  };
  // Holds the first ClearInfo output. Because "removeinfo" comes before "both" in the table, the
  // "both" output is compared against it byte for byte.
  QByteArray infoOnly;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer img;
    ImageFileIO io;
    ASSERT_TRUE(io.LoadImageFile(camera, img));
    ASSERT_TRUE(io.ReadImageInfo(camera));
    ASSERT_EQ(io.Params().FileType, ImageFileFormat::JPEG);
    // Clearing is done on io.Params() after both reads, so SaveImageFile writes the cleared set.
    if (c.clearExif) io.Params().ClearExif();
    if (c.clearInfo) io.Params().ClearInfo();
    const QString out = dir.filePath(QString::fromLatin1(c.name) + ".jpg");
    const FileResult saved = io.SaveImageFile(out, img);
    ASSERT_TRUE(saved) << saved.error.toStdString();
    ExpectPresent(Inspect(out), c.want);

    const QByteArray bytes = ReadFile(out);
    // The resolution survives every variant, in the header the library writes.
    EXPECT_EQ(JfifDensity(bytes), std::make_pair(1, 180));
    if (c.clearInfo) {
      // Every APPn marker (0xE0 to 0xEF) and every COM marker is collected, so any carried segment
      // left behind shows up in the list.
      std::vector<int> app;
      for (const Segment& s : Segments(bytes))
        if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE) app.push_back(s.marker);
      EXPECT_EQ(app, std::vector<int>{0xE0}) << "only the library's JFIF header";
      if (infoOnly.isEmpty()) infoOnly = bytes;
      else EXPECT_EQ(bytes, infoOnly) << "both tasks equal Remove Info alone";
    }
  }
}

// With no metadata in the source, neither clearing operation has anything to remove, so all three
// outputs must be identical bytes.
TEST_F(CameraJpeg, SourceWithoutMetadataIsUnchangedByClearing) {
  const QString plain = dir.filePath("plain.jpg");
  ASSERT_TRUE(MakeJpeg(dir.filePath("src.ppm"), plain));
  // Slot 0 is saved untouched, slot 1 after ClearExif and slot 2 after ClearInfo.
  QByteArray outputs[3];
  for (int v = 0; v < 3; ++v) {
    ImageBuffer img;
    ImageParams params;
    ASSERT_TRUE(LoadImage(plain, img, params));
    if (v == 1) params.ClearExif();
    if (v == 2) params.ClearInfo();
    const QString out = dir.filePath(QStringLiteral("plain%1.jpg").arg(v));
    EXPECT_TRUE(SaveImage(out, img, params));
    outputs[v] = ReadFile(out);
  }
  EXPECT_FALSE(outputs[0].isEmpty());
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

TEST_F(CameraJpeg, MetadataFromANonJpegSourceIsEncoded) {
  // A source whose groups came from another format: no carried JPEG segments.
  ImageParams src;
  ASSERT_TRUE(ReadImageInfo(camera, src));
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(16, 16, PixelFormat::Rgb24));
  img.FillBuffer(0x336699);
  // Only the decoded groups are copied and JpegMarkers stays empty, so the writer has to encode
  // EXIF, XMP, IPTC and ICC itself; the comment, which exists only as a carried marker, is
  // expected to be absent.
  ImageParams params;
  params.Exif = src.Exif;
  params.Xmp = src.Xmp;
  params.Iptc = src.Iptc;
  params.IccProfile = src.IccProfile;
  const QString out = dir.filePath("fromtiff.jpg");
  const FileResult saved = SaveImage(out, img, params);
  ASSERT_TRUE(saved) << saved.error.toStdString();
  ExpectPresent(Inspect(out), {true, true, true, true, true, false});
}

// Each thread writes only its own file and its own slot in failures, so no two threads share an
// output or a counter; only the file from each thread's last round is inspected, after every
// thread has been joined.
TEST_F(CameraJpeg, ParallelReadersAndWritersAreIndependent) {
  constexpr int kThreads = 4, kRounds = 6;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        ImageBuffer img;
        ImageFileIO io;
        const bool loaded = bool(io.LoadImageFile(camera, img)) && bool(io.ReadImageInfo(camera));
        if (t % 2) io.Params().ClearExif();
        const bool saved = bool(io.SaveImageFile(dir.filePath(QStringLiteral("par%1.jpg").arg(t)), img));
        failures[size_t(t)] += loaded && saved ? 0 : 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[size_t(t)], 0);
    const Present p = Inspect(dir.filePath(QStringLiteral("par%1.jpg").arg(t)));
    // Odd threads cleared EXIF, which takes GPS with it; all the other groups survive in every
    // thread.
    ExpectPresent(p, {t % 2 == 0, t % 2 == 0, true, true, true, true});
  }
}

TEST(ExifSummary, HostileBlocksAreRejectedOrReadSafely) {
  // A little-endian block: IFD0 with XResolution, ResolutionUnit (cm) and a GPS pointer.
  auto le16 = [](QByteArray& b, int v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
  auto le32 = [](QByteArray& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
  };
  auto entry = [&](QByteArray& b, int tag, int type, uint32_t count, uint32_t value) {
    le16(b, tag), le16(b, type), le32(b, count), le32(b, value);
  };
  // Layout: 8-byte header, IFD0 at 8 with a 2-byte count and three 12-byte entries (10 to 45),
  // then the next-IFD link, the rational and the GPS directory; the block ends at 72.
  QByteArray good("II*\0", 4);
  le32(good, 8);
  le16(good, 3);
  entry(good, 0x011A, 5, 1, 50);      // XResolution at offset 50
  entry(good, 0x0128, 3, 1, 3);       // ResolutionUnit: centimetres
  entry(good, 0x8825, 4, 1, 58);      // GPS IFD at offset 58
  le32(good, 0);                      // next IFD (offset 46..49)
  le32(good, 118), le32(good, 1);     // 118/1 dots per cm (50..57)
  le16(good, 1);                      // GPS IFD: one entry (58)
  entry(good, 0x0001, 2, 2, 'N');

  const metadata::ExifSummary s = metadata::SummarizeExif(good);
  EXPECT_TRUE(s.valid);
  EXPECT_TRUE(s.hasGps);
  // 118 dots per cm × 2.54 = 299.72, which rounds to 300; dpiY stays 0 because there is no
  // YResolution entry.
  EXPECT_EQ(s.dpiX, 300);  // 118 dots/cm
  EXPECT_EQ(s.dpiY, 0);

  QByteArray hugeCount = good;
  // Bytes 8 and 9 are IFD0's entry count; 0xFFFF entries would need about 786 KB, far beyond the
  // 72-byte block.
  hugeCount[8] = char(0xFF), hugeCount[9] = char(0xFF);
  QByteArray badGps = good;
  // The third entry starts at 8 + 2 + 24 = 34, and its value field begins 8 bytes later; changing
  // the low byte from 58 to 240 points the GPS offset past the end.
  badGps[8 + 2 + 24 + 8] = char(0xF0);  // GPS offset far outside
  QByteArray badRational = good;
  // Byte 18 is the low byte of the first entry's value offset; 50 becomes 254, so the rational
  // cannot be read but the block stays valid.
  badRational[8 + 2 + 8] = char(0xFE);  // XResolution value offset outside
  const struct {
    const char* name;
    QByteArray block;
    bool valid, gps;
  } cases[] = {
      {"empty", QByteArray(), false, false},
      {"header only", good.left(8), false, false},
      {"wrong magic", QByteArray("II+\0\x08\0\0\0", 8), false, false},
      {"directory count beyond end", hugeCount, false, false},
      {"GPS pointer outside", badGps, true, false},
      {"rational outside", badRational, true, true},
      {"cut inside GPS directory", good.left(62), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const metadata::ExifSummary r = metadata::SummarizeExif(c.block);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.hasGps, c.gps);
    if (std::string(c.name) == "rational outside") EXPECT_EQ(r.dpiX, 0);
    // A block that SummarizeExif rejects must never produce an EXIF segment.
    EXPECT_TRUE(metadata::EncodeExifSegment(c.block).isEmpty() || r.valid);
  }
}

TEST(PhotoshopIptc, ReplacesOnlyTheIptcResource) {
  // Each dataset is 0x1C, record 2, dataset 0x78 and a 2-byte length (3 and 4), followed by the
  // text.
  const QByteArray iptc1("\x1C\x02\x78\x00\x03" "abc", 8);
  const QByteArray iptc2("\x1C\x02\x78\x00\x04" "wxyz", 9);
  // Another resource (0x0425, odd size to exercise padding) must survive.
  QByteArray other = metadata::kPhotoshopHeader;
  // The resource is "8BIM", ID 0x0425, an empty name padded to 2 bytes, a size of 3, and "md5"
  // plus one pad byte, 16 bytes in all.
  other += QByteArray("8BIM\x04\x25\0\0\0\0\0\x03" "md5\0", 16);
  const QByteArray with1 = metadata::PhotoshopWithIptc(other, iptc1);
  EXPECT_EQ(metadata::IptcFromPhotoshop(with1), iptc1);
  // Writing into a block that already has IPTC must replace that resource rather than add a second
  // one.
  const QByteArray with2 = metadata::PhotoshopWithIptc(with1, iptc2);
  EXPECT_EQ(metadata::IptcFromPhotoshop(with2), iptc2);
  EXPECT_TRUE(with2.contains(QByteArray("8BIM\x04\x25", 6)));
  const QByteArray without = metadata::PhotoshopWithIptc(with2, {});
  EXPECT_TRUE(metadata::IptcFromPhotoshop(without).isEmpty());
  EXPECT_TRUE(without.contains(QByteArray("8BIM\x04\x25", 6)));
  // A header with no resources left at all gives an empty block rather than a bare header.
  EXPECT_TRUE(metadata::PhotoshopWithIptc(metadata::kPhotoshopHeader, {}).isEmpty());
  // Truncated and lying sizes read nothing and do not overrun.
  for (qsizetype cut = 0; cut < with1.size(); ++cut) metadata::IptcFromPhotoshop(with1.left(cut));
  QByteArray lying = with1;
  // With an empty padded name, the first resource's 32-bit size starts 8 bytes after the header
  // (signature 4, ID 2, name 2); 0x7F in its high byte claims about 2 GB.
  lying[metadata::kPhotoshopHeader.size() + 8] = char(0x7F);
  EXPECT_TRUE(metadata::IptcFromPhotoshop(lying).isEmpty());
}

TEST(IccChunks, IncompleteOrInconsistentSetsAreDropped) {
  // Each chunk is the ICC header followed by a 1-based sequence number and the total chunk count,
  // then the body.
  auto chunk = [](int seq, int count, const QByteArray& body) {
    QByteArray d = metadata::kIccHeader;
    d.append(char(seq)).append(char(count));
    return JpegMarker{0xE2, d + body};
  };
  // Chunks are put in sequence order whatever order they arrive in.
  EXPECT_EQ(metadata::ReassembleIcc({chunk(2, 2, "BB"), chunk(1, 2, "AA")}), QByteArray("AABB"));
  // A missing chunk, a duplicated sequence number, disagreeing totals, sequence 0 or a sequence
  // number above the total each drop the whole profile.
  EXPECT_TRUE(metadata::ReassembleIcc({chunk(1, 2, "AA")}).isEmpty());
  EXPECT_TRUE(metadata::ReassembleIcc({chunk(1, 2, "AA"), chunk(1, 2, "AA")}).isEmpty());
  EXPECT_TRUE(metadata::ReassembleIcc({chunk(1, 2, "AA"), chunk(2, 3, "BB")}).isEmpty());
  EXPECT_TRUE(metadata::ReassembleIcc({chunk(0, 1, "AA")}).isEmpty());
  EXPECT_TRUE(metadata::ReassembleIcc({chunk(3, 2, "AA")}).isEmpty());
}
