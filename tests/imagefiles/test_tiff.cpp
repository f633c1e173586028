// TIFF reader and writer. Fixtures are made with plain libtiff calls here; written files are
// also checked with tiffinfo, tiffdump and exiv2 so that a mistake shared by our reader and
// writer cannot go unnoticed.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/TiffIfd.h"

using namespace testutil;

namespace {

// Describes one synthetic TIFF for MakeTiff: image geometry, sample layout, the libtiff open mode,
// a page count, an optional callback for extra tags and the callback that produces pixel rows.
struct Fixture {
  // Size of page 0. MakeTiff makes page n (w + 5n) by (h + 3n), so a 9 x 7 fixture has a 14 x 10
  // second page.
  uint32_t w = 9, h = 7;
  // The defaults describe 8-bit, three-sample RGB with no compression; each case overrides only
  // what it tests.
  uint16_t bps = 8, spp = 3, photometric = PHOTOMETRIC_RGB, compression = COMPRESSION_NONE;
  // Passed unchanged to TIFFOpen; tests use "wb" to get a big-endian file.
  const char* mode = "w";
  // Each page becomes its own TIFF directory, written one after another.
  int pages = 1;
  // Runs after MakeTiff has set its standard tags, so it can add tags and also replace defaults
  // such as RowsPerStrip or PlanarConfig.
  std::function<void(TIFF*)> tags;
  // Fills one packed scanline of page `page`.
  std::function<void(int page, int y, uint8_t* row)> row;
};

// Writes the fixture to fixture.tif in `dir`, replacing any earlier one, and returns the file's
// bytes. Once `tags` has run, the layout the file reports picks one of three write paths: tiles,
// separate planes, or contiguous scanlines. Each page ends with TIFFWriteDirectory.
std::vector<uint8_t> MakeTiff(const QTemporaryDir& dir, const Fixture& fx) {
  const QString path = dir.filePath("fixture.tif");
  // EXPECT_NE is used rather than ASSERT_NE because gtest's fatal assertions can only be used in
  // functions that return void, and this one returns the file's bytes.
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), fx.mode);
  EXPECT_NE(t, nullptr);
  for (int page = 0; page < fx.pages; ++page) {
    // Later pages grow so that a reader taking its size from the wrong directory is caught: page 1
    // of the default fixture is 14 x 10, not 9 x 7.
    const uint32_t w = fx.w + uint32_t(page) * 5, h = fx.h + uint32_t(page) * 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, fx.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, fx.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, fx.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, fx.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Three rows per strip gives most fixtures several strips. A 7-row image is stored as strips
    // of 3, 3 and 1 rows.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(3));
    if (fx.tags) fx.tags(t);
    // Sized from the tags now in force, so it is one plane's row when planes are separate. The 16
    // extra bytes give the row callbacks room past the packed length.
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)) + 16);
    uint16_t planar = PLANARCONFIG_CONTIG;
    // Read back rather than assumed, because `tags` may have switched the file to separate planes.
    TIFFGetField(t, TIFFTAG_PLANARCONFIG, &planar);
    // True once `tags` has set a tile width and length; strips are used otherwise.
    if (TIFFIsTiled(t)) {
      uint32_t tw = 0, th = 0;
      TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
      // Build the whole picture, then cut tiles (tile widths keep tiles on whole bytes).
      const size_t ls = size_t(TIFFScanlineSize(t));
      // The whole page is built first, because a tile takes its bytes from many rows at once.
      std::vector<uint8_t> all(ls * h);
      for (uint32_t y = 0; y < h; ++y) fx.row(page, int(y), all.data() + ls * y);
      // Bytes in one row of a tile, for example 16 pixels x 3 bytes = 48 for 8-bit RGB tiles 16
      // wide.
      const size_t tileRow = size_t(TIFFTileRowSize(t));
      std::vector<uint8_t> tile(size_t(TIFFTileSize(t)));
      // Walks the tile grid in rows of tiles. Edge tiles are partial: 40 x 35 pixels with 16 x 16
      // tiles gives 3 x 3 tiles.
      for (uint32_t ty = 0; ty < h; ty += th)
        for (uint32_t tx = 0; tx < w; tx += tw) {
          // Cleared before every tile so the part of an edge tile past the image holds zeros, not
          // data left from the previous tile.
          std::fill(tile.begin(), tile.end(), 0);
          // Byte offset of the tile column within an image row. Because a tile row is a whole
          // number of bytes, tile column k starts k * tileRow bytes in. With 8-bit RGB and 16-wide
          // tiles, tx = 32 gives 2 * 48 = 96.
          const size_t at = size_t(tx) / tw * tileRow;
          // Stops at the image's last row, so the bottom tiles copy only the rows that exist.
          for (uint32_t y = 0; y < th && ty + y < h; ++y)
            std::memcpy(tile.data() + y * tileRow, all.data() + ls * (ty + y) + at, std::min(tileRow, ls - at));
          // Tile origin (tx, ty), depth 0 and sample 0, which suits contiguous samples.
          TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
        }
    } else if (planar == PLANARCONFIG_SEPARATE) {
      // `row` fills interleaved pixels of whole bytes; each plane takes its samples.
      const size_t bytes = fx.bps / 8;
      // Holds the interleaved pixels exactly as `row` writes them, before one plane's samples are
      // picked out.
      std::vector<uint8_t> pixels(size_t(w) * fx.spp * bytes + 16);
      // The outer loop is over planes: every row of sample 0 is written, then every row of sample
      // 1, and so on. Each row is regenerated once per plane.
      for (uint16_t s = 0; s < fx.spp; ++s)
        for (uint32_t y = 0; y < h; ++y) {
          std::fill(pixels.begin(), pixels.end(), 0);
          fx.row(page, int(y), pixels.data());
          for (uint32_t x = 0; x < w; ++x)
            std::memcpy(line.data() + x * bytes, pixels.data() + (x * fx.spp + s) * bytes, bytes);
          // TIFFWriteScanline returns -1 on failure. The last argument picks the plane.
          EXPECT_GE(TIFFWriteScanline(t, line.data(), y, s), 0);
        }
    } else {
      for (uint32_t y = 0; y < h; ++y) {
        // Cleared for every row because several row callbacks OR bits in (bilevel, PutBits)
        // instead of storing whole bytes.
        std::fill(line.begin(), line.end(), 0);
        fx.row(page, int(y), line.data());
        EXPECT_GE(TIFFWriteScanline(t, line.data(), y, 0), 0);
      }
    }
    // Ends the current page; the fields set on the next pass go into a new directory.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  // Read only after TIFFClose, which finishes writing the file.
  return ReadBytes(path);
}

// Substring test used on the text printed by tiffinfo, tiffdump and exiv2.
bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

