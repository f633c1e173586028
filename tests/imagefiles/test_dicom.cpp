// DICOM reader and writer: grey windowing and min/max scaling, MONOCHROME1, palette,
// planar RGB, compressed and deflated transfer syntaxes, 1-bit images, writer round trips
// and hostile input.
#include <gtest/gtest.h>

#include <gdcm-3.0/gdcmImageChangeTransferSyntax.h>
#include <gdcm-3.0/gdcmImageWriter.h>
#include <gdcm-3.0/gdcmLookupTable.h>
#include <gdcm-3.0/gdcmUIDGenerator.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <zlib.h>

#include "imagefiles/codecs/Codec.h"

namespace {

// Reads the whole file into memory. If the open fails, the test records a nonfatal failure but
// carries on with whatever readAll returns.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

// Wraps the bytes in a CodecInput that points into the QByteArray's storage, so `bytes` must
// outlive the call. The deflated test passes a null image here to read only the parameters.
bool Decode(const QByteArray& bytes, ImageBuffer* image, ImageParams& params, QString& error) {
  CodecInput in;
  in.data = reinterpret_cast<const uint8_t*>(bytes.constData());
  in.size = size_t(bytes.size());
  return codecs::ReadDicom(in, image, params, error);
}

// DICOM values must have even length, so odd values are padded: UIDs with a NUL and other VRs with
// a space. Replace overwrites any element with the same tag, so a later call can override an
// earlier one.
void AddString(gdcm::DataSet& ds, uint16_t g, uint16_t e, gdcm::VR vr, std::string v) {
  if (v.size() & 1) v += vr == gdcm::VR::UI ? '\0' : ' ';
  gdcm::DataElement de(gdcm::Tag(g, e));
  de.SetVR(vr);
  de.SetByteValue(v.data(), gdcm::VL(uint32_t(v.size())));
  ds.Replace(de);
}

// Packs each int as two little-endian bytes; for example 1000 becomes E8 03. Negative values are
// masked to 16 bits by the callers.
std::vector<uint8_t> Le16(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
  }
  return out;
}

// Writes a DICOM file directly with GDCM (not through the codec under test).
struct Fixture {
  // The default is a 4x1, 8-bit, MONOCHROME2 image; each test changes only what it needs.
  unsigned w = 4, h = 1;
  gdcm::PixelFormat pf{gdcm::PixelFormat::UINT8};
  gdcm::PhotometricInterpretation::PIType pi = gdcm::PhotometricInterpretation::MONOCHROME2;
  // 0 interleaves the samples of each pixel; 1 stores one whole plane per colour.
  unsigned planar = 0;
  std::vector<uint8_t> pixels;
  // Runs after the SOP Class and Instance UIDs are set, so it can replace them as well as add
  // tags.
  std::function<void(gdcm::DataSet&)> extra;
  std::optional<gdcm::TransferSyntax::TSType> compress;  // re-encoded with this syntax
  std::vector<uint8_t> lut[3];  // 16-bit palette entries (little endian), when paletted

