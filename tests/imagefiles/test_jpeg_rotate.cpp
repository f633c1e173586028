// Lossless JPEG rotation in place: quarter turns that give back the same pixels, the turn
// direction, EXIF orientation and thumbnail after a turn, time stamps, and every refusal or
// failure leaving the original byte for byte with no temporary behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>
#include <turbojpeg.h>

#include <functional>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec_test_util.h"
#include "imagefiles/JpegRotate.h"

using jpegrotate::Direction;

namespace {

// Channels are int rather than uint8_t so Pattern can add a signed texture offset before clamping
// into 0..255.
struct Rgb {
  int r, g, b;
};

// Encodes a w x h picture made by `fn` (RGB, or CMYK when `cmyk`).
QByteArray Encode(int w, int h, const std::function<Rgb(int, int)>& fn, int flags = 0,
                  bool cmyk = false) {
  // For CMYK the three values fill C, M and Y and the fourth channel is fixed at 200; rows are
  // packed, so w * bpp is also the pitch handed to tjCompress2.
  const int bpp = cmyk ? 4 : 3;
  std::vector<unsigned char> px(size_t(w) * h * bpp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = fn(x, y);
      unsigned char* p = &px[(size_t(y) * w + x) * bpp];
      if (cmyk) {
        p[0] = uchar(c.r), p[1] = uchar(c.g), p[2] = uchar(c.b), p[3] = 200;
      } else {
        p[0] = uchar(c.r), p[1] = uchar(c.g), p[2] = uchar(c.b);
      }
    }
  // TurboJPEG allocates the output buffer because out starts null with size 0. The buffer is freed
  // after copying, and a failed compression yields an empty array that callers catch with isEmpty.
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // RGB uses 4:2:0 sampling, so its blocks are 16 x 16 and only sizes divisible by 16 turn without
  // trimming; CMYK uses 4:4:4.
  const int ok = tjCompress2(t, px.data(), w, w * bpp, h, cmyk ? TJPF_CMYK : TJPF_RGB, &out, &size,
                             cmyk ? TJSAMP_444 : TJSAMP_420, 90, flags);
  QByteArray bytes = ok == 0 ? QByteArray(reinterpret_cast<char*>(out), qsizetype(size)) : QByteArray();
  tjFree(out);
  tjDestroy(t);
  return bytes;
}

// Red top left, green top right, blue bottom left, white bottom right, plus some texture
// so that every block carries AC coefficients.
Rgb Pattern(int x, int y, int w, int h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  Rgb c = bottom ? (right ? Rgb{255, 255, 255} : Rgb{0, 0, 255}) : (right ? Rgb{0, 255, 0} : Rgb{255, 0, 0});
  // The texture offset runs from -16 to 15, because (x * 7 + y * 13) % 32 is 0..31 for
  // non-negative x and y. At x = 1, y = 0 it is 7 - 16 = -9. White plus 15 clamps back to 255.
  const int t = ((x * 7 + y * 13) % 32) - 16;
  auto clamp = [](int v) { return std::max(0, std::min(255, v)); };
  return {clamp(c.r + t), clamp(c.g + t), clamp(c.b + t)};
}

// The lambda captures w and h so Pattern places the quadrant borders at w / 2 and h / 2 of the
// full size.
QByteArray PatternJpeg(int w, int h, int flags = 0, bool cmyk = false) {
  return Encode(w, h, [w, h](int x, int y) { return Pattern(x, y, w, h); }, flags, cmyk);
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<unsigned char> px;  // RGB, or CMYK for such files
};

// The header is read first to learn the size and colour space. CMYK and YCCK files decode to four
// bytes per pixel, all others to RGB. Pitch 0 means tightly packed rows, and TJFLAG_STOPONWARNING
// turns a damaged stream into a failure instead of a partly decoded picture. Any failure gives
// nullopt, and the handle is destroyed on every path.
std::optional<Decoded> Decode(const QByteArray& jpeg) {
  tjhandle d = tjInitDecompress();
  Decoded out;
  int sub = 0, cs = 0;
  std::optional<Decoded> result;
  if (tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.constData()), jpeg.size(),
                          &out.w, &out.h, &sub, &cs) == 0) {
    const int pf = (cs == TJCS_CMYK || cs == TJCS_YCCK) ? TJPF_CMYK : TJPF_RGB;
    out.px.resize(size_t(out.w) * out.h * tjPixelSize[pf]);
    if (tjDecompress2(d, reinterpret_cast<const unsigned char*>(jpeg.constData()), jpeg.size(),
                      out.px.data(), out.w, 0, out.h, pf, TJFLAG_STOPONWARNING) == 0)
      result = std::move(out);
  }
  tjDestroy(d);
  return result;
}