// Each case writes a one-page fixture, decodes it, and checks the size, pixel format, header
// values the reader reports, and one known pixel.
TEST(TiffRead, LayoutsAndCompressions) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    Fixture fx;
    PixelFormat format;
    // The value the reader puts in ImageParams::TiffCompression, which is not the same as the
    // file's compression tag: LZW gives 5 and deflate gives 10.
    int compressionSetting;
    // Expected number of colour-map entries; 0 for images without a palette.
    size_t palette;
    // The value -1 selects a tolerance check at (5, 5) for lossy JPEG in place of an exact check
    // at (2, 1).
    int at21;  // colour at (2, 1)
  };
  // At (2, 1) this gives red 40, green 30 and blue 0x55, which is the 0x281E55 the LZW case
  // expects.
  auto rgbRow = [](int, int y, uint8_t* r) {
    for (int x = 0; x < 9; ++x) r[3 * x] = uint8_t(x * 20), r[3 * x + 1] = uint8_t(y * 30), r[3 * x + 2] = 0x55;
  };
  std::vector<Case> cases;
  {
    Fixture fx;  // bilevel Group 4, white-is-zero, bits in reverse fill order
    fx.bps = 1, fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISWHITE, fx.compression = COMPRESSION_CCITTFAX4;
    // 37 pixels take 5 bytes per row, and only 5 bits of the last byte are used, so the reader
    // must handle rows that are not whole bytes.
    fx.w = 37;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB); };
    fx.row = [](int, int y, uint8_t* r) {  // pixel (2, 1) black, (3, 1) white; 1 bits are black here
      for (int x = 0; x < 37; ++x)
        if ((x == 2 && y == 1) || (x > 20 && (x + y) % 3 == 0)) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
    };
    cases.push_back({"bilevel G4", fx, PixelFormat::Bw1, 4, 0, 0});
  }
  {
    Fixture fx;
    fx.compression = COMPRESSION_LZW;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL); };
    fx.row = rgbRow;
    // The horizontal predictor is set so that decoding must also undo the differencing.
    cases.push_back({"LZW RGB", fx, PixelFormat::Rgb24, 5, 0, 0x281E55});
  }
  {
    Fixture fx;  // tiled, PackBits
    // 40 x 35 with 16 x 16 tiles leaves partial tiles on the right and at the bottom.
    fx.w = 40, fx.h = 35;
    fx.compression = COMPRESSION_PACKBITS;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_TILEWIDTH, 16); TIFFSetField(t, TIFFTAG_TILELENGTH, 16); };
    fx.row = [](int, int y, uint8_t* r) {
      for (int x = 0; x < 40; ++x) r[3 * x] = uint8_t(x), r[3 * x + 1] = uint8_t(y), r[3 * x + 2] = 7;
    };
    // Pixel (2, 1) is (2, 1, 7), which is 0x020107.
    cases.push_back({"tiled PackBits", fx, PixelFormat::Rgb24, 8, 0, 0x020107});
  }
  {
    Fixture fx;  // 4-bit palette, deflate
    fx.bps = 4, fx.spp = 1, fx.photometric = PHOTOMETRIC_PALETTE, fx.compression = COMPRESSION_ADOBE_DEFLATE;
    fx.tags = [](TIFF* t) {
      static uint16_t r[16], g[16], b[16];
      // Colour-map entries are 16-bit. Index i maps to red i * 17 and blue (15 - i) * 17 in 8
      // bits, with green 0.
      for (int i = 0; i < 16; ++i) r[i] = uint16_t(i * 17 * 257), g[i] = 0, b[i] = uint16_t((15 - i) * 17 * 257);
      TIFFSetField(t, TIFFTAG_COLORMAP, r, g, b);
    };
    fx.row = [](int, int y, uint8_t* r) {
      // Even pixels go in the high nibble and odd pixels in the low nibble; 9 pixels fill 5 bytes.
      // At (2, 1) the index is 3, so red is 0x33 and blue is 0xCC.
      for (int x = 0; x < 9; ++x) r[x / 2] |= uint8_t(((x + y) & 15) << (x % 2 ? 0 : 4));
    };
    // Decoded to RGB; the reader also reports all 16 palette entries.
    cases.push_back({"palette 4-bit", fx, PixelFormat::Rgb24, 10, 16, 0x330000 | 0xCC});
  }
  {
    Fixture fx;  // 16-bit RGB
    fx.bps = 16;
    fx.row = [](int, int y, uint8_t* r) {
      // Samples are stored in host order, because libtiff takes native-order data when writing.
      auto* p = reinterpret_cast<uint16_t*>(r);
      // Multiplying by 257 copies the 8-bit value into both bytes (40 becomes 0x2828), so 8-bit
      // output must come to 0x281E55, as in the 8-bit case.
      for (int x = 0; x < 9; ++x) p[3 * x] = uint16_t(x * 20 * 257), p[3 * x + 1] = uint16_t(y * 30 * 257), p[3 * x + 2] = 0x5555;
    };
    cases.push_back({"16-bit RGB", fx, PixelFormat::Rgb24, 0, 0, 0x281E55});
  }
  {
    Fixture fx;  // CMYK: pure cyan at (2, 1), black elsewhere in row 0
    fx.spp = 4, fx.photometric = PHOTOMETRIC_SEPARATED;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK); };
    fx.row = [](int, int y, uint8_t* r) {
      for (int x = 0; x < 9; ++x) {
        uint8_t* p = r + 4 * x;
        // Pixel (2, 1) has full cyan ink and no black. Row 0 gets full black ink, and the other
        // pixels have no ink at all.
        if (x == 2 && y == 1) p[0] = 255;
        else if (y == 0) p[3] = 255;
      }
    };
    cases.push_back({"CMYK", fx, PixelFormat::Rgb24, 0, 0, 0x00FFFF});
  }
  {
    Fixture fx;  // JPEG in YCbCr
    // Width and height are multiples of 16, so the JPEG blocks cover the image exactly.
    fx.w = 32, fx.h = 16;
    fx.compression = COMPRESSION_JPEG;
    fx.photometric = PHOTOMETRIC_YCBCR;
    fx.tags = [](TIFF* t) {
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
      // libtiff converts the RGB rows given by `row` to YCbCr while writing.
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      // Replaces the fixture's 3-row strips with a single strip of all 16 rows.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(16));
    };
    fx.row = [](int, int, uint8_t* r) {
      for (int x = 0; x < 32; ++x) r[3 * x] = 200, r[3 * x + 1] = 60, r[3 * x + 2] = 30;
    };
    // at21 is -1 because JPEG is lossy, so the pixel is checked within a tolerance.
    cases.push_back({"JPEG", fx, PixelFormat::Rgb24, 7, 0, -1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same fixture.tif.
    const auto bytes = MakeTiff(dir, c.fx);
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadTiff, bytes, &img, p, err)) << err.toStdString();
    EXPECT_EQ(img.Width(), int(c.fx.w));
    EXPECT_EQ(img.Height(), int(c.fx.h));
    EXPECT_EQ(img.Format(), c.format);
    // Reports the file's own depth even when the image is 8-bit RGB, for example 16 in the 16-bit
    // case.
    EXPECT_EQ(p.BitsPerSample, c.fx.bps);
    EXPECT_EQ(p.SamplesPerPixel, c.fx.spp);
    EXPECT_EQ(p.TiffCompression, c.compressionSetting);
    EXPECT_EQ(p.ColorMap.size(), c.palette);
    EXPECT_EQ(p.IsCmyk, c.fx.photometric == PHOTOMETRIC_SEPARATED);
    EXPECT_FALSE(img.HasAlpha());
    if (c.format == PixelFormat::Bw1) {
      // The stored 1 bit at (2, 1) reads back false and the 0 bit at (3, 1) reads back true.
      EXPECT_FALSE(img.BwPixel(2, 1));
      EXPECT_TRUE(img.BwPixel(3, 1));
      EXPECT_FALSE(img.BwPixel(23, 1));
      EXPECT_TRUE(img.BwPixel(24, 1));
    } else if (c.at21 >= 0) {
      EXPECT_EQ(Rgb(img, 2, 1), uint32_t(c.at21));
    } else {
      // A point inside the flat 200/60/30 area; each channel may be off by up to 6.
      const int v = Rgb(img, 5, 5);
      EXPECT_NEAR(v >> 16, 200, 6);
      EXPECT_NEAR((v >> 8) & 0xFF, 60, 6);
      EXPECT_NEAR(v & 0xFF, 30, 6);
    }
  }
}

// Two pages with alpha, resolution, text tags and metadata blocks. The reader must report the
// first page only, with or without decoding pixels.
TEST(TiffRead, AlphaFirstPageAndHeaderFields) {
  QTemporaryDir dir;
  Fixture fx;
  fx.spp = 4;
  fx.pages = 2;
  fx.mode = "wb";  // big-endian: the raw metadata reader must honour the byte order
  fx.tags = [](TIFF* t) {
    // Marks the fourth sample as straight (unassociated) alpha.
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    // 40 and 80 pixels per centimetre become 101.6 and 203.2 per inch, read back as 102 and 203.
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 40.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 80.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, "ledger");
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "quay at night");
    TIFFSetField(t, TIFFTAG_PAGENAME, "front");
    // Page 0 of 2, read back as TiffPageNumber and TiffPageCount.
    TIFFSetField(t, TIFFTAG_PAGENUMBER, 0, 2);
    static const char xmp[] = "<x:xmpmeta/>";
    TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(sizeof xmp - 1), xmp);
    static const uint8_t iptc[8] = {0x1C, 0x02, 0x78, 0x00, 0x02, 'h', 'i', 0};
    TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(8), iptc);
    static const uint8_t icc[6] = {1, 2, 3, 4, 5, 6};
    TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(6), icc);
  };
  fx.row = [](int page, int y, uint8_t* r) {
    for (int x = 0; x < 9 + page * 5; ++x) {
      uint8_t* p = r + 4 * x;
      p[0] = 200, p[1] = uint8_t(x * 10), p[2] = uint8_t(y * 10), p[3] = x == 0 ? 0 : x == 1 ? 128 : 255;
    }
  };
  const auto bytes = MakeTiff(dir, fx);
  // A second pass passes no image buffer; the header values it reports must match the full
  // decode's.
  for (bool decode : {true, false}) {
    SCOPED_TRACE(decode);
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadTiff, bytes, decode ? &img : nullptr, p, err)) << err.toStdString();
    EXPECT_EQ(p.Width, 9);  // the first page
    EXPECT_EQ(p.Height, 7);
    EXPECT_EQ(p.DpiX, 102);  // 40 per cm
    EXPECT_EQ(p.DpiY, 203);
    EXPECT_EQ(p.TiffDocumentName, "ledger");
    EXPECT_EQ(p.TiffImageDescription, "quay at night");
    EXPECT_EQ(p.TiffPageName, "front");
    EXPECT_EQ(p.TiffPageNumber, 0);
    EXPECT_EQ(p.TiffPageCount, 2);
    EXPECT_EQ(p.Xmp, QByteArray("<x:xmpmeta/>"));
    EXPECT_EQ(p.Iptc, QByteArray("\x1C\x02\x78\x00\x02hi\0", 8));
    EXPECT_EQ(p.IccProfile, QByteArray("\1\2\3\4\5\6"));
    // No EXIF tag is written, so none may be reported.
    EXPECT_TRUE(p.Exif.isEmpty());
    // With no buffer there are no pixels to check.
    if (!decode) continue;
    ASSERT_EQ(img.Width(), 9);
    ASSERT_TRUE(img.HasAlpha());
    EXPECT_EQ(img.AlphaAt(0, 3), 0);
    EXPECT_EQ(img.AlphaAt(1, 3), 128);
    EXPECT_EQ(img.AlphaAt(5, 3), 255);
    EXPECT_EQ(Rgb(img, 5, 3), (200u << 16) | (50u << 8) | 30u);
    const int half = Rgb(img, 1, 3);  // straight colour back from the premultiplied form
    EXPECT_NEAR(half >> 16, 200, 2);
  }
}