  // Builds an explicit VR little endian image from the fields, optionally re-encodes it, writes it
  // to `path` and returns the file's bytes as written.
  QByteArray Write(const QString& path) const {
    gdcm::ImageWriter writer;
    gdcm::Image& im = writer.GetImage();
    im.SetNumberOfDimensions(2);
    im.SetDimension(0, w);
    im.SetDimension(1, h);
    im.SetPixelFormat(pf);
    im.SetPhotometricInterpretation(pi);
    im.SetPlanarConfiguration(planar);
    im.SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    gdcm::DataElement pd(gdcm::Tag(0x7FE0, 0x0010));
    pd.SetByteValue(reinterpret_cast<const char*>(pixels.data()), gdcm::VL(uint32_t(pixels.size())));
    im.SetDataElement(pd);
    if (!lut[0].empty()) {
      gdcm::SmartPointer<gdcm::LookupTable> table = new gdcm::LookupTable;
      // Palette indices are 8 bits here, matching the 8-bit pixel data.
      table->Allocate(8);
      for (int i = 0; i < 3; ++i) {
        const auto type = gdcm::LookupTable::LookupTableType(i);
        // Each table gets one entry per 16-bit value, starts at index 0 and has 16-bit entries.
        table->InitializeLUT(type, uint16_t(lut[i].size() / 2), 0, 16);
        table->SetLUT(type, lut[i].data(), unsigned(lut[i].size()));
      }
      im.SetLUT(*table);
    }
    gdcm::DataSet& ds = writer.GetFile().GetDataSet();
    // Sets the SOP Class UID (0008,0016) and a fresh SOP Instance UID (0008,0018) before `extra`
    // runs, so `extra` can override them.
    AddString(ds, 0x0008, 0x0016, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.7");
    gdcm::UIDGenerator uid;
    AddString(ds, 0x0008, 0x0018, gdcm::VR::UI, uid.Generate());
    if (extra) extra(ds);
    // The compressed syntax is applied to the finished image, so `extra` tags are kept. A failed
    // change is recorded, but the file is still written.
    if (compress) {
      gdcm::ImageChangeTransferSyntax change;
      change.SetTransferSyntax(*compress);
      change.SetInput(im);
      EXPECT_TRUE(change.Change());
      writer.SetImage(change.GetOutput());
    }
    // encodeName gives the local 8-bit file name form that GDCM's char* API expects.
    writer.SetFileName(QFile::encodeName(path).constData());
    EXPECT_TRUE(writer.Write());
    return ReadAll(path);
  }
};

// Little-endian 32-bit read at byte p. Each byte is widened through uint8_t so it does not
// sign-extend.
uint32_t Le32At(const QByteArray& b, int p) {
  return uint32_t(uint8_t(b[p])) | uint32_t(uint8_t(b[p + 1])) << 8 |
         uint32_t(uint8_t(b[p + 2])) << 16 | uint32_t(uint8_t(b[p + 3])) << 24;
}

// The same object in the deflated explicit VR little endian transfer syntax: the meta
// group with the new syntax UID and group length, then the data set as one raw deflate
// stream. `keep` bytes of the compressed stream are kept (all when negative).
QByteArray Deflated(const QByteArray& plain, int keep = -1) {
  // Collects every meta element except the group length (0002,0000), which is rebuilt at the end
  // because its value changes.
  QByteArray meta;
  // Skips the 128-byte preamble and the four "DICM" bytes; the meta group starts here.
  int pos = 132;
  // Walks elements while the group reads 02 00 (group 0x0002 little endian). The first element of
  // any other group starts the data set, which is what gets compressed.
  while (pos + 8 <= plain.size() && plain[pos] == 2 && plain[pos + 1] == 0) {
    const QByteArray vr = plain.mid(pos + 4, 2);
    // Only these four long-form VRs are recognised. They have 2 reserved bytes and a 4-byte
    // length, so a 12-byte header; all other VRs have an 8-byte header with a 2-byte length.
    const bool longVr = vr == "OB" || vr == "UN" || vr == "SQ" || vr == "UT";
    const int header = longVr ? 12 : 8;
    const int len = longVr ? int(Le32At(plain, pos + 8))
                           : uint8_t(plain[pos + 6]) | uint8_t(plain[pos + 7]) << 8;
    const int element = uint8_t(plain[pos + 2]) | uint8_t(plain[pos + 3]) << 8;
    // Element 0x0010 is the Transfer Syntax UID. It is rewritten with a 2-byte length: 22
    // characters become the length bytes 22, 0.
    if (element == 0x0010) {
      const QByteArray uid("1.2.840.10008.1.2.1.99");  // even length
      meta += plain.mid(pos, 6) + char(uid.size()) + char(0) + uid;
    } else if (element != 0x0000) {
      meta += plain.mid(pos, header + len);
    }
    pos += header + len;
  }
  const QByteArray data = plain.mid(pos);
  // compressBound plus slack makes the buffer big enough for a single deflate call with Z_FINISH
  // to finish the stream.
  std::vector<uint8_t> packed(compressBound(uLong(data.size())) + 64);
  z_stream zs{};
  // Negative window bits give a raw deflate stream with no zlib header or trailer, which this
  // syntax requires.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  zs.avail_in = uInt(data.size());
  zs.next_out = packed.data();
  zs.avail_out = uInt(packed.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  // Truncation happens after compression, so `keep` cuts a valid stream short. With 0, only the
  // headers remain.
  if (keep >= 0) packed.resize(size_t(keep));
  // Tag (0002,0000), VR UL, length 4. The value that follows is the byte length of the meta
  // elements after it.
  QByteArray groupLength("\x02\x00\x00\x00UL\x04\x00", 8);
  for (int i = 0; i < 4; ++i) groupLength += char((uint32_t(meta.size()) >> (8 * i)) & 0xFF);
  return plain.left(132) + groupLength + meta +
         QByteArray(reinterpret_cast<const char*>(packed.data()), int(packed.size()));
}

// Grey value of pixel x in row 0.
int GreyAt(const ImageBuffer& img, int x) {
  // Output rows hold 3 bytes per pixel. A grey image must have equal channels, which is checked
  // before one is returned.
  const uint8_t* p = img.Row(0) + x * 3;
  EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
  return p[0];
}

TEST(DicomCodec, GreyScalingToEightBits) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    Fixture f;
    std::vector<int> expected;
  };
  std::vector<Case> cases;
  {
    // 16-bit, window centre 1500 width 1001: 1000 and below black, 2000 and above white.
    Case c{"window", {}, {0, 0, 128, 255}};
    // Only the first value of each multi-valued window is used. Centre 40 / width 400 would map 0
    // to mid-grey rather than the expected 0; with 1500/1001, 1500 maps to 128.
    c.f.pf = gdcm::PixelFormat(gdcm::PixelFormat::UINT16);
    c.f.pixels = Le16({0, 1000, 1500, 3000});
    c.f.extra = [](gdcm::DataSet& ds) {
      AddString(ds, 0x0028, 0x1050, gdcm::VR::DS, "1500\\40");
      AddString(ds, 0x0028, 0x1051, gdcm::VR::DS, "1001\\400");
    };
    cases.push_back(c);
  }
  {
    // 12 bits stored in 16, no window: min/max of the frame span 0..255.
    Case c{"minmax12", {}, {0, 85, 170, 255}};
    // 1 sample, 16 bits allocated, 12 stored, high bit 11. Values 100..3100 span 3000, so 1100
    // maps to 1000/3000*255 = 85 and 2100 to 170.
    c.f.pf = gdcm::PixelFormat(1, 16, 12, 11);
    c.f.pixels = Le16({100, 1100, 2100, 3100});
    cases.push_back(c);
  }
  {
    // Signed with rescale: -1000..1000 HU.
    Case c{"signed_rescale", {}, {0, 64, 191, 255}};
    c.f.pf = gdcm::PixelFormat(gdcm::PixelFormat::INT16);
    // Negative values are stored as their 16-bit two's complement.
    c.f.pixels = Le16({-1000 & 0xFFFF, -500 & 0xFFFF, 500, 1000});
    // Slope 2 and intercept -24 map the stored values to -2024, -1024, 976 and 1976. Over that
    // 4000 span, -1024 gives 1000/4000*255 ≈ 64 and 976 gives ≈ 191.
    c.f.extra = [](gdcm::DataSet& ds) {
      AddString(ds, 0x0028, 0x1052, gdcm::VR::DS, "-24");
      AddString(ds, 0x0028, 0x1053, gdcm::VR::DS, "2");
    };
    cases.push_back(c);
  }
  {
    // MONOCHROME1: low values are white.
    Case c{"monochrome1", {}, {255, 0, 128, 127}};
    c.f.pi = gdcm::PhotometricInterpretation::MONOCHROME1;
    // The values are inverted as 255 - v: 127 gives 128 and 128 gives 127.
    c.f.pixels = {0, 255, 127, 128};
    cases.push_back(c);
  }
  {
    // The same 16-bit data through RLE compression.
    Case c{"rle", {}, {0, 85, 170, 255}};
    c.f.pf = gdcm::PixelFormat(gdcm::PixelFormat::UINT16);
    // The range is 0..3000, so each step of 1000 is 85 grey levels, as in the uncompressed min/max
    // case.
    c.f.pixels = Le16({0, 1000, 2000, 3000});
    c.f.compress = gdcm::TransferSyntax::RLELossless;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = c.f.Write(dir.filePath(QString::fromUtf8(c.name) + ".dcm"));
    ImageBuffer out;
    ImageParams p;
    QString error;
    // Every case must decode to a single-sample 4x1 image before the grey values are compared.
    ASSERT_TRUE(Decode(bytes, &out, p, error)) << error.toStdString();
    ASSERT_EQ(out.Width(), 4);
    ASSERT_EQ(out.Height(), 1);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(GreyAt(out, x), c.expected[size_t(x)]) << "x " << x;
  }
}