// The offset uses three bytes per pixel, so this only fits RGB decodes.
Rgb PixelAt(const Decoded& d, int x, int y) {
  const unsigned char* p = &d.px[(size_t(y) * d.w + x) * 3];
  return {p[0], p[1], p[2]};
}

// A tolerance of 60 per channel absorbs JPEG colour error. It still tells the four corner colours
// apart, since each pair differs by 255 in at least one channel.
bool Near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) < 60 && std::abs(a.g - b.g) < 60 && std::abs(a.b - b.b) < 60;
}

// The segments before the first scan: marker and payload.
std::vector<std::pair<int, QByteArray>> Segments(const QByteArray& jpeg) {
  // Parsing starts after the two SOI bytes. It stops at SOS without recording it, at any byte that
  // is not 0xFF, or when fewer than four bytes remain. The length field counts itself but not the
  // marker: a 9-byte COM payload has length 11, and the next marker sits 13 bytes on.
  std::vector<std::pair<int, QByteArray>> out;
  qsizetype pos = 2;
  while (pos + 4 <= jpeg.size() && uchar(jpeg[pos]) == 0xFF) {
    const int m = uchar(jpeg[pos + 1]);
    if (m == 0xDA) break;
    const int len = (uchar(jpeg[pos + 2]) << 8) | uchar(jpeg[pos + 3]);
    out.emplace_back(m, jpeg.mid(pos + 4, len - 2));
    pos += 2 + len;
  }
  return out;
}

QByteArray Segment(int marker, const QByteArray& payload) {
  // The big-endian length is the payload size plus 2, so "a comment" gives 0x000B.
  QByteArray s;
  const int len = int(payload.size()) + 2;
  s.append(char(0xFF)).append(char(marker)).append(char(len >> 8)).append(char(len & 0xFF));
  return s + payload;
}

QByteArray InsertAfterSoi(const QByteArray& jpeg, const QByteArray& segments) {
  // SOI is kept and the new segments go before every existing one, so an inserted APP1 is the
  // first EXIF segment ExifOf finds.
  return jpeg.left(2) + segments + jpeg.mid(2);
}

// The explicit length keeps both NUL bytes; ExifOf skips these six bytes before handing the TIFF
// data to Exiv2.
const QByteArray kExifHead("Exif\0\0", 6);

// An APP1 EXIF segment with orientation `orientation`, a camera make, an optional comment of
// `commentBytes` bytes and an old 8 x 8 thumbnail.
QByteArray ExifSegment(int orientation, int commentBytes = 0) {
  // The pixel dimensions 64 x 48 match PatternJpeg(64, 48), so a test can check they are swapped
  // after a turn. The black 8 x 8 thumbnail is easy to tell from a regenerated one. The block is
  // encoded little-endian and wrapped in APP1 (0xE1) behind the six-byte header. A commentBytes of
  // 64000 brings the segment close to the 65535-byte segment limit.
  Exiv2::ExifData data;
  data["Exif.Image.Orientation"] = uint16_t(orientation);
  data["Exif.Image.Make"] = std::string("Maker");
  data["Exif.Photo.PixelXDimension"] = uint32_t(64);
  data["Exif.Photo.PixelYDimension"] = uint32_t(48);
  if (commentBytes > 0) data["Exif.Photo.UserComment"] = "charset=Ascii " + std::string(size_t(commentBytes), 'c');
  const QByteArray old = Encode(8, 8, [](int, int) { return Rgb{0, 0, 0}; });
  Exiv2::ExifThumb(data).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(old.constData()), long(old.size()));
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
  return Segment(0xE1, kExifHead + QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size())));
}