namespace {

// Writes `value` as sample `index` of `bits` bits, most significant bit first.
void PutBits(uint8_t* row, size_t index, int bits, uint32_t value) {
  // Bits are ORed into place, so the row must start zeroed. PutBits(row, 1, 4, 0xA) sets 0x08 and
  // 0x02 in row[0], giving 0x0A, the second nibble.
  for (int b = 0; b < bits; ++b)
    if ((value >> (bits - 1 - b)) & 1) {
      const size_t bit = index * size_t(bits) + size_t(b);
      row[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    }
}

// Integer samples to 8 bits: round(v * 255 / (2^bits - 1)).
int Scale(uint64_t v, int bits) {
  // Largest value of a `bits`-bit sample. The shift needs bits below 64; this file uses at most
  // 32.
  const uint64_t max = (uint64_t(1) << bits) - 1;
  // Adding max / 2 before dividing rounds to nearest. For 12-bit v = 2048: (2048 * 255 + 2047) /
  // 4095 = 128, which is the rounded 127.53.
  return int((v * 255 + max / 2) / max);
}

// Divides premultiplied colour c by alpha a, rounding and capping at 255; zero alpha gives 0.
// Example: c = 60, a = 120 gives (15300 + 60) / 120 = 128.
int Unpremultiplied(int c, int a) { return a == 0 ? 0 : std::min(255, (c * 255 + a / 2) / a); }

// Subsampled YCbCr written as raw strips or tiles of 2 x 2 blocks (four Y, Cb, Cr).
std::vector<uint8_t> MakeYCbCr(const QTemporaryDir& dir, uint32_t w, uint32_t h, uint32_t rows, bool tiled) {
  const QString path = dir.filePath("ycbcr.tif");
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  EXPECT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (tiled) {
    // A tile as wide as the image gives one tile per band of `rows` rows.
    TIFFSetField(t, TIFFTAG_TILEWIDTH, w);
    TIFFSetField(t, TIFFTAG_TILELENGTH, rows);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  }
  // n counts strips or tiles, which is the index the raw write calls take.
  for (uint32_t y0 = 0, n = 0; y0 < h; y0 += rows, ++n) {
    std::vector<uint8_t> data;
    // Steps two rows at a time, one block row. Stopping at `h` makes the last band short: 128 rows
    // in 48-row strips gives strips of 48, 48 and 32 rows.
    for (uint32_t by = y0; by < y0 + rows && by < h; by += 2)
      for (uint32_t bx = 0; bx < w; bx += 2) {
        // Y values stay within 16..235.
        for (int k = 0; k < 4; ++k) data.push_back(uint8_t(16 + (by * 3 + bx * 5 + uint32_t(k) * 20) % 220));
        // Cb depends on the row and Cr on the column, both within 96..159, so the chroma changes
        // inside each strip.
        data.push_back(uint8_t(128 + int(by % 64) - 32));
        data.push_back(uint8_t(128 + int(bx * 4 % 64) - 32));
      }
    // A raw tile must be a full tile long. The second 96-row tile holds only 32 rows of data and
    // is padded with zeros.
    if (tiled) data.resize(size_t(TIFFTileSize(t)), 0);
    EXPECT_GE(tiled ? TIFFWriteRawTile(t, n, data.data(), tmsize_t(data.size()))
                    : TIFFWriteRawStrip(t, n, data.data(), tmsize_t(data.size())), 0);
  }
  TIFFClose(t);
  return ReadBytes(path);
}

}  // namespace

// libtiff's RGBA conversion can start a band only on a strip or tile boundary for
// subsampled data; the decode must equal libtiff's conversion of the whole image at once.
TEST(TiffRead, SubsampledYCbCrMatchesWholeImageConversion) {
  // Three cases: one strip covering all 128 rows, strips that do not divide the height, and tiles
  // where the last one is partial.
  QTemporaryDir dir;
  struct Case {
    const char* name;
    uint32_t rows;
    bool tiled;
  };
  const Case cases[] = {{"one strip", 128, false}, {"strips of 48 rows", 48, false}, {"tiles of 96 rows", 96, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t w = 16, h = 128;
    const auto bytes = MakeYCbCr(dir, w, h, c.rows, c.tiled);
    TIFF* t = TIFFOpen(dir.filePath("ycbcr.tif").toLocal8Bit().constData(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<uint32_t> ref(size_t(w) * h);
    // libtiff's conversion of the whole image at once is the reference. The final 1 makes it stop
    // at the first error.
    ASSERT_TRUE(TIFFReadRGBAImageOriented(t, w, h, ref.data(), ORIENTATION_TOPLEFT, 1));
    TIFFClose(t);
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadTiff, bytes, &img, p, err)) << err.toStdString();
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = ref[size_t(y) * w + x];
        // TIFFGetR, G and B take the channels out of libtiff's packed RGBA, and they are rebuilt
        // as 0xRRGGBB to compare with Rgb. Every pixel must match exactly.
        ASSERT_EQ(Rgb(img, int(x), int(y)), uint32_t(TIFFGetR(v) << 16 | TIFFGetG(v) << 8 | TIFFGetB(v))) << x << "," << y;
      }
  }
}

// libtiff passes some directory oddities it reads past (here an entry of tag 0 and type 0)
// to the error handler; the file is still read.
TEST(TiffRead, DirectoryOdditiesDoNotFailTheFile) {
  QTemporaryDir dir;
  Fixture fx;
  fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISBLACK;
  // SubfileType is set so that its entry, tag 254, is the first in the directory and can be
  // damaged in place.
  fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t(0)); };
  fx.row = [](int, int y, uint8_t* r) {
    for (int x = 0; x < 9; ++x) r[x] = uint8_t(x * 10 + y);
  };
  auto bytes = MakeTiff(dir, fx);
  bool le = true;
  uint32_t first = 0;
  ASSERT_TRUE(codecs::tiffifd::ParseHeader(bytes.data(), bytes.size(), le, first));
  // Skips the directory's 2-byte entry count to reach its first 12-byte entry.
  uint8_t* e = bytes.data() + first + 2;  // SubfileType comes first; make it tag 0, type 0, count 0
  // Reads the tag as little-endian; the assertion confirms the entry really is SubfileType before
  // it is overwritten.
  ASSERT_EQ(e[0] | (e[1] << 8), TIFFTAG_SUBFILETYPE);
  // Zeroes the tag, type and count and leaves the 4-byte value field as it was.
  std::fill(e, e + 8, 0);
  ImageBuffer img;
  ImageParams p;
  QString err;
  ASSERT_TRUE(Decode(codecs::ReadTiff, bytes, &img, p, err)) << err.toStdString();
  // Pixel (3, 2) holds 3 * 10 + 2 = 32, so it reads back as grey 0x202020.
  EXPECT_EQ(Rgb(img, 3, 2), 0x202020u);
}