TEST(DicomCodec, PaletteAndPlanarRgb) {
  QTemporaryDir dir;
  {
    Fixture f;
    f.w = 3;
    f.pi = gdcm::PhotometricInterpretation::PALETTE_COLOR;
    f.pixels = {0, 1, 2};
    // Entries are 16 bits and keep their high byte, so 0x1000 becomes 0x10. Output pixels are
    // stored blue, green, red, so r[2] is pixel 0's red and r[6..8] are pixel 2's blue, green and
    // red.
    f.lut[0] = Le16({0xFFFF, 0x0000, 0x1000});
    f.lut[1] = Le16({0x0000, 0xFFFF, 0x2000});
    f.lut[2] = Le16({0x0000, 0x0000, 0x3000});
    ImageBuffer out;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(f.Write(dir.filePath("pal.dcm")), &out, p, error)) << error.toStdString();
    const uint8_t* r = out.Row(0);
    EXPECT_EQ(r[2], 255);  // entry 0 red
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[4], 255);  // entry 1 green
    EXPECT_EQ(r[8], 0x10);  // entry 2 (0x10, 0x20, 0x30)
    EXPECT_EQ(r[7], 0x20);
    EXPECT_EQ(r[6], 0x30);
    ASSERT_EQ(p.ColorMap.size(), 3u);
    // The colour map keeps one entry per palette index; index 1 is pure green.
    EXPECT_EQ(p.ColorMap[1], (PaletteEntry{0, 255, 0}));
  }
  {
    Fixture f;
    f.w = 2;
    f.pf.SetSamplesPerPixel(3);
    f.pi = gdcm::PhotometricInterpretation::RGB;
    f.planar = 1;
    // Planar data holds the red plane 10,20, then green 30,40, then blue 50,60. Interleaved and in
    // blue-green-red order, this gives 50,30,10 then 60,40,20.
    f.pixels = {10, 20, /*G*/ 30, 40, /*B*/ 50, 60};
    ImageBuffer out;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(f.Write(dir.filePath("planar.dcm")), &out, p, error)) << error.toStdString();
    const uint8_t* r = out.Row(0);
    EXPECT_EQ((std::vector<int>{r[0], r[1], r[2], r[3], r[4], r[5]}),
              (std::vector<int>{50, 30, 10, 60, 40, 20}));
    EXPECT_EQ(p.SamplesPerPixel, 3);
  }
}

