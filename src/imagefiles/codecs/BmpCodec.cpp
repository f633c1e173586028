// Windows and OS/2 bitmaps: all information header versions, 1/2/4/8/16/24/32 bits,
// RLE4/RLE8, bit fields, top-down rows. The DIB coder here also serves icon entries.
#include <algorithm>
#include <array>
#include <bit>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {

enum : uint32_t {
  kBiRgb = 0,
  kBiRle8 = 1,
  kBiRle4 = 2,
  kBiBitfields = 3,
  kBiJpeg = 4,
  kBiPng = 5,
  kBiAlphaBitfields = 6
};

// One colour channel described by a bit mask: extraction and scaling to 8 bits.
struct MaskChannel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  std::array<uint8_t, 256> scale{};  // for bits <= 8

  void Init(uint32_t m) {
    mask = m;
    if (!m) return;
    shift = std::countr_zero(m);
    bits = std::bit_width(m >> shift);
    if (bits <= 8) {
      const uint32_t maxv = (1u << bits) - 1;
      for (uint32_t v = 0; v <= maxv; ++v) scale[v] = uint8_t((v * 255 + maxv / 2) / maxv);
    }
  }
  uint8_t Get(uint32_t px, uint8_t absent) const {
    if (!mask) return absent;
    const uint32_t v = (px & mask) >> shift;
    if (bits <= 8) return scale[v & ((1u << bits) - 1)];
    return uint8_t(v >> (bits - 8));
  }
};

// Decodes an RLE8 or RLE4 stream, calling store(x, fileRow, index) for every pixel
// inside the picture (rows bottom-up, as stored). Stops quietly at the end of the data
// or of the picture; pixels the stream never reaches are left alone.
template <typename Store>
void DecodeRle(const uint8_t* p, size_t n, bool rle4, int width, int height, Store store) {
  size_t i = 0;
  int64_t x = 0, y = 0;
  auto put = [&](uint8_t v) {
    if (x < width && y < height) store(int(x), int(y), v);
    ++x;
  };
  while (i + 1 < n && y < height) {
    const uint8_t count = p[i], value = p[i + 1];
    i += 2;
    if (count) {
      for (int k = 0; k < count; ++k) {
        if (x >= width) break;
        put(rle4 ? uint8_t((k & 1) ? (value & 0x0F) : (value >> 4)) : value);
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (i + 1 >= n) break;
      x += p[i];
      y += p[i + 1];
      i += 2;
    } else {  // absolute run of `value` pixels
      const size_t bytes = rle4 ? (size_t(value) + 1) / 2 : size_t(value);
      if (bytes > n - i) break;
      for (int k = 0; k < value; ++k) {
        const uint8_t b = p[i + (rle4 ? size_t(k) / 2 : size_t(k))];
        put(rle4 ? uint8_t((k & 1) ? (b & 0x0F) : (b >> 4)) : b);
      }
      i += (bytes + 1) & ~size_t(1);  // runs are padded to 16 bits
    }
  }
}

void RleEncodeRow(const uint8_t* row, int w, bool rle4, ByteWriter& out) {
  int x = 0;
  while (x < w) {
    int run = 1;
    while (x + run < w && run < 255 && row[x + run] == row[x]) ++run;
    if (run >= 2) {
      out.u8(uint32_t(run));
      out.u8(rle4 ? uint32_t((row[x] << 4) | row[x]) : row[x]);
      x += run;
      continue;
    }
    // Literal stretch up to the next run of three equal pixels.
    int j = x;
    while (j < w && j - x < 255 &&
           !(j + 2 < w && row[j] == row[j + 1] && row[j] == row[j + 2]))
      ++j;
    const int len = j - x;
    if (len >= 3) {
      out.u8(0);
      out.u8(uint32_t(len));
      size_t bytes;
      if (rle4) {
        for (int k = 0; k < len; k += 2)
          out.u8(uint32_t((row[x + k] << 4) | (k + 1 < len ? row[x + k + 1] : 0)));
        bytes = size_t(len + 1) / 2;
      } else {
        out.bytes(row + x, size_t(len));
        bytes = size_t(len);
      }
      if (bytes & 1) out.u8(0);
      x = j;
    } else {
      for (int k = 0; k < std::max(len, 1); ++k, ++x) {
        out.u8(1);
        out.u8(rle4 ? uint32_t(row[x] << 4) : row[x]);
      }
    }
  }
}

}  // namespace