// The EXIF of the file's first EXIF segment (empty when none).
Exiv2::ExifData ExifOf(const QByteArray& jpeg) {
  // Only the first APP1 starting with the EXIF header is decoded. With none, the data stays empty
  // and ExifLong reports -1 for every key.
  Exiv2::ExifData data;
  for (const auto& [m, payload] : Segments(jpeg))
    if (m == 0xE1 && payload.startsWith(kExifHead)) {
      Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(payload.constData() + 6),
                                uint32_t(payload.size() - 6));
      break;
    }
  return data;
}

long ExifLong(const Exiv2::ExifData& data, const char* key) {
  // -1 marks a missing key, a value no orientation or dimension takes.
  const auto it = data.findKey(Exiv2::ExifKey(key));
  return it == data.end() ? -1 : it->toLong();
}

struct timespec MTime(const QString& path) {
  // stat gives the modification time with nanoseconds, for exact comparisons. When stat fails, the
  // zero-initialised struct yields a zero time.
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_mtim;
}

void SetTimes(const QString& path, struct timespec t) {
  // Access and modification time are both set; flag 0 follows a symbolic link to its target.
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Decides between chattr and chmod in ReadOnlyFolderLeavesTheOriginal.
bool IsRoot() { return ::geteuid() == 0; }

class JpegRotateTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder that is removed afterwards.
  QTemporaryDir dir_;
  QString Path(const QString& name) const { return dir_.filePath(name); }
  QStringList Entries() const {
    // Hidden and system entries are listed too. Any leftover temporary file, dot-files included,
    // then makes the comparison with the expected single name fail.
    return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }
};

// ---------------------------------------------------------------------------------------

TEST_F(JpegRotateTest, FourQuarterTurnsGiveBackThePixelsEitherWay) {
  // Three encodings times two directions give six runs, each writing a.jpg anew before its four
  // turns.
  struct Case {
    const char* name;
    int flags;
    bool cmyk;
  } cases[] = {{"baseline", 0, false}, {"progressive", TJFLAG_PROGRESSIVE, false}, {"cmyk", 0, true}};
  for (const Case& c : cases)
    for (Direction dir : {Direction::Right, Direction::Left}) {
      SCOPED_TRACE(c.name);
      const QByteArray original = PatternJpeg(64, 48, c.flags, c.cmyk);
      ASSERT_FALSE(original.isEmpty());
      const QString path = Path(QStringLiteral("a.jpg"));
      ASSERT_TRUE(testutil::WriteFile(path, original));
      // After turns one and three (i = 0, 2) the width is 48; after turns two and four it is back
      // to 64. Both sizes are multiples of the 16 x 16 blocks, so nothing is trimmed and the
      // pixels can match exactly.
      for (int i = 0; i < 4; ++i) {
        const jpegrotate::Result r = jpegrotate::RotateFile(path, dir, false);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        const std::optional<Decoded> now = Decode(testutil::ReadFile(path));
        ASSERT_TRUE(now);
        EXPECT_EQ(now->w, i % 2 == 0 ? 48 : 64);
      }
      const QByteArray back = testutil::ReadFile(path);
      const std::optional<Decoded> a = Decode(original), b = Decode(back);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(b->w, 64);
      EXPECT_EQ(b->h, 48);
      // Decoded pixels are compared rather than bytes, so the check holds even when the rewritten
      // stream's bytes differ.
      EXPECT_TRUE(a->px == b->px);
      // A progressive source stays progressive (SOF2), a baseline one baseline (SOF0).
      bool sof2 = false;
      // SOF comes before SOS, so the pre-scan segment list includes it.
      for (const auto& [m, payload] : Segments(back)) sof2 = sof2 || m == 0xC2;
      EXPECT_EQ(sof2, c.flags == TJFLAG_PROGRESSIVE);
      // A successful turn leaves only the picture itself in the folder.
      EXPECT_EQ(Entries(), QStringList{QStringLiteral("a.jpg")});
    }
}