// Colour images in the compressed transfer syntaxes GDCM decodes (the lossy one within a
// tolerance); a YBR colour space inside the JPEG data must not be converted twice.
TEST(DicomCodec, CompressedColourTransferSyntaxes) {
  QTemporaryDir dir;
  const unsigned w = 16, h = 8;
  std::vector<uint8_t> rgb;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      // The left and right halves are flat blocks of two colours, so the block-based lossy codec
      // stays close away from the edge at x = 8.
      const bool left = x < w / 2;
      rgb.insert(rgb.end(), {uint8_t(left ? 200 : 20), uint8_t(left ? 40 : 180), uint8_t(left ? 30 : 90)});
    }
  struct Case {
    const char* name;
    gdcm::TransferSyntax::TSType ts;
    int tolerance;
  };
  const Case cases[] = {
      {"rle", gdcm::TransferSyntax::RLELossless, 0},
      {"jpeg_lossless", gdcm::TransferSyntax::JPEGLosslessProcess14_1, 0},
      {"jpeg2000_lossless", gdcm::TransferSyntax::JPEG2000Lossless, 0},
      {"jpeg_baseline", gdcm::TransferSyntax::JPEGBaselineProcess1, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.w = w;
    f.h = h;
    f.pf.SetSamplesPerPixel(3);
    f.pi = gdcm::PhotometricInterpretation::RGB;
    f.pixels = rgb;
    f.compress = c.ts;
    ImageBuffer out;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(f.Write(dir.filePath(QString::fromUtf8(c.name) + ".dcm")), &out, p, error))
        << error.toStdString();
    ASSERT_EQ(out.Width(), int(w));
    // Samples row 4 at x = 2 and x = 13, clear of the colour edge. px[2] is red because output is
    // blue-green-red.
    for (auto [x, r, g, b] : {std::tuple{2, 200, 40, 30}, std::tuple{13, 20, 180, 90}}) {
      const uint8_t* px = out.Row(4) + x * 3;
      EXPECT_NEAR(px[2], r, c.tolerance) << "x " << x;
      EXPECT_NEAR(px[1], g, c.tolerance) << "x " << x;
      EXPECT_NEAR(px[0], b, c.tolerance) << "x " << x;
    }
  }
}