namespace {

// What the information header and the data around it say about one DIB: filled stage by
// stage (header, compression, layout, alpha), then used by the row decoder.
struct DibLayout {
  // Information header.
  uint32_t hdrSize = 0;
  bool core = false;   // OS/2 1.x header (12 bytes, 16-bit sizes, 3-byte palette entries)
  bool os2v2 = false;  // OS/2 2.x header
  int64_t width = 0, height = 0;
  int bitCount = 0;
  uint32_t compression = kBiRgb, clrUsed = 0;
  int64_t xppm = 0, yppm = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  bool hasMasks = false;
  size_t palStart = 0;  // the palette follows the header (and bit field masks)
  bool embedded = false;  // the pixel data is a complete JPEG or PNG stream
  // Layout.
  bool topDown = false;
  bool rle = false;
  std::array<PaletteEntry, 256> pal{};
  int palCount = 0;
  int64_t rowBytes = 0;
  const uint8_t* pixels = nullptr;
  size_t pixelAvail = 0;
  const uint8_t* andMask = nullptr;  // icon AND mask (1 = transparent), when complete
  int64_t maskRowBytes = 0;
  // Colour and alpha channels of 16- and 32-bit pixels.
  MaskChannel ch[4];
  bool realAlpha = false;

  const uint8_t* FileRow(int64_t fileRow) const { return pixels + size_t(fileRow * rowBytes); }
  // The buffer row of a file row (bottom-up unless the header says top-down).
  int OutRow(int64_t fileRow) const { return int(topDown ? fileRow : height - 1 - fileRow); }
};

// Reads the information header fields (all header versions).
bool ReadDibHeader(const uint8_t* dib, size_t dibSize, DibLayout& d, QString& error) {
  ByteReader r(dib, dibSize);
  d.hdrSize = r.u32le();
  if (!r.ok()) {
    error = QStringLiteral("Truncated bitmap header");
    return false;
  }
  const uint32_t hdrSize = d.hdrSize;
  d.core = hdrSize == 12;
  d.os2v2 = hdrSize == 64 || (hdrSize >= 16 && hdrSize < 40);
  if (!d.core && !d.os2v2 && hdrSize != 40 && hdrSize != 52 && hdrSize != 56 && hdrSize != 108 &&
      hdrSize != 124) {
    error = QStringLiteral("Unsupported bitmap header size %1").arg(hdrSize);
    return false;
  }
  if (hdrSize > dibSize) {
    error = QStringLiteral("Truncated bitmap header");
    return false;
  }
  if (d.core) {
    d.width = r.u16le();
    d.height = r.u16le();
    r.u16le();  // planes
    d.bitCount = r.u16le();
  } else {
    d.width = r.i32le();
    d.height = r.i32le();
    r.u16le();  // planes
    d.bitCount = r.u16le();
    if (hdrSize >= 20) d.compression = r.u32le();
    if (hdrSize >= 24) r.u32le();  // image size
    if (hdrSize >= 28) d.xppm = r.i32le();
    if (hdrSize >= 32) d.yppm = r.i32le();
    if (hdrSize >= 36) d.clrUsed = r.u32le();
    if (hdrSize >= 40) r.u32le();  // important colours
    if (!d.os2v2 && hdrSize >= 52) {
      d.masks[0] = r.u32le();
      d.masks[1] = r.u32le();
      d.masks[2] = r.u32le();
      d.hasMasks = true;
      if (hdrSize >= 56) d.masks[3] = r.u32le();
    }
  }
  if (d.os2v2 && d.compression >= kBiBitfields) {
    error = QStringLiteral("Unsupported OS/2 bitmap compression %1").arg(d.compression);
    return false;
  }
  d.palStart = hdrSize;
  return true;
}

// Checks the compression against the bit count; reads bit field masks that follow a
// 40-byte header; marks embedded JPEG and PNG streams.
bool CheckDibCompression(const uint8_t* dib, size_t dibSize, bool iconMask, DibLayout& d,
                         QString& error) {
  const uint32_t compression = d.compression;
  if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
    if (d.bitCount != 16 && d.bitCount != 32) {
      error = QStringLiteral("Bit fields need 16 or 32 bits per pixel");
      return false;
    }
    if (d.hdrSize == 40) {  // masks follow the header
      const int n = compression == kBiAlphaBitfields ? 4 : 3;
      ByteReader r(dib, dibSize);
      r.seek(d.hdrSize);
      for (int i = 0; i < n; ++i) d.masks[i] = r.u32le();
      if (!r.ok()) {
        error = QStringLiteral("Truncated bitmap header");
        return false;
      }
      d.palStart += size_t(n) * 4;
      d.hasMasks = true;
    }
  } else if (compression == kBiRle8 || compression == kBiRle4) {
    if ((compression == kBiRle8) != (d.bitCount == 8) || (compression == kBiRle4) != (d.bitCount == 4)) {
      error = QStringLiteral("Run-length compression does not match the bit count");
      return false;
    }
  } else if (compression == kBiJpeg || compression == kBiPng) {
    if (iconMask || d.hdrSize < 40) {
      error = QStringLiteral("Unsupported bitmap compression %1").arg(compression);
      return false;
    }
    d.embedded = true;
  } else if (compression != kBiRgb) {
    error = QStringLiteral("Unknown bitmap compression %1").arg(compression);
    return false;
  }
  return true;
}

