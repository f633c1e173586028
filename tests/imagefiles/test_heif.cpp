// HEIC/HEIF reader and writer: round trips within a colour tolerance, alpha, metadata
// (ICC, EXIF, XMP) written and read back without decoding, files made by heif-enc (8 and
// 10 bits, alpha), our output decoded by heif-convert, signature recognition next to AVIF,
// and damaged or oversized files refused without a crash.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <QColor>
#include <QImage>
#include <cmath>
#include <cstdlib>

#include "codec_test_util.h"
#include "imagefiles/ImageFileIO.h"

using namespace testutil;

namespace {

// Default picture size. The two sides differ so that a 90 or 270 degree turn shows up as swapped
// width and height.
constexpr int kW = 64, kH = 48;

// Fills an Rgb24 buffer with the Quadrants colours, packing each one as 0xRRGGBB for SetRgb. The
// checks later compare against the same Quadrants function.
ImageBuffer QuadrantImage(int w = kW, int h = kH) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb8 c = Quadrants(x, y, w, h);
      SetRgb(img, x, y, (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b);
    }
  return img;
}

// Largest channel difference from the quadrant colours, away from the quadrant borders
// where lossy coding blurs.
int MaxQuadrantError(const ImageBuffer& img) {
  int worst = 0;
  const int w = img.Width(), h = img.Height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Skips a band 11 pixels wide around each centre line. For the 64 x 48 default these are
      // columns 27 to 37 and rows 19 to 29, so only pixels well inside a flat quadrant count.
      if (std::abs(x - w / 2) < 6 || std::abs(y - h / 2) < 6) continue;
      const Rgb8 want = Quadrants(x, y, w, h);
      const Rgb8 got = PixelOf(img, x, y);
      worst = std::max({worst, std::abs(got.r - want.r), std::abs(got.g - want.g),
                        std::abs(got.b - want.b)});
    }
  return worst;
}

// A minimal big-endian TIFF block with IFD0 holding Orientation (SHORT) = `orientation`.
QByteArray ExifWithOrientation(int orientation) {
  // Byte-order mark "MM", the magic 42 and an IFD0 offset of 8. The entry count therefore starts
  // at offset 8 and the first entry at offset 10.
  QByteArray b("MM\0*\0\0\0\x08", 8);
  b.append(char(0)).append(char(1));                               // one entry
  b.append(char(0x01)).append(char(0x12)).append(char(0)).append(char(3));  // 0x0112 SHORT
  b.append(QByteArray("\0\0\0\x01", 4));                           // count 1
  // A SHORT value sits left-justified in the 4-byte value field, so the orientation is its low
  // byte at offset 19 and the other bytes are padding.
  b.append(char(0)).append(char(orientation)).append(char(0)).append(char(0));
  b.append(QByteArray("\0\0\0\0", 4));                             // no next IFD
  return b;
}

// Reads the value of the first IFD0 entry from a block laid out like ExifWithOrientation. That
// entry spans bytes 10 to 21 and holds its value big-endian at 18 and 19, hence the 22-byte
// minimum. Shorter or little-endian input gives -1, and the tag itself is not checked.
int OrientationOf(const QByteArray& tiff) {
  if (tiff.size() < 22 || !tiff.startsWith("MM")) return -1;
  return uint8_t(tiff[18]) << 8 | uint8_t(tiff[19]);
}

// Writes through the codec into a temp file named `name` and returns the file's bytes.
// OutputIsDecodedByHeifConvert relies on the default name to find the file afterwards.
Bytes WriteHeic(TempFiles& tmp, const ImageBuffer& img, ImageParams params,
                const QString& name = QStringLiteral("out.heic")) {
  return tmp.Write(codecs::WriteHEIF, img, params, name);
}