TEST(DicomCodec, WriterRoundTrips) {
  QTemporaryDir dir;
  ImageBuffer colour;
  colour.Allocate(5, 3, PixelFormat::Rgb24);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      uint8_t* p = colour.Row(y) + x * 3;
      p[0] = uint8_t(x * 40);
      p[1] = uint8_t(y * 90);
      p[2] = uint8_t(200 - x * 10);
    }
  ImageBuffer grey;
  grey.Allocate(5, 3, PixelFormat::Rgb24);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) std::memset(grey.Row(y) + x * 3, x * 60 + y, 3);

  struct Case {
    const char* name;
    const ImageBuffer* image;
    int bits, samples;
    int expectBits, expectSamples;
  };
  const Case cases[] = {
      {"rgb8", &colour, 8, 3, 8, 3},
      {"grey8", &grey, 8, 1, 8, 1},
      {"grey16", &grey, 16, 1, 16, 1},
      {"colour_from_grey_source", &colour, 8, 1, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParams wp;
    wp.BitsPerSample = c.bits;
    wp.SamplesPerPixel = c.samples;
    wp.DpiX = 254;
    wp.DpiY = 127;
    wp.DicomTags.push_back({0x0010, 0x0010, "PN", "Doe^Jane"});
    wp.DicomTags.push_back({0x0008, 0x1030, "LO", "Knee"});
    const QString path = dir.filePath(QString::fromUtf8(c.name) + ".dcm");
    QString error;
    ASSERT_TRUE(codecs::WriteDicom(path, *c.image, wp, error)) << error.toStdString();
    const QByteArray bytes = ReadAll(path);
    // The 128-byte preamble is followed by the "DICM" prefix.
    ASSERT_EQ(bytes.mid(128, 4), QByteArray("DICM"));
    ImageBuffer out;
    ImageParams rp;
    ASSERT_TRUE(Decode(bytes, &out, rp, error)) << error.toStdString();
    EXPECT_EQ(rp.BitsPerSample, c.expectBits);
    EXPECT_EQ(rp.SamplesPerPixel, c.expectSamples);
    EXPECT_EQ(rp.DpiX, 254);
    EXPECT_EQ(rp.DpiY, 127);
    ASSERT_EQ(out.Width(), 5);
    ASSERT_EQ(out.Height(), 3);
    if (c.image == &colour) {
      // A row is 5 pixels of 3 bytes, so 15 bytes must match exactly.
      for (int y = 0; y < 3; ++y) EXPECT_EQ(0, std::memcmp(out.Row(y), colour.Row(y), 15)) << y;
    } else {
      // Grey without a window is min/max scaled: the darkest pixel 0, the brightest 255.
      EXPECT_EQ(GreyAt(out, 0), 0);
      // Pixel (4,2) holds 242, the brightest value, so min/max scaling takes it to 255 in both the
      // 8- and 16-bit cases.
      EXPECT_EQ(out.Row(2)[4 * 3], 255);
    }
    bool name = false, study = false;
    for (const DicomTag& t : rp.DicomTags) {
      // startsWith allows for padding appended to the stored value.
      name = name || (t.group == 0x0010 && t.element == 0x0010 && t.value.startsWith("Doe^Jane"));
      study = study || (t.group == 0x0008 && t.element == 0x1030 && t.value.startsWith("Knee"));
    }
    EXPECT_TRUE(name);
    EXPECT_TRUE(study);
  }
}