// Alpha of every kind is read from the samples: associated alpha is divided out, straight
// (unassociated or unspecified) alpha is kept as it is.
TEST(TiffRead, AlphaLayouts) {
  // Each case gives the colour and alpha expected at every pixel, and the whole image is compared.
  QTemporaryDir dir;
  struct Case {
    const char* name;
    Fixture fx;
    std::function<int(int x, int y)> colour;  // 0xRRGGBB
    std::function<int(int x, int y)> alpha;
  };
  // Returns a tags callback that declares one extra sample of the given kind.
  auto extra = [](uint16_t kind) {
    return [kind](TIFF* t) {
      const uint16_t v[1] = {kind};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, v);
    };
  };
  auto palette16 = [](TIFF* t) {
    // Entry i maps to red i * 17, green 0x40 and blue 255 - i in 8 bits. The indexes the cases use
    // stay at 14 or below, so index 3 gives (51, 64, 252).
    static uint16_t r[256], g[256], b[256];
    for (int i = 0; i < 256; ++i) r[i] = uint16_t(i * 17 * 257), g[i] = 0x4000, b[i] = uint16_t((255 - i) * 257);
    TIFFSetField(t, TIFFTAG_COLORMAP, r, g, b);
  };
  auto grey = [](int v) { return v << 16 | v << 8 | v; };
  std::vector<Case> cases;
  {
    Fixture fx;  // grey and straight alpha: the grey stays as it is
    fx.spp = 2, fx.photometric = PHOTOMETRIC_MINISBLACK, fx.tags = extra(EXTRASAMPLE_UNASSALPHA);
    fx.row = [](int, int y, uint8_t* r) {
      // Grey is 30x and alpha is 10 + 40y. At (3, 2) both are 90, and straight alpha keeps the
      // grey at 90.
      for (int x = 0; x < 9; ++x) r[2 * x] = uint8_t(30 * x), r[2 * x + 1] = uint8_t(10 + 40 * y);
    };
    cases.push_back({"grey, unassociated", fx, [&](int x, int) { return grey(30 * x); },
                     [](int, int y) { return 10 + 40 * y; }});
    // The same samples marked as associated alpha. At (3, 0) the grey 90 over alpha 10 rounds to
    // 2295 and is capped at 255. At (3, 5) alpha is 210 and the grey becomes 109.
    fx.tags = extra(EXTRASAMPLE_ASSOCALPHA);
    cases.push_back({"grey, associated", fx, [&](int x, int y) { return grey(Unpremultiplied(30 * x, 10 + 40 * y)); },
                     [](int, int y) { return 10 + 40 * y; }});
  }
  // Unspecified extra samples must be treated like unassociated alpha.
  for (uint16_t kind : {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}) {
    Fixture fx;  // RGB and low straight alpha
    fx.spp = 4, fx.tags = extra(kind);
    fx.row = [](int, int y, uint8_t* r) {
      // Alpha is only 1 + 3x (1 at x = 0), so any division by alpha would visibly change the
      // colours.
      for (int x = 0; x < 9; ++x) r[4 * x] = 200, r[4 * x + 1] = uint8_t(20 * x), r[4 * x + 2] = uint8_t(30 * y), r[4 * x + 3] = uint8_t(1 + 3 * x);
    };
    cases.push_back({kind == EXTRASAMPLE_UNASSALPHA ? "RGB, unassociated" : "RGB, unspecified", fx,
                     [](int x, int y) { return 200 << 16 | (20 * x) << 8 | 30 * y; }, [](int x, int) { return 1 + 3 * x; }});
  }
  {
    Fixture fx;  // tiled RGBA, straight
    // 20 x 18 with 16 x 16 tiles spreads the alpha over four tiles, three of them partial.
    fx.w = 20, fx.h = 18, fx.spp = 4;
    fx.tags = [](TIFF* t) {
      const uint16_t v[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, v);
      TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    };
    fx.row = [](int, int y, uint8_t* r) {
      for (int x = 0; x < 20; ++x) r[4 * x] = uint8_t(x * 12), r[4 * x + 1] = uint8_t(y * 14), r[4 * x + 2] = 9, r[4 * x + 3] = uint8_t(x + y);
    };
    cases.push_back({"RGB tiled", fx, [](int x, int y) { return (x * 12) << 16 | (y * 14) << 8 | 9; },
                     [](int x, int y) { return x + y; }});
  }
  {
    Fixture fx;  // 16-bit associated alpha in separate planes
    fx.bps = 16, fx.spp = 4;
    fx.tags = [](TIFF* t) {
      const uint16_t v[1] = {EXTRASAMPLE_ASSOCALPHA};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, v);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    };
    fx.row = [](int, int y, uint8_t* r) {
      auto* p = reinterpret_cast<uint16_t*>(r);
      // Constant alpha 50000 with associated samples; each plane is written separately by
      // MakeTiff.
      for (int x = 0; x < 9; ++x) p[4 * x] = uint16_t(x * 5000), p[4 * x + 1] = uint16_t(y * 300), p[4 * x + 2] = 0, p[4 * x + 3] = 50000;
    };
    cases.push_back({"RGB 16-bit planes, associated", fx,
                     [](int x, int y) {
                       // Samples are scaled to 8 bits before dividing. Alpha is round(50000 * 255
                       // / 65535) = 195. At x = 1, red 5000 scales to 19, and 19 over 195 gives
                       // 25.
                       const int a = Scale(50000, 16);
                       return Unpremultiplied(Scale(uint64_t(x) * 5000, 16), a) << 16 |
                              Unpremultiplied(Scale(uint64_t(y) * 300, 16), a) << 8;
                     },
                     [](int, int) { return Scale(50000, 16); }});
  }
  {
    Fixture fx;  // palette and alpha
    fx.spp = 2, fx.photometric = PHOTOMETRIC_PALETTE;
    // Both helpers add their tags to the same directory: the colour map, then the alpha
    // declaration.
    fx.tags = [&](TIFF* t) { palette16(t); extra(EXTRASAMPLE_UNASSALPHA)(t); };
    fx.row = [](int, int y, uint8_t* r) {
      // The first sample is the palette index and the second is alpha 25x.
      for (int x = 0; x < 9; ++x) r[2 * x] = uint8_t(x + y), r[2 * x + 1] = uint8_t(25 * x);
    };
    cases.push_back({"palette 8-bit", fx, [](int x, int y) { return (x + y) * 17 << 16 | 0x40 << 8 | (255 - x - y); },
                     [](int x, int) { return 25 * x; }});
    // The same palette with 4-bit index and alpha samples. Alpha x scales to 17x, so x = 8 gives
    // 136.
    fx.bps = 4;
    fx.row = [](int, int y, uint8_t* r) {
      // Index and alpha nibbles alternate in PutBits' sample numbering: 2x for the index and 2x +
      // 1 for alpha.
      for (int x = 0; x < 9; ++x) PutBits(r, size_t(2 * x), 4, uint32_t(x + y) & 15), PutBits(r, size_t(2 * x + 1), 4, uint32_t(x));
    };
    cases.push_back({"palette 4-bit", fx, [](int x, int y) { const int i = (x + y) & 15; return i * 17 << 16 | 0x40 << 8 | (255 - i); },
                     [](int x, int) { return 17 * x; }});
  }
  {
    Fixture fx;  // 4-bit grey and alpha
    fx.bps = 4, fx.spp = 2, fx.photometric = PHOTOMETRIC_MINISBLACK, fx.tags = extra(EXTRASAMPLE_UNASSALPHA);
    fx.row = [](int, int y, uint8_t* r) {
      // Grey x and alpha 15 - y, each 4 bits, scale by 17. Row 0 has alpha 255.
      for (int x = 0; x < 9; ++x) PutBits(r, size_t(2 * x), 4, uint32_t(x)), PutBits(r, size_t(2 * x + 1), 4, uint32_t(15 - y));
    };
    cases.push_back({"grey 4-bit", fx, [&](int x, int) { return grey(17 * x); }, [](int, int y) { return 17 * (15 - y); }});
  }
  {
    Fixture fx;  // float colours of 0..1000 with float alpha of 0..1: alpha keeps the 0..1 rule
    // Colours span 0..1000 and alpha spans 0..0.875. Only colour channels set the colour range, so
    // alpha is scaled as if in 0..1.
    fx.bps = 32, fx.spp = 4, fx.tags = [&](TIFF* t) {
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
      extra(EXTRASAMPLE_UNASSALPHA)(t);
    };
    fx.row = [](int, int y, uint8_t* r) {
      for (int x = 0; x < 9; ++x) {
        // Red 125x and blue 1000 or 500 map through 0..1000, so x = 4 gives red 127.5, which
        // rounds to even 128. Alpha y/8 gives y * 31.875, which is 64 at y = 2.
        const float px[4] = {125.0f * float(x), 0.0f, x == 0 ? 1000.0f : 500.0f, float(y) / 8};
        std::memcpy(r + 16 * x, px, 16);
      }
    };
    cases.push_back({"float RGB and alpha", fx,
                     [](int x, int) { return int(std::nearbyint(x * 31.875)) << 16 | (x == 0 ? 255 : 128); },
                     [](int, int y) { return int(std::nearbyint(y * 31.875)); }});
  }
  // Each case rewrites fixture.tif and then compares the whole image pixel by pixel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = MakeTiff(dir, c.fx);
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadTiff, bytes, &img, p, err)) << err.toStdString();
    ASSERT_EQ(img.Format(), PixelFormat::Rgb24);
    ASSERT_TRUE(img.HasAlpha());
    EXPECT_EQ(p.BitsPerSample, c.fx.bps);
    EXPECT_EQ(p.SamplesPerPixel, c.fx.spp);
    for (int y = 0; y < int(c.fx.h); ++y)
      for (int x = 0; x < int(c.fx.w); ++x) {
        ASSERT_EQ(img.AlphaAt(x, y), c.alpha(x, y)) << x << "," << y;
        ASSERT_EQ(Rgb(img, x, y), uint32_t(c.colour(x, y))) << x << "," << y;
      }
  }
}