// A HEIC of `src` whose container records `orientation` as rotation/mirror properties
// (the pixels are stored as given; a reader must turn them).
Bytes HeicWithOrientation(const ImageBuffer& src, heif_orientation orientation) {
  // libheif calls Write with consecutive pieces of the file. Each piece is appended to the Bytes
  // passed as userdata, and returning Ok lets the write go on.
  struct Writer {
    static heif_error Write(heif_context*, const void* data, size_t size, void* userdata) {
      auto* out = static_cast<Bytes*>(userdata);
      const auto* p = static_cast<const uint8_t*>(data);
      out->insert(out->end(), p, p + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    }
  };
  Bytes out;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_image* img = nullptr;
  heif_encoding_options* opts = heif_encoding_options_alloc();
  opts->image_orientation = orientation;
  // Each step runs only if the one before it succeeded. On any failure no pixels are encoded and
  // the returned Bytes stay empty, which callers check with ASSERT_FALSE(file.empty()).
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == heif_error_Ok &&
      heif_image_create(src.Width(), src.Height(), heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, &img).code == heif_error_Ok &&
      heif_image_add_plane(img, heif_channel_interleaved, src.Width(), src.Height(), 8).code ==
          heif_error_Ok) {
    heif_encoder_set_lossy_quality(enc, 90);
    int stride = 0;
    // Rows may be padded, so each row starts at y * stride rather than at y * 3 * width.
    uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < src.Height(); ++y)
      for (int x = 0; x < src.Width(); ++x) {
        const Rgb8 c = PixelOf(src, x, y);
        uint8_t* d = plane + y * stride + 3 * x;
        d[0] = c.r;
        d[1] = c.g;
        d[2] = c.b;
      }
    // The first field is the writer API version.
    heif_writer writer{1, &Writer::Write};
    if (heif_context_encode_image(ctx, img, enc, opts, nullptr).code == heif_error_Ok)
      heif_context_write(ctx, &writer, &out);
  }
  // Cleanup runs on every path. The image and the encoder are released only if they were actually
  // created.
  heif_encoding_options_free(opts);
  if (img) heif_image_release(img);
  if (enc) heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

}  // namespace