TEST_F(JpegRotateTest, ArithmeticCodedJpegTurnsLosslessly) {
  // cjpeg with -arithmetic produces the arithmetic-coded fixture; the test is skipped where the
  // tool is missing.
  if (!testutil::HaveTool("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
  const QString ppm = Path(QStringLiteral("src.ppm")), path = Path(QStringLiteral("arith.jpg"));
  ASSERT_TRUE(testutil::WriteFile(ppm, testutil::MakePpm(64, 48, [](int x, int y) {
    const Rgb c = Pattern(x, y, 64, 48);
    // Pattern already clamps to 0..255, so narrowing to uint8_t loses nothing.
    return testutil::Rgb8{uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)};
  })));
  ASSERT_TRUE(testutil::MakeJpeg(ppm, path, {QStringLiteral("-arithmetic")}));
  const QByteArray original = testutil::ReadFile(path);
  // Four right turns return to the start, so the decoded pixels must equal the original's.
  for (int i = 0; i < 4; ++i) {
    const jpegrotate::Result r = jpegrotate::RotateFile(path, Direction::Right, false);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
  }
  const std::optional<Decoded> a = Decode(original), b = Decode(testutil::ReadFile(path));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->px == b->px);
}

TEST_F(JpegRotateTest, RightTurnsClockwiseAndLeftCounterClockwise) {
  // Corner colours of the turned picture: top left, top right, bottom left, bottom right.
  const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
  // A right turn moves the bottom-left blue to the top left and the top-left red to the top right.
  // A left turn moves the top-right green to the top left.
  struct Case {
    Direction dir;
    Rgb tl, tr, bl, br;
  } cases[] = {{Direction::Right, blue, red, white, green}, {Direction::Left, green, white, red, blue}};
  for (const Case& c : cases) {
    // Flat quadrants without texture keep the corner colours close to the pure values.
    const QByteArray jpeg = Encode(64, 48, [](int x, int y) {
      const bool right = x >= 32, bottom = y >= 24;
      return bottom ? (right ? Rgb{255, 255, 255} : Rgb{0, 0, 255}) : (right ? Rgb{0, 255, 0} : Rgb{255, 0, 0});
    });
    QString error;
    const std::optional<Decoded> d = Decode(jpegrotate::RotateBytes(jpeg, c.dir, &error));
    ASSERT_TRUE(d) << error.toStdString();
    ASSERT_EQ(d->w, 48);
    ASSERT_EQ(d->h, 64);
    // Samples sit a few pixels inside each corner of the 48 x 64 result (43 = 48 - 5, 59 = 64 -
    // 5), away from the quadrant borders where JPEG blurs colours.
    EXPECT_TRUE(Near(PixelAt(*d, 4, 4), c.tl));
    EXPECT_TRUE(Near(PixelAt(*d, 43, 4), c.tr));
    EXPECT_TRUE(Near(PixelAt(*d, 4, 59), c.bl));
    EXPECT_TRUE(Near(PixelAt(*d, 43, 59), c.br));
  }
}

TEST_F(JpegRotateTest, PartialEdgeBlocksAreTrimmed) {
  // 4:2:0 blocks are 16 x 16: 70 x 50 turned right loses the partial bottom row (50 -> 48).
  QString error;
  const std::optional<Decoded> d = Decode(jpegrotate::RotateBytes(PatternJpeg(70, 50), Direction::Right, &error));
  ASSERT_TRUE(d) << error.toStdString();
  // 70 = 4 x 16 + 6. After a right turn the partial right column becomes the bottom edge and is
  // kept, so the height stays 70.
  EXPECT_EQ(d->w, 48);
  EXPECT_EQ(d->h, 70);
}