TEST(DicomCodec, HostileInputFailsCleanly) {
  QTemporaryDir dir;
  Fixture f;
  f.w = 16;
  f.h = 16;
  f.pf = gdcm::PixelFormat(gdcm::PixelFormat::UINT16);
  f.pixels.assign(16 * 16 * 2, 7);
  const QByteArray good = f.Write(dir.filePath("good.dcm"));
  QString error;
  // Covers empty input, 200 bytes with no "DICM", a cut inside the meta group, half a file, and a
  // file one byte short of its pixel data.
  for (const QByteArray& bad : {QByteArray(), QByteArray(200, 'x'), good.left(140),
                                good.left(good.size() / 2), good.left(good.size() - 1)}) {
    ImageBuffer out;
    ImageParams p;
    EXPECT_FALSE(Decode(bad, &out, p, error)) << bad.size();
  }
  // Declared size far beyond the pixel data and the pixel limit.
  {
    // Keeps the 512 bytes of pixel data but declares 60000x60000. Failure must leave the output
    // buffer empty.
    Fixture big = f;
    big.w = 60000;
    big.h = 60000;
    ImageBuffer out;
    ImageParams p;
    EXPECT_FALSE(Decode(big.Write(dir.filePath("big.dcm")), &out, p, error));
    EXPECT_TRUE(out.IsEmpty());
  }
  // The fixed seed makes the 80 damaged files repeatable. The result is ignored: decoding may
  // succeed or fail, but it must return.
  std::mt19937 rng(11);
  for (int round = 0; round < 80; ++round) {
    QByteArray bad = good;
    // Bytes from offset 132 on are overwritten, so the preamble and "DICM" stay intact and parsing
    // reaches the damage.
    for (int k = 0; k < 4; ++k) bad[132 + int(rng() % uint32_t(bad.size() - 132))] = char(rng());
    ImageBuffer out;
    ImageParams p;
    Decode(bad, &out, p, error);
  }
}

}  // namespace