// The container's rotation and mirror properties are applied on decode, and the size read
// without decoding is the size after them. The stored picture has four flat quadrants:
// red (top left), green (top right), blue (bottom left), white (bottom right).
TEST(HeifCodec, RotationAndMirrorAreApplied) {
  // topLeft, topRight and bottomLeft are the colours expected in the decoded corners, taken from
  // the quadrant colours named above. swapped marks the quarter turns, where the decoded picture
  // is kH wide and kW high.
  struct Case {
    const char* name;
    heif_orientation orientation;
    bool swapped;
    uint32_t topLeft, topRight, bottomLeft;
  } cases[] = {
      {"normal", heif_orientation_normal, false, 0xDC1E28, 0x1EC83C, 0x2832D2},
      {"mirror", heif_orientation_flip_horizontally, false, 0x1EC83C, 0xDC1E28, 0xFAFAFA},
      {"180", heif_orientation_rotate_180, false, 0xFAFAFA, 0x2832D2, 0x1EC83C},
      {"90 cw", heif_orientation_rotate_90_cw, true, 0x2832D2, 0xDC1E28, 0xFAFAFA},
      {"270 cw", heif_orientation_rotate_270_cw, true, 0x1EC83C, 0xFAFAFA, 0xDC1E28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = HeicWithOrientation(QuadrantImage(), c.orientation);
    ASSERT_FALSE(file.empty());
    // Example: with "90 cw" the decoded picture is 48 x 64 and its top-left corner shows the
    // stored bottom-left quadrant, which is blue. With "mirror" the stored top-right green moves
    // to the top-left.
    const int w = c.swapped ? kH : kW, h = c.swapped ? kW : kH;
    ImageParams info;
    QString error;
    // Passing no buffer reads only the header, so the size checked next must already be the size
    // after turning.
    ASSERT_TRUE(Decode(codecs::ReadHEIF, file, nullptr, info, error)) << error.toStdString();
    EXPECT_EQ(info.Width, w);
    EXPECT_EQ(info.Height, h);
    ImageBuffer img;
    ImageParams rp;
    ASSERT_TRUE(Decode(codecs::ReadHEIF, file, img, rp));
    // Allows a per-channel error of 12 for lossy coding. The probes sit 3 pixels in from each
    // corner, far from the quadrant borders.
    auto near = [&](int x, int y, uint32_t want) {
      const Rgb8 got = PixelOf(img, x, y);
      return std::abs(got.r - int(want >> 16)) <= 12 && std::abs(got.g - int((want >> 8) & 0xFF)) <= 12 &&
             std::abs(got.b - int(want & 0xFF)) <= 12;
    };
    EXPECT_TRUE(near(3, 3, c.topLeft)) << std::hex << Rgb(img, 3, 3);
    EXPECT_TRUE(near(w - 4, 3, c.topRight)) << std::hex << Rgb(img, w - 4, 3);
    EXPECT_TRUE(near(3, h - 4, c.bottomLeft)) << std::hex << Rgb(img, 3, h - 4);
  }
}

TEST(HeifCodec, RoundTripKeepsColoursWithinToleranceAndReportsSizeWithoutDecoding) {
  TempFiles tmp;
  const ImageBuffer src = QuadrantImage();
  struct Case {
    int quality;
    int tolerance;
  } cases[] = {{90, 12}, {70, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    ImageParams wp;
    wp.HEICQuality = c.quality;
    const Bytes file = WriteHeic(tmp, src, wp);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(DetectFormatFromBytes(file.data(), file.size()), ImageFileFormat::HEIF);

    ImageParams info;
    QString error;
    ASSERT_TRUE(Decode(codecs::ReadHEIF, file, nullptr, info, error)) << error.toStdString();
    EXPECT_EQ(info.Width, kW);
    EXPECT_EQ(info.Height, kH);
    EXPECT_EQ(info.BitsPerSample, 8);

    ImageBuffer img;
    ImageParams rp;
    ASSERT_TRUE(Decode(codecs::ReadHEIF, file, img, rp));
    EXPECT_FALSE(img.HasAlpha());
    EXPECT_LE(MaxQuadrantError(img), c.tolerance);
  }
}

TEST(HeifCodec, AlphaIsWrittenAndRead) {
  TempFiles tmp;
  ImageBuffer src = QuadrantImage();
  // Makes the left half fully transparent and the right half opaque, so the alpha edge runs down
  // the middle column.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) src.SetAlpha(x, y, x < kW / 2 ? 0 : 255);
  src.SyncAlphaFull();
  ImageParams wp;
  wp.HEICQuality = 90;
  const Bytes file = WriteHeic(tmp, src, wp);
  ImageParams info;
  QString error;
  ASSERT_TRUE(Decode(codecs::ReadHEIF, file, nullptr, info, error)) << error.toStdString();
  EXPECT_EQ(info.SamplesPerPixel, 4);
  ImageBuffer img;
  ImageParams rp;
  ASSERT_TRUE(Decode(codecs::ReadHEIF, file, img, rp));
  ASSERT_TRUE(img.HasAlpha());
  // The transparency is known to the picture, so that writing it again keeps the alpha.
  EXPECT_TRUE(img.HasTransparency());
  // The two probes sit 28 columns either side of the alpha edge at x = 32. The limits 12 and 243
  // (255 - 12) allow for lossy coding of the alpha plane.
  EXPECT_LE(img.AlphaAt(4, 4), 12);
  EXPECT_GE(img.AlphaAt(kW - 4, 4), 243);
}

TEST(HeifCodec, MetadataIsWrittenAndReadWithoutDecoding) {
  TempFiles tmp;
  ImageParams wp;
  // An arbitrary 200-byte block rather than a real profile, because the check is only that the
  // bytes come back unchanged.
  wp.IccProfile = QByteArray(200, 'i');
  // Uses orientation 1 so that the reset on read, tested below, leaves the EXIF identical to what
  // was written.
  wp.Exif = ExifWithOrientation(1);
  wp.Xmp = QByteArray("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>");
  const Bytes file = WriteHeic(tmp, QuadrantImage(), wp);
  ImageParams rp;
  QString error;
  ASSERT_TRUE(Decode(codecs::ReadHEIF, file, nullptr, rp, error)) << error.toStdString();
  EXPECT_EQ(rp.IccProfile, wp.IccProfile);
  EXPECT_EQ(rp.Exif, wp.Exif);
  EXPECT_EQ(rp.Xmp, wp.Xmp);

  // Without metadata in the params, none is written.
  const Bytes plain = WriteHeic(tmp, QuadrantImage(), ImageParams(), QStringLiteral("plain.heic"));
  ImageParams pp;
  ASSERT_TRUE(Decode(codecs::ReadHEIF, plain, nullptr, pp, error));
  EXPECT_TRUE(pp.Exif.isEmpty());
  EXPECT_TRUE(pp.Xmp.isEmpty());
}

// The container's rotation is applied on decode and outranks EXIF: an EXIF orientation
// read from the file becomes 1 so that nothing turns the picture twice.
TEST(HeifCodec, ExifOrientationIsResetOnRead) {
  TempFiles tmp;
  ImageParams wp;
  // Uses a value other than 1, so that a 1 read back can only come from the reset.
  wp.Exif = ExifWithOrientation(6);
  const Bytes file = WriteHeic(tmp, QuadrantImage(), wp);
  ImageParams rp;
  QString error;
  ASSERT_TRUE(Decode(codecs::ReadHEIF, file, nullptr, rp, error)) << error.toStdString();
  EXPECT_EQ(OrientationOf(rp.Exif), 1);
}

TEST(HeifCodec, ReadsFilesMadeByHeifEnc) {
  // Without the libheif command-line encoder the test is skipped rather than failed.
  if (!HaveTool("heif-enc")) GTEST_SKIP() << "heif-enc not installed";
  TempFiles tmp;
  struct Case {
    const char* name;
    bool alpha;
    bool deep;
  } cases[] = {{"8-bit", false, false}, {"8-bit alpha", true, false}, {"10-bit", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Qt writes the PNG input: 16 bits per channel for the deep case.
    QImage q(kW, kH, c.deep ? (c.alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                             : (c.alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888));
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const Rgb8 p = Quadrants(x, y, kW, kH);
        // In the alpha case the top half is transparent, which is why the alpha probes below use
        // (4, 4) and (4, kH - 4).
        q.setPixelColor(x, y, QColor(p.r, p.g, p.b, c.alpha && y < kH / 2 ? 0 : 255));
      }
    const QString png = tmp.Path(QStringLiteral("in.png")), heic = tmp.Path(QStringLiteral("in.heic"));
    ASSERT_TRUE(q.save(png));
    QStringList args{QStringLiteral("-q"), QStringLiteral("90"), QStringLiteral("-o"), heic, png};
    // Prepending -b 10 makes the encoder write 10 bits per sample from the 16-bit PNG. The reader
    // must then report BitsPerSample 10.
    if (c.deep) args = QStringList{QStringLiteral("-b"), QStringLiteral("10")} + args;
    int code = -1;
    RunTool(QStringLiteral("heif-enc"), args, &code);
    ASSERT_EQ(code, 0);
    const Bytes file = ReadBytes(heic);
    ImageBuffer img;
    ImageParams rp;
    QString error;
    ASSERT_TRUE(Decode(codecs::ReadHEIF, file, img, rp, &error)) << error.toStdString();
    EXPECT_EQ(rp.BitsPerSample, c.deep ? 10 : 8);
    EXPECT_EQ(img.HasAlpha(), c.alpha);
    EXPECT_LE(MaxQuadrantError(img), 12);
    if (c.alpha) {
      EXPECT_LE(img.AlphaAt(4, 4), 12);
      EXPECT_GE(img.AlphaAt(4, kH - 4), 243);
    }
  }
}

TEST(HeifCodec, OutputIsDecodedByHeifConvert) {
  if (!HaveTool("heif-convert")) GTEST_SKIP() << "heif-convert not installed";
  TempFiles tmp;
  ImageParams wp;
  wp.HEICQuality = 90;
  // The returned bytes are ignored. heif-convert reads the file that WriteHeic left under tmp as
  // out.heic.
  WriteHeic(tmp, QuadrantImage(), wp);
  const QString png = tmp.Path(QStringLiteral("back.png"));
  int code = -1;
  RunTool(QStringLiteral("heif-convert"), {tmp.Path(QStringLiteral("out.heic")), png}, &code);
  ASSERT_EQ(code, 0);
  QImage q(png);
  ASSERT_FALSE(q.isNull());
  ASSERT_EQ(q.width(), kW);
  ASSERT_EQ(q.height(), kH);
  ImageBuffer img;
  img.Allocate(kW, kH, PixelFormat::Rgb24);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) SetRgb(img, x, y, q.pixel(x, y) & 0xFFFFFF);
  EXPECT_LE(MaxQuadrantError(img), 12);
}

TEST(HeifCodec, SignatureSeparatesHeifFromAvif) {
  // Builds a buffer that starts with an ftyp box and is padded with zeros to 64 bytes. The size
  // byte counts 8 bytes of box header, 4 of major brand and 4 of minor version (written as zero),
  // plus 4 per compatible brand. For example, two brands give a size of 24.
  auto ftyp = [](const char* major, std::vector<const char*> compatible) {
    Bytes b = {0, 0, 0, uint8_t(16 + 4 * compatible.size()), 'f', 't', 'y', 'p'};
    b.insert(b.end(), major, major + 4);
    b.insert(b.end(), {0, 0, 0, 0});
    for (const char* c : compatible) b.insert(b.end(), c, c + 4);
    b.resize(64, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    ImageFileFormat want;
  } cases[] = {
      {"heic", ftyp("heic", {"mif1", "heic"}), ImageFileFormat::HEIF},
      {"heix", ftyp("heix", {"mif1"}), ImageFileFormat::HEIF},
      {"mif1 major", ftyp("mif1", {"heic"}), ImageFileFormat::HEIF},
      // AV1 brands make the file an AVIF one, whatever else it lists.
      {"avif with mif1", ftyp("avif", {"mif1", "miaf"}), ImageFileFormat::NoFormat},
      {"mif1 listing avif", ftyp("mif1", {"avif"}), ImageFileFormat::NoFormat},
      {"other ftyp", ftyp("isom", {"mp41"}), ImageFileFormat::NoFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageFileFormat got = DetectFormatFromBytes(c.data.data(), c.data.size());
    // Only HEIF is asserted exactly. For the other cases any result except HEIF passes, so an
    // AV1-branded file may be reported as AVIF.
    if (c.want == ImageFileFormat::HEIF)
      EXPECT_EQ(got, ImageFileFormat::HEIF);
    else
      EXPECT_NE(got, ImageFileFormat::HEIF);
  }
}

TEST(HeifCodec, DamagedAndOversizedFilesAreRefused) {
  TempFiles tmp;
  // A 16 x 16 picture keeps the file small for the sweep.
  const Bytes file = WriteHeic(tmp, QuadrantImage(16, 16), ImageParams());
  ASSERT_FALSE(file.empty());
  HostileSweep(codecs::ReadHEIF, file, 2000);

  // The image's spatial extent announces 60000 x 60000 pixels.
  Bytes big = file;
  bool patched = false;
  // In an ispe box the 'ispe' type is followed by 4 bytes of version and flags, then a big-endian
  // 32-bit width at i + 8 and a height at i + 12. The condition i + 16 <= size keeps both fields
  // inside the buffer. Every ispe found is patched, not only the first.
  for (size_t i = 0; i + 16 <= big.size(); ++i) {
    if (std::memcmp(&big[i], "ispe", 4) != 0) continue;
    for (size_t k : {i + 8, i + 12}) {
      big[k] = 0;
      big[k + 1] = 0;
      big[k + 2] = 0xEA;
      big[k + 3] = 0x60;
    }
    patched = true;
  }
  ASSERT_TRUE(patched);
  ExpectRefused(codecs::ReadHEIF, big);
  // A bare ftyp header whose size field claims 16 bytes while only 12 are present.
  ExpectRefused(codecs::ReadHEIF, Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'});
}
