#pragma once
// Helpers shared by the built-in codecs (BMP, PCX, DCX, ICO/CUR, Targa, PNM, WBMP):
// palette and layout decisions for the writers, and the DIB and PCX coders that the
// icon and multi-page PCX codecs reuse.
#include <QString>
#include <cstdint>
#include <vector>

#include "imagefiles/ImageParams.h"
#include "imagefiles/codecs/ByteReader.h"
#include "imaging/ImageBuffer.h"

namespace codecs {

// Integer luminance 0..255 (weights 77/150/29 of 256).
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return uint8_t((r * 77 + g * 150 + b * 29 + 128) >> 8);
}

// Pixels per metre <-> dots per inch, rounded to nearest.
inline int DpiFromPixelsPerMetre(int64_t ppm) {
  if (ppm <= 0) return 0;
  return int((ppm * 254 + 5000) / 10000);
}
inline uint32_t PixelsPerMetreFromDpi(int dpi) {
  if (dpi <= 0) return 0;
  return uint32_t((int64_t(dpi) * 10000 + 127) / 254);
}

// A DPI read from a file, or DefaultDpi when the file has none (below 2).
inline int DpiOrDefault(int dpi) { return dpi < 2 ? ImageParams::DefaultDpi : dpi; }

// Two-entry palette of pure black and white: true, with `inverted` telling whether
// entry 0 is white.
bool IsBlackWhitePalette(const PaletteEntry* pal, int count, bool& inverted);

// Reads pixel (x, y) of an Rgb24 or Bw1 buffer as B, G, R.
inline void PixelBgr(const ImageBuffer& img, int x, int y, uint8_t& b, uint8_t& g, uint8_t& r) {
  if (img.Format() == PixelFormat::Bw1) {
    b = g = r = img.BwPixel(x, y) ? 255 : 0;
  } else {
    const uint8_t* p = img.Row(y) + size_t(x) * 3;
    b = p[0];
    g = p[1];
    r = p[2];
  }
}

// An image reduced to palette indexes, one byte per pixel.
struct IndexedImage {
  int width = 0, height = 0;
  Palette palette;               // exactly 2^bits entries (unused ones black)
  std::vector<uint8_t> indexes;  // width x height
  const uint8_t* Row(int y) const { return indexes.data() + size_t(y) * size_t(width); }
};

// Builds a palette of 2^bits entries (bits 1 to 8) and the index of every pixel.
// bits 1: black (0) and white (1), an Rgb24 image thresholded on luminance.
// Otherwise ColorQuantizer; the source palette of an 8-bit paletted file is reused.
// With `reserveTransparent`, index 0 is kept black for pixels whose alpha is below 128
// (bits 2 to 8 only; at 1 bit transparent pixels map to black).
void MakeIndexed(const ImageBuffer& img, const ImageParams& params, int bits,
                 bool reserveTransparent, IndexedImage& out);

// Writer layouts chosen from BitsPerSample / SamplesPerPixel of the source.
enum class WriteLayout { Bilevel, Indexed4, Indexed8, Rgb24, Rgba32 };
// 1/1 bilevel; 2..4 bits, 1 sample: 16 colours; up to 16 bits, 1 sample: 256 colours;
// otherwise Rgba32 when the image has transparency, else Rgb24.
WriteLayout ChooseLayout(const ImageBuffer& img, const ImageParams& params);

// ---- DIB (BMP body) coder, also used for icon entries -------------------------------

// Decodes a device-independent bitmap that starts with its information header at
// `dib` (dibSize bytes available). `pixelOffset` is the offset of the pixel data from
// `dib` as a file header gives it, or -1 when it follows the palette directly.
// With `iconMask` the header height counts the XOR image and the AND mask together;
// the mask becomes the alpha channel; `iconRows` is the picture height the icon
// directory gives (0 when unknown). Fills params (size, layout, palette, DPI,
// BmpHeaderSize); decodes pixels when `image` is not null.
bool DecodeDib(const uint8_t* dib, size_t dibSize, int64_t pixelOffset, bool iconMask,
               ImageBuffer* image, ImageParams& params, QString& error, int iconRows = 0);

struct DibOptions {
  int bitCount = 24;        // 1, 4, 8, 24 or 32
  bool rle = false;         // RLE8 / RLE4 for 8 and 4 bits
  int headerSize = 40;      // 12, 40, 108 or 124
  bool storeAlpha = false;  // 32 bits: alpha in the fourth byte (else 255)
  bool iconMask = false;    // icon entry: doubled height and an AND mask after the pixels
};
// Appends information header, palette and pixel data. `pixelOffset` receives the offset
// of the pixel data from the start of the DIB.
bool EncodeDib(const ImageBuffer& img, const ImageParams& params, const DibOptions& opt,
               ByteWriter& out, size_t& pixelOffset, QString& error);

// ---- PCX coder, also used for the pages of DCX files -------------------------------

// Appends one complete PCX image.
bool EncodePcx(const ImageBuffer& img, const ImageParams& params, ByteWriter& out,
               QString& error);

}  // namespace codecs