TEST_F(JpegRotateTest, ExifOrientationBecomesOneThumbnailIsRedoneOtherMarkersStay) {
  const QByteArray comment = Segment(0xFE, "a comment");
  // Orientation 6 and a comment segment go in ahead of the picture's own segments.
  const QByteArray source = InsertAfterSoi(PatternJpeg(64, 48), ExifSegment(6) + comment);
  ASSERT_EQ(ExifLong(ExifOf(source), "Exif.Image.Orientation"), 6);
  QString error;
  const QByteArray turned = jpegrotate::RotateBytes(source, Direction::Right, &error);
  ASSERT_FALSE(turned.isEmpty()) << error.toStdString();

  Exiv2::ExifData exif = ExifOf(turned);
  // The turn resets the orientation to 1 and swaps the pixel dimensions written as 64 x 48, while
  // other entries such as Make are kept.
  EXPECT_EQ(ExifLong(exif, "Exif.Image.Orientation"), 1);
  EXPECT_EQ(ExifLong(exif, "Exif.Photo.PixelXDimension"), 48);
  EXPECT_EQ(ExifLong(exif, "Exif.Photo.PixelYDimension"), 64);
  EXPECT_EQ(exif["Exif.Image.Make"].toString(), "Maker");
  const Exiv2::DataBuf thumb = Exiv2::ExifThumbC(exif).copy();
  ASSERT_GT(thumb.size_, 0);
  const std::optional<Decoded> t = Decode(QByteArray(reinterpret_cast<const char*>(thumb.pData_), thumb.size_));
  ASSERT_TRUE(t);
  // The new thumbnail is 160 pixels wide, replacing the 8 x 8 one, and its height follows the
  // turned picture's aspect.
  EXPECT_EQ(t->w, 160);
  EXPECT_EQ(t->h, 213);  // 160 * 64 / 48
  // The thumbnail shows the turned picture: blue (bottom left before) now at the top left.
  EXPECT_TRUE(Near(PixelAt(*t, 10, 10), Rgb{0, 0, 255}));

  bool hasComment = false;
  // The COM segment must survive byte for byte.
  for (const auto& [m, payload] : Segments(turned)) hasComment = hasComment || (m == 0xFE && payload == "a comment");
  EXPECT_TRUE(hasComment);
}

TEST_F(JpegRotateTest, CameraExifWithPictureStructureEntriesRotates) {
  // Cameras write entries such as PhotometricInterpretation into IFD0; Exiv2 leaves them
  // out when it writes a JPEG's EXIF, which must not count as lost metadata.
  QByteArray tiff("II*\0\x08\0\0\0", 8);
  // Each call appends one 12-byte little-endian IFD entry. It holds the tag, the type (with its
  // high byte written as 0), a four-byte count, and a value padded or cut to four bytes so it sits
  // inline.
  auto entry = [&tiff](uint16_t tag, uint16_t type, uint32_t count, QByteArray value) {
    value.resize(4, '\0');
    tiff.append(char(tag & 0xFF)).append(char(tag >> 8)).append(char(type)).append('\0');
    for (int i = 0; i < 4; ++i) tiff.append(char((count >> (8 * i)) & 0xFF));
    tiff.append(value);
  };
  // The entry count 3 matches the three entry calls below.
  tiff.append(char(3)).append('\0');
  entry(0x0106, 3, 1, QByteArray("\x02\0", 2));  // PhotometricInterpretation RGB
  entry(0x010F, 2, 4, QByteArray("Cam\0", 4));    // Make
  entry(0x0112, 3, 1, QByteArray("\x06\0", 2));  // Orientation 6
  // A zero next-IFD offset ends the chain. The source carries no thumbnail, yet the turned file is
  // expected to have one.
  tiff.append(QByteArray(4, '\0'));
  const QByteArray source = InsertAfterSoi(PatternJpeg(64, 48), Segment(0xE1, kExifHead + tiff));
  ASSERT_EQ(ExifLong(ExifOf(source), "Exif.Image.Orientation"), 6);
  QString error;
  const QByteArray turned = jpegrotate::RotateBytes(source, Direction::Right, &error);
  ASSERT_FALSE(turned.isEmpty()) << error.toStdString();
  Exiv2::ExifData exif = ExifOf(turned);
  EXPECT_EQ(ExifLong(exif, "Exif.Image.Orientation"), 1);
  EXPECT_EQ(exif["Exif.Image.Make"].toString(), "Cam");
  EXPECT_GT(Exiv2::ExifThumbC(exif).copy().size_, 0);
}

TEST_F(JpegRotateTest, ExifTooLargeForANewThumbnailKeepsTheTurnWithoutOne) {
  // A 64000-byte comment leaves the segment too full for a new thumbnail. The turn must still
  // succeed, keeping the comment at its original size and setting orientation 1.
  const QByteArray source = InsertAfterSoi(PatternJpeg(64, 48), ExifSegment(6, 64000));
  ASSERT_GT(ExifOf(source).count(), 0);
  QString error;
  const QByteArray turned = jpegrotate::RotateBytes(source, Direction::Left, &error);
  ASSERT_FALSE(turned.isEmpty()) << error.toStdString();
  const Exiv2::ExifData exif = ExifOf(turned);
  // The large comment is kept; the thumbnail gives way.
  const Exiv2::ExifKey comment("Exif.Photo.UserComment");
  const Exiv2::ExifData before = ExifOf(source);
  ASSERT_NE(exif.findKey(comment), exif.end());
  EXPECT_EQ(exif.findKey(comment)->size(), before.findKey(comment)->size());
  EXPECT_EQ(ExifLong(exif, "Exif.Image.Orientation"), 1);
  EXPECT_EQ(Exiv2::ExifThumbC(exif).copy().size_, 0);
}