namespace {

// A deflated file decodes as its plain twin; a damaged or truncated stream fails cleanly.
TEST(DicomCodec, DeflatedTransferSyntax) {
  QTemporaryDir dir;
  Fixture f;
  f.w = 24;
  f.h = 16;
  f.pf = gdcm::PixelFormat(gdcm::PixelFormat::UINT16);
  std::vector<int> values;
  // i*37 % 4000 gives 384 varied 16-bit values, so the comparison exercises real pixel data.
  for (unsigned i = 0; i < f.w * f.h; ++i) values.push_back(int(i * 37 % 4000));
  for (int v : values) f.pixels.insert(f.pixels.end(), {uint8_t(v & 0xFF), uint8_t(v >> 8)});
  f.extra = [](gdcm::DataSet& ds) { AddString(ds, 0x0010, 0x0010, gdcm::VR::PN, "Doe^John"); };
  const QByteArray plain = f.Write(dir.filePath("plain.dcm"));
  const QByteArray deflated = Deflated(plain);
  // A smaller file shows the data set was compressed, and the UID check shows the meta group was
  // rewritten.
  ASSERT_LT(deflated.size(), plain.size());
  ASSERT_TRUE(deflated.contains("1.2.840.10008.1.2.1.99"));

  ImageBuffer want, got;
  ImageParams wp, gp;
  QString error;
  ASSERT_TRUE(Decode(plain, &want, wp, error)) << error.toStdString();
  // An information-only read with no image must also inflate the data set, far enough to find the
  // width.
  ASSERT_TRUE(Decode(deflated, nullptr, gp, error)) << "information read: " << error.toStdString();
  EXPECT_EQ(gp.Width, 24);
  ASSERT_TRUE(Decode(deflated, &got, gp, error)) << error.toStdString();
  ASSERT_EQ(got.Width(), 24);
  ASSERT_EQ(got.Height(), 16);
  // Each 24-pixel row of 3 bytes must match the plain file's decode exactly.
  for (int y = 0; y < 16; ++y) EXPECT_EQ(0, std::memcmp(got.Row(y), want.Row(y), 24 * 3)) << y;
  bool name = false;
  for (const DicomTag& t : gp.DicomTags)
    name = name || (t.group == 0x0010 && t.element == 0x0010 && t.value.startsWith("Doe^John"));
  EXPECT_TRUE(name);

  // Streams cut short are refused; flipped bits fail or decode, never crash.
  const int packed = deflated.size() - Deflated(plain, 0).size();
  for (const QByteArray& bad :
       {Deflated(plain, 0), Deflated(plain, 10), Deflated(plain, packed / 2), deflated.left(deflated.size() - 3)}) {
    ImageBuffer out;
    ImageParams p;
    EXPECT_FALSE(Decode(bad, &out, p, error)) << bad.size();
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    QByteArray bad = deflated;
    // Flips one bit inside the compressed stream only; the headers stay valid.
    const int at = deflated.size() - packed + int(rng() % uint32_t(packed));
    bad[at] = char(bad[at] ^ (1 << (rng() % 8)));
    ImageBuffer out;
    ImageParams p;
    Decode(bad, &out, p, error);
  }
}

// BitsAllocated 1: bits packed continuously over rows (row width not a multiple of 8),
// the first pixel in the lowest bit, decoded as a bilevel image.
TEST(DicomCodec, OneBitImagesAreBilevel) {
  QTemporaryDir dir;
  const int w = 11, h = 3;
  std::vector<bool> set(size_t(w * h));
  // An irregular pattern of set and clear pixels.
  for (int i = 0; i < w * h; ++i) set[size_t(i)] = (i * 7 + i / 5) % 3 == 0;
  // 33 pixels need 5 bytes; the count is rounded up to an even length, giving 6.
  std::vector<uint8_t> packed(size_t((w * h + 7) / 8 + 1) & ~size_t(1));
  for (int i = 0; i < w * h; ++i)
    if (set[size_t(i)]) packed[size_t(i / 8)] |= uint8_t(1 << (i % 8));
  for (auto pi : {gdcm::PhotometricInterpretation::MONOCHROME2,
                  gdcm::PhotometricInterpretation::MONOCHROME1}) {
    // MONOCHROME2 shows set bits as white, and MONOCHROME1 shows them as black.
    const bool setIsWhite = pi == gdcm::PhotometricInterpretation::MONOCHROME2;
    SCOPED_TRACE(setIsWhite ? "MONOCHROME2" : "MONOCHROME1");
    Fixture f;
    f.w = w;
    f.h = h;
    // 1 sample, 1 bit allocated, 1 bit stored, high bit 0.
    f.pf = gdcm::PixelFormat(1, 1, 1, 0);
    f.pi = pi;
    f.pixels = packed;
    const QByteArray bytes = f.Write(dir.filePath(setIsWhite ? "m2.dcm" : "m1.dcm"));
    ImageBuffer out;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(bytes, &out, p, error)) << error.toStdString();
    EXPECT_EQ(p.BitsPerSample, 1);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    ASSERT_EQ(out.Format(), PixelFormat::Bw1);
    ASSERT_EQ(out.Width(), w);
    ASSERT_EQ(out.Height(), h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        EXPECT_EQ(out.BwPixel(x, y), set[size_t(y * w + x)] == setIsWhite) << x << "," << y;
    // Pixel data one byte short of the packed frame.
    Fixture shortData = f;
    // The 33 pixels need 5 packed bytes; this leaves 3.
    shortData.pixels.resize(size_t((w * h + 7) / 8 - 2));
    EXPECT_FALSE(Decode(shortData.Write(dir.filePath("short.dcm")), &out, p, error));
  }
}

// RT dose objects whose Grid Frame Offset Vector holds one value (a one-frame dose) or
// comes without a Number of Frames made the DICOM library abort the program; they decode
// now (the vector is not used). The library's writer stores one offset per frame.
TEST(DicomCodec, RtDoseFrameOffsetsDoNotAbort) {
  QTemporaryDir dir;
  Fixture f;
  f.pf = gdcm::PixelFormat(gdcm::PixelFormat::UINT16);
  f.pixels = Le16({0, 100, 200, 300});
  f.extra = [](gdcm::DataSet& ds) {
    // Replace overrides the SOP Class UID that Write sets before calling `extra`.
    AddString(ds, 0x0008, 0x0016, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.481.2");
    // Grid Frame Offset Vector (3004,000C) with a single value.
    AddString(ds, 0x3004, 0x000C, gdcm::VR::DS, "0");
  };
  const QByteArray oneOffset = f.Write(dir.filePath("dose.dcm"));
  // Finds Number of Frames (0028,0008), written by the library, by its little-endian tag bytes and
  // VR "IS".
  const int frames = oneOffset.indexOf(QByteArray("\x28\x00\x08\x00IS", 6));
  ASSERT_GT(frames, 0);
  ASSERT_TRUE(oneOffset.contains(QByteArray("\x04\x30\x0c\x00" "DS", 6)));
  // The short-form header is 8 bytes, and only the low length byte is read, which is enough for
  // this short value.
  const int framesLength = 8 + uint8_t(oneOffset[frames + 6]);
  // Cutting the element out of a plain file gives a dose object with no frame count.
  const QByteArray noFrameCount = QByteArray(oneOffset).remove(frames, framesLength);
  for (const QByteArray& bytes : {oneOffset, noFrameCount}) {
    ImageBuffer out;
    ImageParams p;
    QString error;
    ASSERT_TRUE(Decode(bytes, &out, p, error)) << error.toStdString();
    ASSERT_EQ(out.Width(), 4);
    // Values 0..300 are min/max scaled in steps of 100, so they map to 0, 85, 170 and 255.
    for (int x = 0; x < 4; ++x) EXPECT_EQ(GreyAt(out, x), x * 85);
    // Deflated, the element cannot be cut out: refused cleanly.
    EXPECT_FALSE(Decode(Deflated(bytes), &out, p, error));
  }
}

}  // namespace