// Decodes the JPEG or PNG stream that makes up the pixel data.
bool DecodeEmbedded(const uint8_t* dib, size_t dibSize, int64_t pixelOffset, const DibLayout& d,
                    ImageBuffer* image, ImageParams& params, QString& error) {
  if (pixelOffset < int64_t(d.hdrSize)) pixelOffset = d.hdrSize;
  if (pixelOffset >= int64_t(dibSize)) {
    error = QStringLiteral("Bitmap pixel data lies outside the file");
    return false;
  }
  const CodecInput embedded{QString(), dib + pixelOffset, dibSize - size_t(pixelOffset)};
  const bool ok = d.compression == kBiPng ? ReadPng(embedded, image, params, error)
                                          : ReadJpeg(embedded, image, params, error);
  if (ok) params.BmpHeaderSize = (d.hdrSize == 108 || d.hdrSize == 124) ? int(d.hdrSize) : 40;
  return ok;
}

// Bit count and default masks, size and row order, palette, the place and extent of the
// pixel data, and the icon AND mask.
bool PlanDibLayout(const uint8_t* dib, size_t dibSize, int64_t pixelOffset, bool iconMask,
                   int iconRows, DibLayout& d, QString& error) {
  const int bitCount = d.bitCount;
  uint32_t* masks = d.masks;
  if (bitCount != 1 && bitCount != 2 && bitCount != 4 && bitCount != 8 && bitCount != 16 &&
      bitCount != 24 && bitCount != 32) {
    error = QStringLiteral("Unsupported bit count %1").arg(bitCount);
    return false;
  }
  if (!d.hasMasks || (masks[0] | masks[1] | masks[2]) == 0 ||
      (d.compression != kBiBitfields && d.compression != kBiAlphaBitfields)) {
    // Default layouts; an alpha mask given in a V4/V5 header is kept for 32 bits.
    const uint32_t alphaMask = (d.hasMasks && bitCount == 32) ? masks[3] : 0;
    if (bitCount == 16) {
      masks[0] = 0x7C00; masks[1] = 0x03E0; masks[2] = 0x001F; masks[3] = 0;
    } else {
      masks[0] = 0xFF0000; masks[1] = 0xFF00; masks[2] = 0xFF; masks[3] = alphaMask;
    }
  }
  d.rle = d.compression == kBiRle4 || d.compression == kBiRle8;
  d.topDown = !d.core && d.height < 0;
  if (d.height < 0) d.height = -d.height;
  if (!CheckDimensions(d.width, d.height, error)) return false;
  if (d.topDown && d.rle) {
    error = QStringLiteral("Top-down bitmaps cannot be run-length compressed");
    return false;
  }

  // Palette.
  const size_t entrySize = d.core ? 3 : 4;
  const int maxEntries = bitCount <= 8 ? (1 << bitCount) : 0;
  int64_t declared = bitCount <= 8 ? (d.clrUsed ? int64_t(d.clrUsed) : maxEntries) : int64_t(d.clrUsed);
  if (d.core) declared = maxEntries;
  const size_t palStart = d.palStart;
  if (palStart > dibSize) {
    error = QStringLiteral("Truncated bitmap header");
    return false;
  }
  int64_t palBytes = declared * int64_t(entrySize);
  // An offset inside the header, or one that leaves a paletted bitmap no room for any
  // palette entry (a writer that forgot to count the palette), points nowhere useful: the
  // pixels follow the declared palette.
  if (pixelOffset < int64_t(palStart) ||
      (bitCount <= 8 && pixelOffset == int64_t(palStart) && palBytes > 0 &&
       int64_t(palStart) + palBytes < int64_t(dibSize)))
    pixelOffset = int64_t(palStart) + palBytes;
  if (pixelOffset > int64_t(dibSize)) {
    error = QStringLiteral("Bitmap pixel data lies outside the file");
    return false;
  }
  if (bitCount <= 8) {
    const int64_t avail = (pixelOffset - int64_t(palStart)) / int64_t(entrySize);
    d.palCount = int(std::min<int64_t>({declared, avail, int64_t(maxEntries)}));
    for (int i = 0; i < d.palCount; ++i) {
      const uint8_t* e = dib + palStart + size_t(i) * entrySize;
      d.pal[size_t(i)] = PaletteEntry{e[2], e[1], e[0]};
    }
  }

  d.rowBytes = (d.width * bitCount + 31) / 32 * 4;
  if (iconMask) {
    // Icon headers count the colour rows and the mask rows; a few writers give the
    // picture height alone, which the directory then confirms and the data must hold.
    const bool undoubled = iconRows > 0 && d.height == iconRows &&
                           d.rowBytes * d.height <= int64_t(dibSize) - pixelOffset;
    if (!undoubled) d.height /= 2;
    if (!CheckDimensions(d.width, d.height, error)) return false;
  }
  d.pixelAvail = dibSize - size_t(pixelOffset);
  d.pixels = dib + pixelOffset;
  if (!d.rle) {
    const int64_t need = d.rowBytes * (d.height - 1) + (d.width * bitCount + 7) / 8;
    if (need > int64_t(d.pixelAvail)) {
      error = QStringLiteral("Truncated bitmap pixel data");
      return false;
    }
  }
  d.maskRowBytes = (d.width + 31) / 32 * 4;
  if (iconMask && !d.rle) {
    const int64_t maskOffset = d.rowBytes * d.height;
    if (maskOffset + d.maskRowBytes * d.height <= int64_t(d.pixelAvail)) d.andMask = d.pixels + maskOffset;
  }
  return true;
}

