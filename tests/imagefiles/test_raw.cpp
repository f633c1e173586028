// Camera RAW reader: a minimal DNG decodes with its size and resolution; TIFF files
// without a known camera, and broken files, fail cleanly; headerless sensor dumps are
// recognised for the information read as they are for decoding.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstring>
#include <random>
#include <vector>

#include "imagefiles/ImageFileIO.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codec_test_util.h"
#include "imagefiles/codecs/RawIdentify.h"

namespace {

// A little-endian TIFF with one IFD followed by the out-of-line values and the strip.
class TiffBuilder {
 public:
  void Add(uint16_t tag, uint16_t type, std::vector<uint8_t> value, uint32_t count) {
    entries_.push_back({tag, type, count, std::move(value)});
  }
  void Short(uint16_t tag, std::vector<uint16_t> v) {
    std::vector<uint8_t> b;
    for (uint16_t x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
    Add(tag, 3, b, uint32_t(v.size()));
  }
  void Long(uint16_t tag, uint32_t v) { Add(tag, 4, Le32(v), 1); }
  void Ascii(uint16_t tag, const char* s) {
    std::vector<uint8_t> b(s, s + std::strlen(s) + 1);
    Add(tag, 2, b, uint32_t(b.size()));
  }
  void Bytes(uint16_t tag, std::vector<uint8_t> v) { Add(tag, 1, v, uint32_t(v.size())); }
  void Rational(uint16_t tag, uint32_t num, uint32_t den, uint16_t type = 5) {
    std::vector<uint8_t> b = Le32(num), d = Le32(den);
    b.insert(b.end(), d.begin(), d.end());
    Add(tag, type, b, 1);
  }
  void SRationals(uint16_t tag, std::vector<int32_t> v) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      auto n = Le32(uint32_t(v[i])), d = Le32(uint32_t(v[i + 1]));
      b.insert(b.end(), n.begin(), n.end());
      b.insert(b.end(), d.begin(), d.end());
    }
    Add(tag, 10, b, uint32_t(v.size() / 2));
  }

  // Strip offset (tag 273) is filled in to point at `strip`.
  QByteArray Build(const std::vector<uint8_t>& strip) {
    std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    const uint32_t ifdSize = uint32_t(2 + entries_.size() * 12 + 4);
    uint32_t extra = 8 + ifdSize;
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<uint8_t> tail;
    uint32_t stripOffset = extra;
    for (auto& e : entries_)
      if (e.value.size() > 4) stripOffset += uint32_t((e.value.size() + 1) & ~size_t(1));
    out.push_back(uint8_t(entries_.size()));
    out.push_back(0);
    for (auto& e : entries_) {
      if (e.tag == 273) e.value = Le32(stripOffset);
      auto put = [&](const std::vector<uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
      put({uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.type), uint8_t(e.type >> 8)});
      put(Le32(e.count));
      if (e.value.size() <= 4) {
        std::vector<uint8_t> v = e.value;
        v.resize(4, 0);
        put(v);
      } else {
        put(Le32(extra + uint32_t(tail.size())));
        tail.insert(tail.end(), e.value.begin(), e.value.end());
        if (tail.size() & 1) tail.push_back(0);
      }
    }
    out.insert(out.end(), {0, 0, 0, 0});
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), strip.begin(), strip.end());
    return QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size()));
  }

 private:
  static std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value;
  };
  std::vector<Entry> entries_;
};

bool Decode(const QByteArray& bytes, ImageBuffer* image, ImageParams& params, QString& error) {
  CodecInput in;
  in.data = reinterpret_cast<const uint8_t*>(bytes.constData());
  in.size = size_t(bytes.size());
  return codecs::ReadRaw(in, image, params, error);
}

// A 32 x 32 DNG with an RGGB mosaic of 16-bit samples: a bright left half and a dark
// right half.
QByteArray MinimalDng() {
  const int w = 32, h = 32;
  std::vector<uint8_t> strip;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t v = x < w / 2 ? 40000 : 2000;
      strip.push_back(uint8_t(v));
      strip.push_back(uint8_t(v >> 8));
    }
  TiffBuilder t;
  t.Long(254, 0);
  t.Long(256, w);
  t.Long(257, h);
  t.Short(258, {16});
  t.Short(259, {1});
  t.Short(262, {32803});  // colour filter array
  t.Ascii(271, "Pixmill");
  t.Ascii(272, "Test Sensor");
  t.Long(273, 0);
  t.Short(277, {1});
  t.Long(278, h);
  t.Long(279, uint32_t(strip.size()));
  t.Rational(282, 240, 1);
  t.Rational(283, 180, 1);
  t.Short(296, {2});
  t.Short(33421, {2, 2});
  t.Bytes(33422, {0, 1, 1, 2});
  t.Bytes(50706, {1, 4, 0, 0});
  t.Ascii(50708, "Pixmill Test Sensor");
  t.Long(50717, 65535);
  t.SRationals(50721, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1});
  t.Short(50778, {21});
  return t.Build(strip);
}