// Integer samples of other depths become 8 bits as round(v * 255 / (2^bits - 1));
// floating-point samples as round(v * 255) when the image lies within 0..1, otherwise its
// min..max range becomes 0..255; ties to even, NaN as 0.
TEST(TiffRead, DeepAndFloatSamples) {
  // Each case lists the colour expected at every pixel. A null colour means the decode must fail
  // with "not supported".
  QTemporaryDir dir;
  struct Case {
    const char* name;
    Fixture fx;
    std::function<int(int x, int y)> colour;  // 0xRRGGBB, or null when the file is refused
  };
  auto grey = [](int v) { return v << 16 | v << 8 | v; };
  // A multiplicative hash; its top `bits` bits give values spread over the full range of each
  // depth. With bits = 32 the shift is 0 and all 32 bits are used.
  auto value = [](int x, int y, int bits) { return uint32_t((uint64_t(x) * 977 + uint64_t(y) * 131 + 1) * 2654435761u) >> (32 - bits); };
  std::vector<Case> cases;
  // These depths are not byte-aligned: 9 samples of 10 bits take 90 bits, stored in 12 bytes.
  for (int bits : {10, 12, 14}) {
    Fixture fx;
    fx.bps = uint16_t(bits), fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISBLACK;
    fx.row = [=](int, int y, uint8_t* r) {
      for (int x = 0; x < 9; ++x) PutBits(r, size_t(x), bits, value(x, y, bits));
    };
    cases.push_back({bits == 10 ? "grey 10-bit" : bits == 12 ? "grey 12-bit" : "grey 14-bit", fx,
                     [=](int x, int y) { return grey(Scale(value(x, y, bits), bits)); }});
  }
  {
    Fixture fx;  // white-is-zero, bits in reverse fill order, LZW
    fx.bps = 12, fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISWHITE, fx.compression = COMPRESSION_LZW;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB); };
    fx.row = [=](int, int y, uint8_t* r) {
      for (int x = 0; x < 9; ++x) PutBits(r, size_t(x), 12, value(x, y, 12));
    };
    // With white-is-zero the scaled value is inverted to 255 - v.
    cases.push_back({"grey 12-bit white-is-zero, fill order 2", fx, [=](int x, int y) { return grey(255 - Scale(value(x, y, 12), 12)); }});
  }
  {
    Fixture fx;  // tiles of 12-bit RGB
    // A tile row is 16 * 3 * 12 bits = 72 bytes, which is whole bytes as MakeTiff's tile path
    // needs. An image row is 90 bytes, so the second tile column copies 18 bytes, 4 pixels.
    fx.w = 20, fx.h = 18, fx.bps = 12;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_TILEWIDTH, 16); TIFFSetField(t, TIFFTAG_TILELENGTH, 16); };
    fx.row = [=](int, int y, uint8_t* r) {
      for (int x = 0; x < 20; ++x)
        for (int c = 0; c < 3; ++c) PutBits(r, size_t(3 * x + c), 12, value(x + c, y, 12));
    };
    cases.push_back({"RGB 12-bit tiled", fx, [=](int x, int y) {
                       return Scale(value(x, y, 12), 12) << 16 | Scale(value(x + 1, y, 12), 12) << 8 | Scale(value(x + 2, y, 12), 12);
                     }});
  }
  {
    Fixture fx;  // 24-bit grey in big-endian byte order
    fx.bps = 24, fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISBLACK, fx.mode = "wb";
    fx.row = [=](int, int y, uint8_t* r) {
      for (int x = 0; x < 9; ++x) {
        const uint32_t v = value(x, y, 24);  // libtiff takes native-order samples
        // Copies the three low-order bytes of the host-order value as one 24-bit sample.
        std::memcpy(r + 3 * x, &v, 3);
      }
    };
    cases.push_back({"grey 24-bit big-endian", fx, [=](int x, int y) { return grey(Scale(value(x, y, 24), 24)); }});
  }
  {
    Fixture fx;  // 32-bit RGB, LZW with horizontal differencing
    fx.bps = 32, fx.compression = COMPRESSION_LZW;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL); };
    fx.row = [=](int, int y, uint8_t* r) {
      auto* p = reinterpret_cast<uint32_t*>(r);
      // Red 0xFFFFFFFF at x = 0 must scale to exactly 255. Green 0x80000000 gives 127.50000003, so
      // 128. Blue 1 gives 0.
      for (int x = 0; x < 9; ++x) p[3 * x] = x == 0 ? 0xFFFFFFFFu : value(x, y, 32), p[3 * x + 1] = 0x80000000u, p[3 * x + 2] = 1;
    };
    cases.push_back({"RGB 32-bit", fx, [=](int x, int y) { return (x == 0 ? 255 : Scale(value(x, y, 32), 32)) << 16 | 128 << 8; }});
  }
  // Floating-point grey, one value per column. Within 0..1 (infinities aside) values scale
  // by 255; otherwise the image's finite min..max fills 0..255, here 0..510, with 510 only in
  // the last row so that the range must come from the whole image. 257 and 1 land on the
  // ties 128.5 and 0.5, which go to even.
  const double unit[9] = {0.0, 1.0, 0.5, 0.25, 0.75, std::nan(""), INFINITY, -INFINITY, 0.999};
  const int unit8[9] = {0, 255, 128, 64, 191, 0, 255, 0, 255};
  // Here 0..510 is scaled to 0..255, halving each value. 257 gives 128.5, which goes to 128; 1
  // gives 0.5, which goes to 0; 255 gives 128; 3 gives 2.
  const double wide[9] = {0.0, 510.0, 257.0, 1.0, 255.0, 3.0, std::nan(""), INFINITY, -INFINITY};
  const int wide8[9] = {0, 255, 128, 0, 128, 2, 0, 255, 0};
  // Column 1 is 0 in rows 0 to 5 and 510 only in row 6, the last row of the 7-row image.
  auto wideAt = [=](int x, int y) { return x == 1 && y < 6 ? 0.0 : wide[x]; };
  auto wide8At = [=](int x, int y) { return x == 1 && y < 6 ? 0 : wide8[x]; };
  // Builds a one-sample float grey fixture of 32 or 64 bits. A predictor is used together with
  // LZW; without one the file is uncompressed.
  auto floatGrey = [](int bits, const char* mode, uint16_t predictor, std::function<double(int x, int y)> v) {
    Fixture fx;
    fx.bps = uint16_t(bits), fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISBLACK, fx.mode = mode;
    fx.compression = predictor != PREDICTOR_NONE ? COMPRESSION_LZW : COMPRESSION_NONE;
    fx.tags = [=](TIFF* t) {
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
      if (predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
    };
    fx.row = [=](int, int y, uint8_t* r) {
      for (int x = 0; x < 9; ++x) {
        const double d = v(x, y);
        const float f = float(d);
        // 64-bit files store the double itself, and 32-bit files store it rounded to float.
        if (bits == 64) std::memcpy(r + 8 * x, &d, 8);
        else std::memcpy(r + 4 * x, &f, 4);
      }
    };
    return fx;
  };
  cases.push_back({"float 32-bit within 0..1, floating-point predictor",
                   floatGrey(32, "w", PREDICTOR_FLOATINGPOINT, [=](int x, int) { return unit[x]; }),
                   [=](int x, int) { return grey(unit8[x]); }});
  cases.push_back({"float 32-bit 0..510, floating-point predictor", floatGrey(32, "w", PREDICTOR_FLOATINGPOINT, wideAt),
                   [=](int x, int y) { return grey(wide8At(x, y)); }});
  cases.push_back({"float 64-bit within 0..1, big-endian, horizontal predictor",
                   floatGrey(64, "wb", PREDICTOR_HORIZONTAL, [=](int x, int) { return unit[x]; }),
                   [=](int x, int) { return grey(unit8[x]); }});
  cases.push_back({"float 64-bit 0..510, big-endian, horizontal predictor", floatGrey(64, "wb", PREDICTOR_HORIZONTAL, wideAt),
                   [=](int x, int y) { return grey(wide8At(x, y)); }});
  // One finite value outside 0..1 spans no range: clamped as in the 0..1 rule.
  cases.push_back({"float 32-bit constant above 1", floatGrey(32, "w", PREDICTOR_NONE, [=](int x, int) { return x == 5 ? unit[5] : 7.5; }),
                   [=](int x, int) { return grey(x == 5 ? 0 : 255); }});
  // All -2.0 except +infinity at x = 6: -2 is clamped to 0 and the infinity gives 255.
  cases.push_back({"float 64-bit constant below 0", floatGrey(64, "w", PREDICTOR_NONE, [=](int x, int) { return x == 6 ? unit[6] : -2.0; }),
                   [=](int x, int) { return grey(x == 6 ? 255 : 0); }});
  {
    Fixture fx;  // 16-bit float: the values of `unit`, then those of `wide`
    fx.bps = 16, fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISBLACK;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP); };
    // The row ignores y, so every row repeats the same 9 values.
    fx.row = [](int, int, uint8_t* r) {
      const uint16_t halves[9] = {0x0000, 0x3C00, 0x3800, 0x3400, 0x3A00, 0x7E00, 0x7C00, 0xFC00, 0x3BFE};
      std::memcpy(r, halves, sizeof halves);
    };
    cases.push_back({"float 16-bit within 0..1", fx, [=](int x, int) { return grey(unit8[x]); }});
    fx.row = [](int, int, uint8_t* r) {
      const uint16_t halves[9] = {0x0000, 0x5FF8, 0x5C04, 0x3C00, 0x5BF8, 0x4200, 0x7E00, 0x7C00, 0xFC00};
      std::memcpy(r, halves, sizeof halves);
    };
    cases.push_back({"float 16-bit 0..510", fx, [=](int x, int) { return grey(wide8[x]); }});
  }
  {
    // Red alone stays within 0..1, but blue reaches 2, so the range over all channels is 0..2.
    // Green 0.5 gives 63.75, so 64. Blue 1 gives 127.5, so 128, and 2 gives 255.
    Fixture fx;  // float RGB: one range over all channels, 0..2 (red alone stays within 0..1)
    fx.bps = 32, fx.spp = 3;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP); };
    fx.row = [](int, int, uint8_t* r) {
      for (int x = 0; x < 9; ++x) {
        const float px[3] = {float(x) / 8, 0.5f, x == 8 ? 2.0f : 1.0f};
        std::memcpy(r + 12 * x, px, 12);
      }
    };
    cases.push_back({"float RGB 32-bit 0..2", fx, [](int x, int) {
                       const int red = int(std::nearbyint(x * 15.9375));  // x / 8 * 255 / 2
                       return red << 16 | 64 << 8 | (x == 8 ? 255 : 128);
                     }});
  }
  {
    Fixture fx;  // 16-bit CMYK
    fx.bps = 16, fx.spp = 4, fx.photometric = PHOTOMETRIC_SEPARATED;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK); };
    fx.row = [](int, int y, uint8_t* r) {
      auto* p = reinterpret_cast<uint16_t*>(r);
      for (int x = 0; x < 9; ++x) p[4 * x] = uint16_t(x * 8000), p[4 * x + 1] = 0xFFFF, p[4 * x + 2] = 0, p[4 * x + 3] = uint16_t(y * 9000);
    };
    cases.push_back({"CMYK 16-bit", fx, [](int x, int y) {
                       // Each channel is scaled to 8 bits, then colour = (255 - ink) * (255 -
                       // black) / 255, truncated. At (1, 1), black 9000 scales to 35, so k = 220.
                       // Cyan 8000 scales to 31, so red = 220 * 224 / 255 = 193. Full magenta
                       // leaves green 0, and no yellow leaves blue = k.
                       const int k = 255 - Scale(uint64_t(y) * 9000, 16);
                       return (k * (255 - Scale(uint64_t(x) * 8000, 16)) / 255) << 16 | k;
                     }});
  }
  {
    Fixture fx;
    fx.bps = 32, fx.spp = 1, fx.photometric = PHOTOMETRIC_MINISBLACK;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT); };
    // The pixels do not matter, since both files must be refused.
    fx.row = [](int, int, uint8_t*) {};
    cases.push_back({"signed 32-bit: refused", fx, nullptr});
    fx.bps = 24;
    fx.tags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP); };
    cases.push_back({"float 24-bit: refused", fx, nullptr});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = MakeTiff(dir, c.fx);
    ImageBuffer img;
    ImageParams p;
    QString err;
    // Refused cases must fail with an error that contains "not supported".
    if (!c.colour) {
      EXPECT_FALSE(Decode(codecs::ReadTiff, bytes, &img, p, err));
      EXPECT_TRUE(err.contains("not supported")) << err.toStdString();
      continue;
    }
    ASSERT_TRUE(Decode(codecs::ReadTiff, bytes, &img, p, err)) << err.toStdString();
    ASSERT_EQ(img.Format(), PixelFormat::Rgb24);
    // None of these cases has alpha, so the result must not report one.
    EXPECT_FALSE(img.HasAlpha());
    EXPECT_EQ(p.BitsPerSample, c.fx.bps);
    EXPECT_EQ(p.SamplesPerPixel, c.fx.spp);
    for (int y = 0; y < int(c.fx.h); ++y)
      for (int x = 0; x < int(c.fx.w); ++x) ASSERT_EQ(Rgb(img, x, y), uint32_t(c.colour(x, y))) << x << "," << y;
  }
}