// Alpha bits: those of a declared alpha mask (V4/V5 header or alpha bit fields), or for
// plain 32-bit pixels the unused fourth byte; never bits that a colour mask covers (bit
// fields may put red in the top byte). They are real alpha when used and not all full.
void FindDibChannels(DibLayout& d) {
  for (int i = 0; i < 3; ++i) d.ch[i].Init(d.masks[i]);
  const uint32_t colourBits = d.masks[0] | d.masks[1] | d.masks[2];
  uint32_t am = 0;
  if (!d.rle && (d.bitCount == 32 || d.bitCount == 16)) {
    if (d.masks[3]) am = d.masks[3];
    else if (d.bitCount == 32 && d.compression == kBiRgb) am = 0xFF000000u;
    am &= ~colourBits;
    if (d.bitCount == 16) am &= 0xFFFFu;
  }
  if (am) {
    const int step = d.bitCount / 8;
    bool anyNonZero = false, anyNotFull = false;
    for (int64_t y = 0; y < d.height && !(anyNonZero && anyNotFull); ++y) {
      const uint8_t* p = d.FileRow(y);
      for (int64_t x = 0; x < d.width; ++x, p += step) {
        const uint32_t a = (step == 4 ? Le32(p) : Le16(p)) & am;
        anyNonZero |= a != 0;
        anyNotFull |= a != am;
      }
    }
    d.realAlpha = anyNonZero && anyNotFull;
  }
  d.ch[3].Init(d.realAlpha ? am : 0);
}