TEST_F(JpegRotateTest, FileWithoutExifGetsNone) {
  QString error;
  // A source without EXIF must not gain an EXIF APP1 segment from the turn.
  const QByteArray turned = jpegrotate::RotateBytes(PatternJpeg(64, 48), Direction::Right, &error);
  ASSERT_FALSE(turned.isEmpty()) << error.toStdString();
  for (const auto& [m, payload] : Segments(turned)) EXPECT_FALSE(m == 0xE1 && payload.startsWith(kExifHead));
}

TEST_F(JpegRotateTest, TimeStampKeptExactlyOrRenewed) {
  const struct timespec old{1262304000, 123456789};  // 2010-01-01, with nanoseconds
  for (bool keep : {true, false}) {
    // The same path is rewritten in each round, so both rounds start from the old time stamp.
    const QString path = Path(QStringLiteral("t.jpg"));
    ASSERT_TRUE(testutil::WriteFile(path, PatternJpeg(64, 48)));
    SetTimes(path, old);
    // start is taken before the turn, and a second of slack allows for time() cutting to whole
    // seconds.
    const time_t start = ::time(nullptr);
    ASSERT_TRUE(jpegrotate::RotateFile(path, Direction::Right, keep).ok);
    const struct timespec now = MTime(path);
    // With keep, seconds and nanoseconds must match exactly; without it, the time only has to be
    // renewed.
    if (keep) {
      EXPECT_EQ(now.tv_sec, old.tv_sec);
      EXPECT_EQ(now.tv_nsec, old.tv_nsec);
    } else {
      EXPECT_GE(now.tv_sec, start - 1);
    }
  }
}

TEST_F(JpegRotateTest, FailuresLeaveTheOriginalAsItWas) {
  const QByteArray good = PatternJpeg(64, 48);
  QByteArray damaged = good;  // scan data overwritten with markers that cannot occur there
  // Pairs of 0xFF 0xC4 are written over 40 bytes from the middle of the stream.
  for (qsizetype i = damaged.size() / 2; i < damaged.size() / 2 + 40; i += 2) damaged[i] = char(0xFF), damaged[i + 1] = char(0xC4);
  // Cutting at two thirds loses part of the scan and the end marker.
  const QByteArray truncated = good.left(good.size() * 2 / 3);
  // The EXIF header is followed by 40 bytes of 0x7f, which form no valid TIFF header.
  const QByteArray badExif = InsertAfterSoi(good, Segment(0xE1, kExifHead + QByteArray(40, '\x7f')));
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  png += QByteArray(100, 'p');

  struct Case {
    const char* name;
    QByteArray bytes;
    bool notJpeg;
    // prepare runs after the file is written and time-stamped, and undo runs right after the call.
    // That way the checks and later rounds work on a writable file.
    std::function<void(const QString& path)> prepare;  // makes the failure
    std::function<void(const QString& path)> undo;
  } cases[] = {
      {"png", png, true, nullptr, nullptr},
      {"damaged scan", damaged, false, nullptr, nullptr},
      {"truncated", truncated, false, nullptr, nullptr},
      {"malformed EXIF", badExif, false, nullptr, nullptr},
      {"read-only file", good, false, [](const QString& p) { ::chmod(QFile::encodeName(p), 0444); },
       [](const QString& p) { ::chmod(QFile::encodeName(p), 0644); }},
  };
  for (const Case& c : cases)
    for (bool keep : {true, false}) {
      SCOPED_TRACE(c.name);
      const QString path = Path(QStringLiteral("f.jpg"));
      // Removing first means each round starts from a newly written file.
      QFile::remove(path);
      ASSERT_TRUE(testutil::WriteFile(path, c.bytes));
      // A fixed time with 5 nanoseconds lets the checks catch any change, even below a second.
      SetTimes(path, {1262304000, 5});
      if (c.prepare) c.prepare(path);
      const jpegrotate::Result r = jpegrotate::RotateFile(path, Direction::Right, keep);
      if (c.undo) c.undo(path);
      EXPECT_FALSE(r.ok);
      // notJpeg is set only for the PNG.
      EXPECT_EQ(r.notJpeg, c.notJpeg);
      EXPECT_FALSE(r.error.isEmpty());
      // Each failure, with or without keep, must leave the bytes, the time stamp and the folder
      // contents unchanged.
      EXPECT_EQ(testutil::ReadFile(path), c.bytes);
      EXPECT_EQ(MTime(path).tv_sec, 1262304000);
      EXPECT_EQ(MTime(path).tv_nsec, 5);
      EXPECT_EQ(Entries(), QStringList{QStringLiteral("f.jpg")});
    }
  // The PNG refusal is also checked for its exact message.
  ASSERT_TRUE(testutil::WriteFile(Path(QStringLiteral("f.jpg")), png));
  const jpegrotate::Result png2 = jpegrotate::RotateFile(Path(QStringLiteral("f.jpg")), Direction::Left, false);
  EXPECT_EQ(png2.error, QStringLiteral("Only JPEG files are rotated in place"));
}