// Truncated files, an oversized header, and damaged variants of three layouts must all be refused
// without the decoder crashing.
TEST(TiffRead, MalformedInputFailsCleanly) {
  QTemporaryDir dir;
  Fixture fx;
  fx.w = 40, fx.h = 30;
  fx.compression = COMPRESSION_LZW;
  fx.row = [](int, int y, uint8_t* r) {
    for (int x = 0; x < 120; ++x) r[x] = uint8_t(x * 7 + y * 13);
  };
  const auto good = MakeTiff(dir, fx);
  // Cuts inside the header, just past it, inside the data, at half the file, and 10 bytes before
  // the end.
  for (size_t len : {size_t(3), size_t(8), size_t(100), good.size() / 2, good.size() - 10}) {
    SCOPED_TRACE(len);
    ExpectRefused(codecs::ReadTiff, Bytes(good.begin(), good.begin() + ptrdiff_t(len)));
  }
  {
    Fixture big;  // a header claiming 100000 x 100000 pixels
    // Only one 100000-pixel row is actually written; the height is raised afterwards.
    big.w = 100000, big.h = 1;
    big.row = [](int, int, uint8_t*) {};
    auto bytes = MakeTiff(dir, big);
    // Patch the recorded length from 1 to 100000 (little-endian SHORT or LONG entry).
    bool le = true;
    uint32_t first = 0;
    // Finds the first directory so that its entries can be edited directly in the bytes.
    ASSERT_TRUE(codecs::tiffifd::ParseHeader(bytes.data(), bytes.size(), le, first));
    const uint16_t n = uint16_t(bytes[first] | (bytes[first + 1] << 8));
    for (uint16_t i = 0; i < n; ++i) {
      // Entries are 12 bytes each and follow the 2-byte count.
      uint8_t* e = bytes.data() + first + 2 + 12 * i;
      if ((e[0] | (e[1] << 8)) == TIFFTAG_IMAGELENGTH) e[8] = 0xA0, e[9] = 0x86, e[10] = 0x01, e[11] = 0;
    }
    const QString err = ExpectRefused(codecs::ReadTiff, bytes);
    // With 100000 x 100000 pixels declared, the error must name the size.
    EXPECT_TRUE(err.contains("too large")) << err.toStdString();
  }
  // Damaged copies of layouts read through libtiff's RGBA conversion, read from the
  // samples in tiles (12-bit RGB with alpha), and in separate planes (float).
  Fixture tiles;
  // 16 pixels of four 12-bit samples make 96 bytes per tile row, a whole number of bytes.
  tiles.w = 40, tiles.h = 35, tiles.bps = 12, tiles.spp = 4, tiles.compression = COMPRESSION_LZW;
  tiles.tags = [](TIFF* t) {
    const uint16_t v[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, v);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
  };
  tiles.row = [](int, int y, uint8_t* r) {
    // 160 samples of 12 bits fill 240 bytes per row.
    for (int i = 0; i < 40 * 4; ++i) PutBits(r, size_t(i), 12, uint32_t(i * 37 + y * 91) & 0xFFF);
  };
  Fixture planes;
  // Float RGB in separate planes, with deflate and the floating-point predictor.
  planes.w = 30, planes.h = 20, planes.bps = 32, planes.compression = COMPRESSION_ADOBE_DEFLATE;
  planes.tags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
  };
  planes.row = [](int, int y, uint8_t* r) {
    for (int i = 0; i < 30 * 3; ++i) {
      const float f = float(i + y) / 100.0f;
      std::memcpy(r + 4 * i, &f, 4);
    }
  };
  // Each base must decode before HostileSweep is given it with a count of 300.
  for (const auto& base : {good, MakeTiff(dir, tiles), MakeTiff(dir, planes)}) {
    ImageBuffer img;
    ImageParams p;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadTiff, base, &img, p, err)) << err.toStdString();
    HostileSweep(codecs::ReadTiff, base, 300);
  }
}

// Checks, layout by layout, whether rows are passed to a sink as they are decoded (`streamed`).
// Resolution and description must still be reported either way.
TEST(TiffRead, RowsGoToASinkOnlyForPlainStrips) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    uint16_t bps, spp, photometric, compression;
    std::function<void(TIFF*)> tags;
    bool streamed;
  };
  auto extraAlpha = [](TIFF* t) {
    const uint16_t v[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, v);
  };
  auto palette = [](TIFF* t) {
    static uint16_t r[256], g[256], b[256];
    for (int i = 0; i < 256; ++i) r[i] = uint16_t(i * 257), g[i] = uint16_t((255 - i) * 257), b[i] = uint16_t((i * 7 & 255) * 257);
    TIFFSetField(t, TIFFTAG_COLORMAP, r, g, b);
  };
  const Case cases[] = {
      {"RGB 8-bit LZW", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW,
       [](TIFF* t) { TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL); }, true},
      // The reader keeps the stored row order whatever the orientation says.
      {"RGB 8-bit turned", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE,
       [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); }, true},
      {"RGB 16-bit", 16, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, nullptr, true},
      {"grey 8-bit", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, nullptr, true},
      {"grey 8-bit white-is-zero", 8, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_ADOBE_DEFLATE, nullptr, true},
      {"grey 16-bit", 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, nullptr, true},
      {"palette 8-bit", 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, palette, true},
      {"RGBA 8-bit", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, extraAlpha, false},
      {"grey and alpha 8-bit", 8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, extraAlpha, false},
      {"RGB 8-bit tiled", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE,
       [](TIFF* t) { TIFFSetField(t, TIFFTAG_TILEWIDTH, 16); TIFFSetField(t, TIFFTAG_TILELENGTH, 16); }, false},
      {"RGB 8-bit planar", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE,
       [](TIFF* t) { TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE); }, false},
      {"bilevel", 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, nullptr, false},
      {"grey 12-bit", 12, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.w = 37, fx.h = 41;  // more rows than one group, the last group partial
    fx.bps = c.bps, fx.spp = c.spp, fx.photometric = c.photometric, fx.compression = c.compression;
    // Adds resolution and a description to every case, then the case's own tags, which may set
    // tiles, planes or a palette.
    fx.tags = [&](TIFF* t) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 150.0);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0);
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "strips");
      if (c.tags) c.tags(t);
    };
    fx.row = [&](int, int y, uint8_t* r) {
      // The hash is shifted down to `bps` bits, so every depth from 1 to 16 gets values across its
      // full range.
      for (int i = 0; i < 37 * c.spp; ++i) PutBits(r, size_t(i), c.bps, uint32_t(i * 37 + y * 101 + (i * y) % 13) * 2654435761u >> (32 - c.bps));
    };
    // Each case writes its own file named after the case.
    const QString path = dir.filePath(QString::fromLatin1(c.name) + ".tif");
    ASSERT_TRUE(WriteFile(path, MakeTiff(dir, fx)));

    const ImageParams streamedParams = ExpectSinkLoadMatches(path, c.streamed);
    EXPECT_EQ(streamedParams.DpiX, 150);
    EXPECT_EQ(streamedParams.TiffImageDescription, "strips");
  }
}

TEST(TiffRead, SinkFailuresKeepTheReadersMessages) {
  QTemporaryDir dir;
  Fixture rgb, grey;
  rgb.w = grey.w = 40, rgb.h = grey.h = 30;
  rgb.compression = grey.compression = COMPRESSION_LZW;
  grey.spp = 1, grey.photometric = PHOTOMETRIC_MINISBLACK;
  rgb.row = [](int, int y, uint8_t* r) {
    for (int x = 0; x < 120; ++x) r[x] = uint8_t(x * 7 + y * 13);
  };
  grey.row = [](int, int y, uint8_t* r) {
    for (int x = 0; x < 40; ++x) r[x] = uint8_t(x * 7 + y * 13);
  };
  // 40 x 30 images in 3-row strips have 10 strips each.
  const Bytes rgbFile = MakeTiff(dir, rgb), greyFile = MakeTiff(dir, grey);
  // The directory is written last; a file cut short is one whose later strips lie beyond
  // its end.
  auto cut = [](Bytes b) {
    bool le = true;
    uint32_t first = 0;
    EXPECT_TRUE(codecs::tiffifd::ParseHeader(b.data(), b.size(), le, first));
    const uint16_t n = uint16_t(Get16(b, first));
    for (uint16_t i = 0; i < n; ++i) {
      const size_t e = first + 2 + 12 * size_t(i);
      if (Get16(b, e) != TIFFTAG_STRIPOFFSETS) continue;
      // Requires LONG offsets. With more than one offset the entry holds a file position, and the
      // offsets are stored there.
      EXPECT_EQ(Get16(b, e + 2), 4u);  // LONG offsets, stored apart
      const uint32_t count = Get32(b, e + 4), at = Get32(b, e + 8);
      for (uint32_t k = count / 2; k < count; ++k) {
        // The new offset as four little-endian bytes.
        const Bytes beyond = Le(uint32_t(b.size()) + 4096, 4);
        std::copy(beyond.begin(), beyond.end(), b.begin() + ptrdiff_t(at + 4 * k));
      }
    }
    return b;
  };
  const Bytes rgbCut = cut(rgbFile), greyCut = cut(greyFile);
  // The first two cases read damaged data. The last two refuse at the sink's start and must report
  // "Not enough memory".
  const SinkFailureCase cases[] = {
      {"truncated RGB scanlines", rgbCut, false, nullptr},
      {"truncated grey through the conversion", greyCut, false, nullptr},
      {"RGB, sink short of memory", rgbFile, true, "Not enough memory"},
      {"grey, sink short of memory", greyFile, true, "Not enough memory"},
  };
  for (const SinkFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSinkLoadFails(codecs::ReadTiff, c.file, c.refuseBegin, c.error);
  }
}