void SetDibParams(const DibLayout& d, bool iconMask, ImageParams& params) {
  params.Width = params.OriginalWidth = int(d.width);
  params.Height = params.OriginalHeight = int(d.height);
  params.DpiX = DpiOrDefault(DpiFromPixelsPerMetre(d.xppm));
  params.DpiY = DpiOrDefault(DpiFromPixelsPerMetre(d.yppm));
  params.ColorMap.clear();
  if (d.bitCount <= 8) {
    params.BitsPerSample = d.bitCount;
    params.SamplesPerPixel = 1;
    params.ColorMap.assign(d.pal.begin(), d.pal.begin() + d.palCount);
  } else {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = d.realAlpha ? 4 : 3;
  }
  if (!iconMask)
    params.BmpHeaderSize = (d.core || d.hdrSize == 108 || d.hdrSize == 124) ? int(d.hdrSize) : 40;
}

// Paletted rows (run-length or plain) into an Rgb24 buffer.
void DecodePalettedRows(const DibLayout& d, ImageBuffer& out) {
  const int w = out.Width(), h = out.Height();
  auto setPixel = [&](uint8_t* px, uint8_t v) {
    const PaletteEntry& e = d.pal[v];
    px[0] = e.b;
    px[1] = e.g;
    px[2] = e.r;
  };
  if (d.rle) {  // pixels the stream skips take palette entry 0
    for (int y = 0; y < h; ++y) {
      uint8_t* o = out.Row(y);
      for (int x = 0; x < w; ++x, o += 3) setPixel(o, 0);
    }
    DecodeRle(d.pixels, d.pixelAvail, d.compression == kBiRle4, w, h,
              [&](int x, int fileRow, uint8_t v) { setPixel(out.Row(d.OutRow(fileRow)) + size_t(x) * 3, v); });
    return;
  }
  const int bitCount = d.bitCount;
  const int perByte = 8 / bitCount;
  const uint8_t lowMask = uint8_t((1 << bitCount) - 1);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* s = d.FileRow(y);
    uint8_t* o = out.Row(d.OutRow(y));
    for (int x = 0; x < w; ++x, o += 3)
      setPixel(o, uint8_t((s[x / perByte] >> ((perByte - 1 - x % perByte) * bitCount)) & lowMask));
  }
}

// 16- and 32-bit rows through the channel masks (alpha included when real).
void DecodeMaskedRows(const DibLayout& d, ImageBuffer& out) {
  const int w = out.Width(), h = out.Height();
  ImageBuffer* alpha = d.realAlpha ? &AlphaChannel(out) : nullptr;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* s = d.FileRow(y);
    uint8_t* o = out.Row(d.OutRow(y));
    uint8_t* a = alpha ? alpha->Row(d.OutRow(y)) : nullptr;
    for (int x = 0; x < w; ++x, o += 3) {
      uint32_t px;
      if (d.bitCount == 16) {
        px = Le16(s);
        s += 2;
      } else {
        px = Le32(s);
        s += 4;
      }
      o[0] = d.ch[2].Get(px, 0);
      o[1] = d.ch[1].Get(px, 0);
      o[2] = d.ch[0].Get(px, 0);
      if (a) a[x] = d.ch[3].Get(px, 255);
    }
  }
}

// The icon AND mask becomes the alpha channel when it marks any pixel transparent.
void ApplyAndMask(const DibLayout& d, ImageBuffer& out) {
  const int w = out.Width(), h = out.Height();
  bool any = false;
  for (int64_t y = 0; y < h && !any; ++y) {
    const uint8_t* m = d.andMask + size_t(y * d.maskRowBytes);
    for (int x = 0; x < w; ++x)
      if (m[x >> 3] & (0x80 >> (x & 7))) {
        any = true;
        break;
      }
  }
  if (!any) return;
  ImageBuffer& alpha = AlphaChannel(out);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* m = d.andMask + size_t(y * d.maskRowBytes);
    uint8_t* a = alpha.Row(d.OutRow(y));
    for (int x = 0; x < w; ++x) a[x] = (m[x >> 3] & (0x80 >> (x & 7))) ? 0 : 255;
  }
}