TEST(RawCodec, MinimalDngDecodes) {
  const QByteArray file = MinimalDng();
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(file, nullptr, info, error)) << error.toStdString();
  EXPECT_EQ(info.Width, 32);
  EXPECT_EQ(info.Height, 32);
  EXPECT_EQ(info.DpiX, 240);
  EXPECT_EQ(info.DpiY, 180);

  ImageBuffer img;
  ImageParams p;
  ASSERT_TRUE(Decode(file, &img, p, error)) << error.toStdString();
  ASSERT_EQ(img.Width(), 32);
  ASSERT_EQ(img.Height(), 32);
  EXPECT_EQ(img.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  auto lum = [&](int x, int y) {
    const uint8_t* q = img.Row(y) + x * 3;
    return q[0] + q[1] + q[2];
  };
  EXPECT_GT(lum(4, 16), lum(28, 16) + 100);  // bright half stays brighter
}

// Rows handed to a sink are the rows of the plain decode; a sink that allows half the size
// gets LibRaw's half-size picture.
TEST(RawCodec, RowsGoToASinkAtFullOrHalfSize) {
  const QByteArray file = MinimalDng();
  const testutil::Bytes bytes(file.begin(), file.end());
  ImageBuffer plain;
  ImageParams p;
  QString error;
  ASSERT_TRUE(Decode(file, &plain, p, error)) << error.toStdString();
  for (int shrink : {1, 2}) {
    testutil::CollectingSink sink;
    sink.shrink = shrink;
    CodecInput in = testutil::Input(bytes);
    in.sink = &sink;
    ImageBuffer img;
    ImageParams q;
    ASSERT_TRUE(codecs::ReadRaw(in, &img, q, error)) << error.toStdString();
    EXPECT_EQ(sink.finished, 1);
    EXPECT_EQ(q.Width, 32);  // the params describe the file, whatever size was decoded
    if (shrink == 1) {
      testutil::ExpectSamePicture(img, plain);
    } else {
      EXPECT_EQ(img.Width(), 16);
      EXPECT_EQ(img.Height(), 16);
      const uint8_t* left = img.Row(8) + 2 * 3;
      const uint8_t* right = img.Row(8) + 14 * 3;
      EXPECT_GT(left[0] + left[1] + left[2], right[0] + right[1] + right[2] + 100);
    }
  }
}

TEST(RawCodec, UnknownCameraAndBrokenFilesFail) {
  QString error;
  // An ordinary 4 x 4 RGB TIFF: TIFF-structured, but no camera LibRaw knows.
  TiffBuilder t;
  t.Long(256, 4);
  t.Long(257, 4);
  t.Short(258, {8, 8, 8});
  t.Short(259, {1});
  t.Short(262, {2});
  t.Long(273, 0);
  t.Short(277, {3});
  t.Long(278, 4);
  t.Long(279, 48);
  const QByteArray plainTiff = t.Build(std::vector<uint8_t>(48, 0x80));
  const QByteArray dng = MinimalDng();
  for (const QByteArray& bad : {plainTiff, QByteArray(), QByteArray("II*\0", 4),
                                QByteArray(4096, '\0'), dng.left(200), dng.left(dng.size() / 2)}) {
    ImageBuffer img;
    ImageParams p;
    error.clear();
    EXPECT_FALSE(Decode(bad, &img, p, error)) << bad.size();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(img.IsEmpty());
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 60; ++round) {
    QByteArray bad = dng;
    for (int k = 0; k < 3; ++k) bad[int(rng() % 400u)] = char(rng());
    ImageBuffer img;
    ImageParams p;
    Decode(bad, &img, p, error);
  }
}

// A headerless sensor dump is known to the raw decoder by its size alone (640 x 480
// bytes: an 8-bit generic sensor). It decodes by extension, and the information read
// must recognise it too; the same bytes one byte short, or under another extension, not.
TEST(RawCodec, HeaderlessDumpIsRecognisedForTheInformationRead) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QByteArray dump(640 * 480, '\0');
  for (int i = 0; i < dump.size(); ++i) dump[i] = char((i % 640) * 255 / 640);
  struct Case {
    const char* name;
    QByteArray bytes;
    bool identified;  // by the raw decoder, whatever the name
    bool recognised;  // by format detection and the information read
  };
  const Case cases[] = {
      {"sensor.raw", dump, true, true},
      {"SENSOR2.RAW", dump, true, true},
      {"short.raw", dump.left(dump.size() - 1), false, false},
      {"sensor.png", dump, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.bytes);
    f.close();
    EXPECT_EQ(codecs::IdentifyRaw(path), c.identified);
    EXPECT_EQ(DetectFileFormat(path, true), c.recognised ? ImageFileFormat::CameraRAW : ImageFileFormat::NoFormat);

    ImageBuffer img;
    ImageParams info, loaded;
    const FileResult read = ReadImageInfo(path, info);
    EXPECT_EQ(info.FileType, c.recognised ? ImageFileFormat::CameraRAW : ImageFileFormat::NoFormat)
        << read.error.toStdString();
    EXPECT_EQ(bool(read), c.recognised);
    if (!c.recognised) continue;
    const FileResult load = LoadImage(path, img, loaded);
    ASSERT_TRUE(load) << load.error.toStdString();
    EXPECT_EQ(info.Width, loaded.Width);
    EXPECT_EQ(info.Height, loaded.Height);
    EXPECT_EQ(img.Width(), loaded.Width);
    EXPECT_GT(img.Width(), 600);
  }
}

}  // namespace