namespace {

// RGB test image: the first byte rises with x, the second with y, and the third is (x * y) & 0xFF.
ImageBuffer Photo(int w, int h) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 3 * x;
      p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x * y) & 0xFF);
    }
  return img;
}

ImageBuffer Bilevel(int w, int h) {
  ImageBuffer bw;
  bw.Allocate(w, h, PixelFormat::Bw1);
  // Starts with every bit set, then clears pixels where x * y is a multiple of 7, including all of
  // row 0 and column 0.
  bw.FillBuffer(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x * y) % 7 == 0) bw.SetBwPixel(x, y, false);
  return bw;
}

// Result of one write and read-back: the file path, the decoded image and its params, and the
// output of tiffinfo and tiffdump.
struct Written {
  QString path;
  ImageBuffer image;
  ImageParams params;
  std::string info, dump;
};

// Writes `src` with WriteTiff to name.tif, decodes the file again, and captures the tools' output.
// Failures are recorded with EXPECT, so the result is returned even after one.
Written WriteAndRead(const QTemporaryDir& dir, const std::string& name, const ImageBuffer& src, ImageParams p) {
  Written r;
  r.path = dir.filePath(QString::fromStdString(name) + ".tif");
  QString err;
  EXPECT_TRUE(codecs::WriteTiff(r.path, src, p, err)) << err.toStdString();
  EXPECT_TRUE(Decode(codecs::ReadTiff, ReadBytes(r.path), &r.image, r.params, err)) << err.toStdString();
  r.info = ToolText(QStringLiteral("tiffinfo"), {r.path});
  r.dump = ToolText(QStringLiteral("tiffdump"), {r.path});
  // tiffinfo reading the file with no error is an independent check of what the writer produced.
  EXPECT_FALSE(Has(r.info, "Error")) << r.info;
  return r;
}

}  // namespace

TEST(TiffWrite, CompressionSettingsAndFallbacks) {
  QTemporaryDir dir;
  ImageBuffer photo = Photo(50, 40);
  for (int y = 0; y < 40; ++y)  // smooth red ramp, so that JPEG stays close
    for (int x = 0; x < 50; ++x) photo.Row(y)[3 * x + 2] = uint8_t((x + y) * 2);
  const ImageBuffer bw = Bilevel(50, 40);
  struct Case {
    const ImageBuffer* src;
    int bits, samples, setting;
    // Value the compression tag must hold, as printed by tiffdump: 1 none, 5 LZW, 7 JPEG, 32773
    // PackBits, 32946 deflate, 2, 3 and 4 for the CCITT codecs.
    int tag;               // compression tag in the file
    const char* photometric;  // as tiffinfo names it
  };
  const Case cases[] = {
      {&photo, 8, 3, 0, 1, "RGB color"},
      {&photo, 8, 3, 5, 5, "RGB color"},
      {&photo, 8, 3, 6, 7, "YCbCr"},
      {&photo, 8, 3, 7, 7, "YCbCr"},
      {&photo, 8, 3, 8, 32773, "RGB color"},
      {&photo, 8, 3, 9, 32946, "RGB color"},
      {&photo, 8, 3, 4, 1, "RGB color"},        // Group 4 on colour: uncompressed
      {&bw, 1, 1, 4, 4, "min-is-white"},
      {&bw, 1, 1, 1, 2, "min-is-white"},
      {&bw, 1, 1, 2, 3, "min-is-white"},
      {&bw, 1, 1, 3, 3, "min-is-white"},
      {&bw, 1, 1, 5, 5, "min-is-black"},
      {&photo, 8, 1, 6, 1, "palette color"},    // paletted: JPEG falls back
      {&photo, 8, 1, 5, 5, "palette color"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    ImageParams p;
    p.BitsPerSample = c.bits, p.SamplesPerPixel = c.samples, p.TiffCompression = c.setting;
    Written r = WriteAndRead(dir, "c" + std::to_string(i++), *c.src, p);
    EXPECT_TRUE(Has(r.dump, "Compression (259) SHORT (3) 1<" + std::to_string(c.tag) + ">")) << r.dump;
    EXPECT_TRUE(Has(r.info, c.photometric)) << r.info;
    // The reader reports 0 for an uncompressed file and 7 for a file written with setting 6; other
    // settings come back unchanged.
    EXPECT_EQ(r.params.TiffCompression, c.tag == 1 ? 0 : c.setting == 6 ? 7 : c.setting);
    // 8-bit LZW, including the palette case, must carry the horizontal predictor.
    if (c.setting == 5 && c.bits == 8) {
      EXPECT_TRUE(Has(r.dump, "Predictor (317) SHORT (3) 1<2>")) << r.dump;
    }
    if (c.tag == 3) {
      // Group 3 files must be 2-D encoding (option bit 1) for setting 3 and 1-D for setting 2.
      EXPECT_TRUE(Has(r.dump, c.setting == 3 ? "Group3Options (292) LONG (4) 1<1>" : "Group3Options (292) LONG (4) 1<0>")) << r.dump;
    }
    // Bilevel output must read back bit for bit.
    if (c.src == &bw && c.bits == 1) {
      ASSERT_EQ(r.image.Format(), PixelFormat::Bw1);
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x) ASSERT_EQ(r.image.BwPixel(x, y), bw.BwPixel(x, y)) << x << "," << y;
    } else if (c.samples == 3) {
      // Lossless codecs give the pixels back exactly, JPEG close to them on average.
      long diff = 0, count = 0;
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x)
          for (int shift : {0, 8, 16}) {
            diff += std::abs(int((Rgb(r.image, x, y) >> shift) & 0xFF) - int((Rgb(photo, x, y) >> shift) & 0xFF));
            ++count;
          }
      // The mean absolute channel difference must be 0 for lossless codecs and at most 4 for JPEG.
      // Palette cases are skipped by the samples == 3 test.
      EXPECT_LE(double(diff) / double(count), c.tag == 7 ? 4.0 : 0.0);
    }
  }
}

TEST(TiffWrite, PaletteGrayAndAlphaLayouts) {
  QTemporaryDir dir;
  // `sixteen` uses 16 colours, few enough for a 4-bit palette.
  ImageBuffer sixteen = Photo(30, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      uint8_t* q = sixteen.Row(y) + 3 * x;
      const int k = (x + y) % 16;
      q[0] = uint8_t(k * 16), q[1] = 0, q[2] = uint8_t(255 - k * 16);
    }
  ImageBuffer gray = Photo(30, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      uint8_t* q = gray.Row(y) + 3 * x;
      q[0] = q[1] = q[2] = uint8_t(x * 8);
    }
  ImageBuffer two = sixteen;  // two colours from a one-bit paletted source of another format
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      uint8_t* q = two.Row(y) + 3 * x;
      const bool red = (x + y) % 3 == 0;
      q[0] = red ? 0 : 200, q[1] = red ? 0 : 50, q[2] = red ? 255 : 0;
    }
  ImageBuffer corners = sixteen;
  // Gives two pixels alpha, 0 and 128, so the writer must store an alpha sample.
  corners.SetAlpha(0, 0, 0);
  corners.SetAlpha(1, 0, 128);

  struct Case {
    const char* name;
    const ImageBuffer* src;
    int bits, samples, setting;
    int expectBits, expectSamples;
    size_t palette;
    bool alpha;
    int tag;
  };
  // With alpha, a request for grey is written with four samples and no compression. RGB with alpha
  // keeps LZW. A 16-colour image written at 8 bits still gets a 256-entry map.
  const Case cases[] = {
      {"palette 4-bit", &sixteen, 4, 1, 8, 4, 1, 16, false, 32773},
      {"palette 8-bit", &sixteen, 8, 1, 0, 8, 1, 256, false, 1},
      {"one bit, two colours", &two, 1, 1, 5, 1, 1, 2, false, 5},
      {"grey", &gray, 8, 1, 5, 8, 1, 0, false, 5},
      {"grey 16-bit", &gray, 16, 1, 0, 16, 1, 0, false, 1},
      {"grey source with alpha", &corners, 8, 1, 5, 8, 4, 0, true, 1},  // compression falls back
      {"rgb with alpha", &corners, 8, 3, 5, 8, 4, 0, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParams p;
    p.BitsPerSample = c.bits, p.SamplesPerPixel = c.samples, p.TiffCompression = c.setting;
    Written r = WriteAndRead(dir, c.name, *c.src, p);
    EXPECT_EQ(r.params.BitsPerSample, c.expectBits);
    EXPECT_EQ(r.params.SamplesPerPixel, c.expectSamples);
    EXPECT_EQ(r.params.ColorMap.size(), c.palette);
    EXPECT_TRUE(Has(r.dump, "Compression (259) SHORT (3) 1<" + std::to_string(c.tag) + ">")) << r.dump;
    EXPECT_EQ(r.image.HasAlpha(), c.alpha);
    if (c.alpha) {
      // The writer stores associated alpha, so the reader must divide it back out to get 0 and
      // 128.
      EXPECT_TRUE(Has(r.info, "Extra Samples: 1<assoc-alpha>")) << r.info;
      EXPECT_EQ(r.image.AlphaAt(0, 0), 0);
      EXPECT_EQ(r.image.AlphaAt(1, 0), 128);
    }
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 30; ++x)
        if (c.src->AlphaAt(x, y) == 255) {
          ASSERT_EQ(Rgb(r.image, x, y), Rgb(*c.src, x, y)) << x << "," << y;
        }
  }
}