bool DecodeDibPixels(const DibLayout& d, ImageBuffer& image, QString& error) {
  const int w = int(d.width), h = int(d.height);
  bool inverted = false;
  const bool bilevel = d.bitCount == 1 && IsBlackWhitePalette(d.pal.data(), d.palCount, inverted);
  ImageBuffer out;
  if (!out.Allocate(w, h, bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  if (bilevel) {
    const size_t n = size_t(out.RowBytes());
    const size_t src = size_t((d.width + 7) / 8);
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* o = out.Row(d.OutRow(y));
      std::fill(o, o + n, 0);
      std::copy(d.FileRow(y), d.FileRow(y) + src, o);
      if (inverted)
        for (size_t i = 0; i < src; ++i) o[i] = uint8_t(~o[i]);
    }
  } else if (d.bitCount <= 8) {
    DecodePalettedRows(d, out);
  } else if (d.bitCount == 24) {
    for (int64_t y = 0; y < h; ++y) std::copy(d.FileRow(y), d.FileRow(y) + size_t(w) * 3, out.Row(d.OutRow(y)));
  } else {
    DecodeMaskedRows(d, out);
  }
  if (d.andMask && !d.realAlpha) ApplyAndMask(d, out);
  if (out.HasAlpha()) {
    out.SyncAlphaFull();
    if (out.Alpha().AlphaFull()) out.RemoveAlpha();
  }
  image.Swap(out);
  return true;
}

}  // namespace

bool DecodeDib(const uint8_t* dib, size_t dibSize, int64_t pixelOffset, bool iconMask,
               ImageBuffer* image, ImageParams& params, QString& error, int iconRows) {
  DibLayout d;
  if (!ReadDibHeader(dib, dibSize, d, error) ||
      !CheckDibCompression(dib, dibSize, iconMask, d, error))
    return false;
  if (d.embedded) return DecodeEmbedded(dib, dibSize, pixelOffset, d, image, params, error);
  if (!PlanDibLayout(dib, dibSize, pixelOffset, iconMask, iconRows, d, error)) return false;
  FindDibChannels(d);
  SetDibParams(d, iconMask, params);
  if (!image) return true;
  return DecodeDibPixels(d, *image, error);
}

bool EncodeDib(const ImageBuffer& img, const ImageParams& params, const DibOptions& opt,
               ByteWriter& out, size_t& pixelOffset, QString& error) {
  if (img.IsEmpty()) {
    error = QStringLiteral("Empty image");
    return false;
  }
  const int w = img.Width(), h = img.Height();
  const int bits = opt.bitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    error = QStringLiteral("Unsupported bit count %1").arg(bits);
    return false;
  }
  int hdr = opt.headerSize;
  if (hdr != 12 && hdr != 40 && hdr != 108 && hdr != 124) hdr = 40;
  const bool rle = opt.rle && (bits == 4 || bits == 8) && !opt.iconMask;
  // The OS/2 core header knows no compression, no 32 bits and only 16-bit sizes.
  if (hdr == 12 && (rle || bits == 32 || w > 0xFFFF || h > 0xFFFF || opt.iconMask)) hdr = 40;
  const bool bitfields = bits == 32 && hdr >= 108;
  const uint32_t compression = rle ? (bits == 8 ? kBiRle8 : kBiRle4) : bitfields ? kBiBitfields : kBiRgb;
  const ImageBuffer* alpha = img.AlphaIfAny();

  IndexedImage indexed;
  if (bits <= 8) MakeIndexed(img, params, bits, opt.iconMask, indexed);

  const size_t start = out.size();
  const int headerHeight = opt.iconMask ? h * 2 : h;
  if (hdr == 12) {
    out.u32le(12);
    out.u16le(uint32_t(w));
    out.u16le(uint32_t(headerHeight));
    out.u16le(1);
    out.u16le(uint32_t(bits));
  } else {
    out.u32le(uint32_t(hdr));
    out.i32le(w);
    out.i32le(headerHeight);
    out.u16le(1);
    out.u16le(uint32_t(bits));
    out.u32le(compression);
    out.u32le(0);  // image size, patched below
    out.u32le(PixelsPerMetreFromDpi(params.DpiX));
    out.u32le(PixelsPerMetreFromDpi(params.DpiY));
    out.u32le(bits <= 8 ? (1u << bits) : 0);
    out.u32le(0);
    if (hdr >= 108) {
      out.u32le(bitfields ? 0x00FF0000u : 0);
      out.u32le(bitfields ? 0x0000FF00u : 0);
      out.u32le(bitfields ? 0x000000FFu : 0);
      out.u32le(bitfields && opt.storeAlpha ? 0xFF000000u : 0);
      out.u32le(0x73524742);  // 'sRGB'
      out.fill(36 + 12, 0);   // end points, gamma
      if (hdr == 124) {
        out.u32le(4);  // rendering intent: pictures
        out.u32le(0);
        out.u32le(0);
        out.u32le(0);
      }
    }
  }
  if (bits <= 8)
    for (const PaletteEntry& e : indexed.palette) {
      out.u8(e.b);
      out.u8(e.g);
      out.u8(e.r);
      if (hdr != 12) out.u8(0);
    }
  pixelOffset = out.size() - start;

  const size_t rowBytes = size_t((int64_t(w) * bits + 31) / 32 * 4);
  std::vector<uint8_t> row(rowBytes);
  for (int y = h - 1; y >= 0; --y) {
    if (rle) {
      RleEncodeRow(indexed.Row(y), w, bits == 4, out);
      out.u8(0);
      out.u8(y == 0 ? 1 : 0);  // end of line, or end of bitmap after the last row
      continue;
    }
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* a = alpha ? alpha->Row(y) : nullptr;
    if (bits <= 8) {
      const uint8_t* idx = indexed.Row(y);
      const int perByte = 8 / bits;
      for (int x = 0; x < w; ++x)
        row[size_t(x / perByte)] |= uint8_t(idx[x] << ((perByte - 1 - x % perByte) * bits));
    } else if (bits == 24 && img.Format() == PixelFormat::Rgb24 && !opt.iconMask) {
      std::copy(img.Row(y), img.Row(y) + size_t(w) * 3, row.begin());
    } else {
      const int step = bits / 8;
      for (int x = 0; x < w; ++x) {
        uint8_t* d = row.data() + size_t(x) * size_t(step);
        PixelBgr(img, x, y, d[0], d[1], d[2]);
        const uint8_t av = a ? a[x] : 255;
        if (bits == 32) {
          d[3] = (opt.storeAlpha || opt.iconMask) ? av : 255;
        } else if (opt.iconMask && av < 128) {
          d[0] = d[1] = d[2] = 0;  // masked pixels are black in the colour image
        }
      }
    }
    out.bytes(row.data(), rowBytes);
  }
  if (opt.iconMask) {
    const size_t maskRow = size_t((int64_t(w) + 31) / 32 * 4);
    std::vector<uint8_t> m(maskRow);
    for (int y = h - 1; y >= 0; --y) {
      std::fill(m.begin(), m.end(), 0);
      if (alpha) {
        const uint8_t* a = alpha->Row(y);
        for (int x = 0; x < w; ++x)
          if (a[x] < 128) m[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      }
      out.bytes(m.data(), maskRow);
    }
  }
  if (hdr != 12) out.patch32le(start + 20, uint32_t(out.size() - start - pixelOffset));
  return true;
}