TEST_F(JpegRotateTest, FolderInPlaceOfTheFileAndMissingFileAreRefused) {
  // A folder named like a picture must be refused with a message containing "not a file", and it
  // must be left in place.
  ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("x.jpg")));
  const jpegrotate::Result folder = jpegrotate::RotateFile(Path(QStringLiteral("x.jpg")), Direction::Right, true);
  EXPECT_FALSE(folder.ok);
  EXPECT_TRUE(folder.error.contains(QStringLiteral("not a file")));
  EXPECT_TRUE(QFileInfo(Path(QStringLiteral("x.jpg"))).isDir());
  // A missing path is refused, and nothing is created in its place, as the final entry list shows.
  const jpegrotate::Result missing = jpegrotate::RotateFile(Path(QStringLiteral("gone.jpg")), Direction::Right, true);
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.error.isEmpty());
  EXPECT_EQ(Entries(), QStringList{QStringLiteral("x.jpg")});
}

TEST_F(JpegRotateTest, ReadOnlyFolderLeavesTheOriginal) {
  const QString sub = Path(QStringLiteral("ro"));
  ASSERT_TRUE(QDir().mkdir(sub));
  // The picture sits in its own subfolder, so only that folder is made read-only.
  const QString path = sub + QStringLiteral("/r.jpg");
  const QByteArray good = PatternJpeg(64, 48);
  ASSERT_TRUE(testutil::WriteFile(path, good));
  // Root writes into any folder whose mode forbids it; the immutable attribute stops it.
  bool locked = false;
  if (IsRoot())
    locked = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), sub}) == 0;
  else
    locked = ::chmod(QFile::encodeName(sub), 0555) == 0;
  if (!locked) GTEST_SKIP() << "no way to make a read-only folder here";
  const jpegrotate::Result r = jpegrotate::RotateFile(path, Direction::Right, true);
  // The folder is unlocked before the checks, so even a failing check leaves a folder the
  // temporary directory can remove.
  if (IsRoot())
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), sub});
  else
    ::chmod(QFile::encodeName(sub), 0755);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(testutil::ReadFile(path), good);
  // Besides the unchanged picture, no other entry may appear in the locked folder.
  EXPECT_EQ(QDir(sub).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("r.jpg")});
}

TEST_F(JpegRotateTest, SymbolicLinkRotatesThePictureAndStaysALink) {
  const QString real = Path(QStringLiteral("real.jpg")), link = Path(QStringLiteral("link.jpg"));
  ASSERT_TRUE(testutil::WriteFile(real, PatternJpeg(64, 48)));
  // link.jpg points at real.jpg, and the turn is requested through the link.
  ASSERT_TRUE(QFile::link(real, link));
  ASSERT_TRUE(jpegrotate::RotateFile(link, Direction::Right, false).ok);
  // The link must stay a link, and the turned picture must reach its target, whose width becomes
  // 48.
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  const std::optional<Decoded> d = Decode(testutil::ReadFile(real));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->w, 48);
}

}  // namespace