// Grey below 8 bits is written in the field's own levels: v -> round(v * (2^bits - 1) / 255),
// so black and white stay black and white whatever the source's depth.
TEST(TiffWrite, GreyBelowEightBitsUsesTheFieldsLevels) {
  QTemporaryDir dir;
  struct Case {
    int sourceBits, fieldBits;
  };
  // Source depths and the field depths they are written at: 2 stays 2, 3 becomes 4, 4 stays 4, and
  // 5 to 7 become 8.
  const Case cases[] = {{2, 2}, {3, 4}, {4, 4}, {5, 8}, {6, 8}, {7, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sourceBits);
    // Every level of a source with `sourceBits` bits of grey, as another format decodes it.
    const int levels = 1 << c.sourceBits;
    ImageBuffer src;
    ASSERT_TRUE(src.Allocate(levels, 2, PixelFormat::Rgb24));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < levels; ++x) {
        // Level x of the source scaled to 8 bits, rounded. For 3 bits, x = 3 gives 768 / 7 = 109.
        const uint8_t v = uint8_t((x * 255 + (levels - 1) / 2) / (levels - 1));
        uint8_t* q = src.Row(y) + 3 * x;
        q[0] = q[1] = q[2] = v;
      }
    ImageParams p;
    p.BitsPerSample = c.sourceBits, p.SamplesPerPixel = 1;
    Written r = WriteAndRead(dir, "grey" + std::to_string(c.sourceBits), src, p);
    EXPECT_TRUE(Has(r.info, "Bits/Sample: " + std::to_string(c.fieldBits))) << r.info;
    EXPECT_TRUE(Has(r.info, "min-is-black")) << r.info;
    const int max = (1 << c.fieldBits) - 1;
    for (int x = 0; x < levels; ++x) {
      const int v = src.Row(0)[3 * x];
      // The writer's quantisation followed by the reader's rescaling. For a 4-bit field, v = 109
      // gives level (1635 + 127) / 255 = 6, which reads back as (1530 + 7) / 15 = 102.
      const int level = (v * max + 127) / 255;
      const int expect = (level * 255 + max / 2) / max;
      ASSERT_EQ(Rgb(r.image, x, 1), uint32_t(expect << 16 | expect << 8 | expect)) << x;
    }
    // Row 0 checks that the end levels come back as pure white and pure black.
    EXPECT_EQ(Rgb(r.image, levels - 1, 0), 0xFFFFFFu);
    EXPECT_EQ(Rgb(r.image, 0, 0), 0u);
  }
}

TEST(TiffWrite, TagsAndMetadataGroups) {
  QTemporaryDir dir;
  const ImageBuffer photo = Photo(16, 12);
  ImageParams p;
  p.DpiX = 72, p.DpiY = 150;
  p.TiffDocumentName = "ledger";
  p.TiffImageDescription = "quay at night";
  p.TiffPageName = "front";
  p.TiffPageNumber = 0, p.TiffPageCount = 1;
  p.Xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
  p.Iptc = QByteArray("\x1C\x02\x78\x00\x05hello", 10);
  p.IccProfile = QByteArray(128, '\x11');
  p.TiffPhotoshop = "8BIM";
  p.TiffImageSourceData = "source";
  {
    // An EXIF block with a make in the primary directory and an exposure time.
    namespace ifd = codecs::tiffifd;
    ifd::Ifd root, exif;
    // Entry fields are tag, type, count, data and sub-directory. ASCII (type 2) counts the six
    // bytes including the terminating NUL.
    ifd::Entry make{271, 2, 6, QByteArray("Pixel", 6), nullptr};
    // One RATIONAL (type 5), 8 bytes, placed in the EXIF sub-directory.
    ifd::Entry exposure{33434, 5, 1, QByteArray("\x01\0\0\0\x7d\0\0\0", 8), nullptr};
    exif.entries.push_back(exposure);
    // The EXIF pointer is a LONG with a zero placeholder value; the sub-directory it points to is
    // a copy of `exif`.
    ifd::Entry ptr{ifd::kTagExifIfd, 4, 1, QByteArray(4, '\0'), std::make_shared<ifd::Ifd>(exif)};
    root.entries = {make, ptr};
    p.Exif = ifd::MakeBlock(root);
  }
  Written full = WriteAndRead(dir, "full", photo, p);
  EXPECT_TRUE(Has(full.info, "Resolution: 72, 150 pixels/inch")) << full.info;
  EXPECT_TRUE(Has(full.info, "DocumentName: ledger")) << full.info;
  EXPECT_TRUE(Has(full.info, "PageName: front")) << full.info;
  EXPECT_TRUE(Has(full.info, "ImageDescription: quay at night")) << full.info;
  // Tag 34665 is the EXIF pointer; its presence shows the EXIF directory was written.
  EXPECT_TRUE(Has(full.dump, "34665")) << full.dump;
  const std::string exiv = ToolText(QStringLiteral("exiv2"), {QStringLiteral("-pa"), full.path});
  EXPECT_TRUE(Has(exiv, "Exif.Photo.ExposureTime")) << exiv;
  EXPECT_TRUE(Has(exiv, "1/125")) << exiv;
  EXPECT_TRUE(Has(exiv, "Exif.Image.Make")) << exiv;
  EXPECT_TRUE(Has(exiv, "Iptc.Application2.Caption")) << exiv;
  EXPECT_TRUE(Has(exiv, "Exif.Image.XMLPacket")) << exiv;
  EXPECT_EQ(full.params.Xmp, p.Xmp);
  // Only the start of the IPTC data read back is compared with what was set.
  EXPECT_TRUE(full.params.Iptc.startsWith(p.Iptc));
  EXPECT_EQ(full.params.IccProfile, p.IccProfile);
  EXPECT_EQ(full.params.TiffPhotoshop, p.TiffPhotoshop);
  EXPECT_EQ(full.params.TiffImageSourceData, p.TiffImageSourceData);
  EXPECT_EQ(full.params.TiffDocumentName, "ledger");
  ASSERT_FALSE(full.params.Exif.isEmpty());
  {
    codecs::tiffifd::Ifd back;
    // The EXIF block read back must parse again and still hold the make and, under the pointer,
    // the exposure.
    ASSERT_TRUE(codecs::tiffifd::ParseBlock(full.params.Exif, back));
    ASSERT_NE(back.Find(271), nullptr);
    const auto* e = back.Find(codecs::tiffifd::kTagExifIfd);
    ASSERT_TRUE(e && e->sub && e->sub->Find(33434));
  }

  ImageParams noExif = p;
  // Dropping EXIF alone must leave XMP and IPTC in the file.
  noExif.ClearExif();
  Written a = WriteAndRead(dir, "noexif", photo, noExif);
  EXPECT_FALSE(Has(a.dump, "34665")) << a.dump;
  EXPECT_TRUE(a.params.Exif.isEmpty());
  EXPECT_EQ(a.params.Xmp, p.Xmp);
  EXPECT_FALSE(a.params.Iptc.isEmpty());

  ImageParams noInfo = p;
  // ClearInfo removes the text tags and the XMP, IPTC, ICC and EXIF blocks, but keeps the
  // Photoshop and image-source data and the resolution.
  noInfo.ClearInfo();
  Written b = WriteAndRead(dir, "noinfo", photo, noInfo);
  EXPECT_FALSE(Has(b.info, "DocumentName")) << b.info;
  EXPECT_FALSE(Has(b.info, "ImageDescription")) << b.info;
  EXPECT_TRUE(b.params.Xmp.isEmpty());
  EXPECT_TRUE(b.params.Iptc.isEmpty());
  EXPECT_TRUE(b.params.IccProfile.isEmpty());
  EXPECT_TRUE(b.params.Exif.isEmpty());
  EXPECT_EQ(b.params.TiffPhotoshop, p.TiffPhotoshop);  // carried data stays
  EXPECT_EQ(b.params.TiffImageSourceData, p.TiffImageSourceData);
  EXPECT_EQ(b.params.DpiX, 72);
}

TEST(TiffWrite, UnwritablePathFails) {
  const ImageBuffer photo = Photo(4, 4);
  ImageParams p;
  QString err;
  // The directory does not exist, so the file cannot be created and the error must say so.
  EXPECT_FALSE(codecs::WriteTiff("/nonexistent-dir/x.tif", photo, p, err));
  EXPECT_TRUE(err.startsWith("Cannot create file")) << err.toStdString();
}

TEST(TiffRead, ConcurrentDecodesKeepTheirOwnErrors) {
  QTemporaryDir dir;
  Fixture fx;
  fx.w = 64, fx.h = 48;
  fx.compression = COMPRESSION_LZW;
  fx.row = [](int, int y, uint8_t* r) {
    for (int x = 0; x < 64 * 3; ++x) r[x] = uint8_t(x + y);
  };
  const auto good = MakeTiff(dir, fx);
  // The first half of the file, which must fail.
  const std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(good.size() / 2));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads each do 40 decodes, alternating good and cut input with (i + t) % 2, so successes
  // and failures run at the same time.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const bool bad = (i + t) % 2 == 1;
        ImageBuffer img;
        ImageParams p;
        QString err;
        const bool ok = codecs::ReadTiff(Input(bad ? cut : good), &img, p, err);
        // A decode counts as wrong if its result does not match its input, if it succeeds with
        // error text, if it fails without any, or if it gets pixel (1, 1) wrong. That pixel must
        // be (4, 5, 6), from bytes 3 to 5 of row 1 holding x + y.
        if (ok == bad || (ok && !err.isEmpty()) || (!ok && err.isEmpty()) || (ok && Rgb(img, 1, 1) != 0x040506u))
          ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