bool ReadBmp(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  ByteReader r(in.data, in.size);
  const uint8_t* magic = r.bytes(2);
  if (!magic || magic[0] != 'B' || magic[1] != 'M') {
    error = QStringLiteral("Not a bitmap file");
    return false;
  }
  r.u32le();  // file size, often wrong
  r.u32le();  // reserved
  const uint32_t offBits = r.u32le();
  if (!r.ok() || in.size < 18) {
    error = QStringLiteral("Truncated bitmap header");
    return false;
  }
  const int64_t pixelOffset = offBits >= 14 ? int64_t(offBits) - 14 : -1;
  return DecodeDib(in.data + 14, in.size - 14, pixelOffset, false, image, params, error);
}

bool WriteBmp(const QString& path, const ImageBuffer& image, ImageParams& params,
              QString& error) {
  DibOptions opt;
  if (params.BitsPerSample == 1 || params.BitsPerSample == 4)
    opt.bitCount = params.BitsPerSample;
  else if (params.SamplesPerPixel == 1)
    opt.bitCount = 8;
  else
    opt.bitCount = image.HasAlpha() ? 32 : 24;
  opt.rle = params.BmpCompression == 1;
  opt.headerSize = params.BmpHeaderSize;
  opt.storeAlpha = params.BmpStoreAlpha;

  ByteWriter out;
  out.u8('B');
  out.u8('M');
  out.u32le(0);  // file size, patched
  out.u32le(0);
  out.u32le(0);  // pixel offset, patched
  size_t pixelOffset = 0;
  if (!EncodeDib(image, params, opt, out, pixelOffset, error)) return false;
  out.patch32le(2, uint32_t(out.size()));
  out.patch32le(10, uint32_t(14 + pixelOffset));
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
