// ZSoft PCX: 1, 2, 4 and 8 bits per plane, 1 to 4 planes, run-length coded scan lines.
#include <algorithm>
#include <array>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {

constexpr size_t kHeaderSize = 128;

// Palette of 16-colour files that predate palette information in the header.
constexpr uint8_t kEgaPalette[16][3] = {
    {0, 0, 0},       {0, 0, 170},   {0, 170, 0},   {0, 170, 170},
    {170, 0, 0},     {170, 0, 170}, {170, 85, 0},  {170, 170, 170},
    {85, 85, 85},    {85, 85, 255}, {85, 255, 85}, {85, 255, 255},
    {255, 85, 85},   {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};

// Run-length decoder over the whole pixel stream; runs may cross scan lines.
class PcxRle {
 public:
  // The reader's position and any unfinished run are kept between Fill calls, which is what lets a
  // run continue into the next scan line.
  PcxRle(const uint8_t* p, size_t n, bool encoded) : p_(p), n_(n), encoded_(encoded) {}
  // Fills `out` with `count` bytes; false when the data ends first.
  bool Fill(uint8_t* out, size_t count) {
    size_t i = 0;
    while (i < count) {
      if (run_ == 0) {
        if (pos_ >= n_) return false;
        const uint8_t b = p_[pos_++];
        // A byte with both top bits set is a count held in its low six bits, followed by the value
        // to repeat: C3 7F gives three 7F bytes. A count byte of C0 yields nothing.
        if (encoded_ && b >= 0xC0) {
          if (pos_ >= n_) return false;
          run_ = b & 0x3F;
          value_ = p_[pos_++];
          continue;
        }
        out[i++] = b;
        continue;
      }
      // A run longer than the space left is split, and the remainder is written by the next Fill.
      const size_t k = std::min(size_t(run_), count - i);
      std::fill(out + i, out + i + k, value_);
      i += k;
      run_ -= int(k);
    }
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  bool encoded_;
  size_t pos_ = 0;
  int run_ = 0;
  uint8_t value_ = 0;
};

// tmp is sized at 2n because, in the worst case, every byte becomes a count-and-value pair.
void RleEncodeLine(const uint8_t* p, size_t n, ByteWriter& out, std::vector<uint8_t>& tmp) {
  tmp.resize(2 * n);
  uint8_t* d = tmp.data();
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 63 && p[i + run] == p[i]) ++run;
    // A lone byte of C0 or above would be read back as a count, so it is written as a run of one:
    // D0 becomes C1 D0. Runs stop at 63, the largest count six bits can hold.
    if (run > 1 || p[i] >= 0xC0) *d++ = uint8_t(0xC0 | run);
    *d++ = p[i];
    i += run;
  }
  out.bytes(tmp.data(), size_t(d - tmp.data()));
}

// The header's layout and the palette that goes with it.
struct PcxLayout {
  int version = 0, encoding = 0, bpp = 0, planes = 0;
  size_t bytesPerLine = 0;
  int64_t width = 0, height = 0;
  // Only the first palCount entries are meaningful.
  std::array<PaletteEntry, 256> pal{};
  int palCount = 0;
  bool bilevel = false, inverted = false;
};

// The palette of a paletted layout of `bits` bits: from the header (1 to 4 bits; the
// standard EGA colours for version 3 or an empty header palette), or the 256 colours at
// the end of the file (8 bits; grey levels when absent).
void ReadPcxPalette(const CodecInput& in, int bits, PcxLayout& l) {
  const uint8_t* h = in.data;
  if (bits == 1) {
    PaletteEntry p2[2] = {{h[16], h[17], h[18]}, {h[19], h[20], h[21]}};
    // Two identical entries, or version 3, give black and white.
    if (p2[0] == p2[1] || l.version == 3) {
      p2[0] = {0, 0, 0};
      p2[1] = {255, 255, 255};
    }
    // When bilevel is set, PcxLineToRow copies the 1-bit rows as they are and flips every byte
    // when inverted is set.
    l.bilevel = IsBlackWhitePalette(p2, 2, l.inverted);
    l.pal[0] = p2[0];
    l.pal[1] = p2[1];
    l.palCount = 2;
  } else if (bits <= 4) {
    l.palCount = 1 << bits;
    bool allZero = true;
    // The 48 header bytes from offset 16 hold 16 RGB triples; if all are zero, the EGA colours are
    // used.
    for (int i = 0; i < 48; ++i) allZero &= h[16 + i] == 0;
    for (int i = 0; i < l.palCount; ++i) {
      const uint8_t* e = (l.version == 3 || allZero) ? kEgaPalette[i] : h + 16 + 3 * i;
      l.pal[size_t(i)] = PaletteEntry{e[0], e[1], e[2]};
    }
  } else if (bits == 8) {
    l.palCount = 256;
    // The trailing palette is a 0C marker followed by 768 bytes at the very end of the file. The
    // size check keeps it from overlapping the 128-byte header.
    if (in.size >= kHeaderSize + 769 && in.data[in.size - 769] == 0x0C) {
      const uint8_t* e = in.data + in.size - 768;
      for (int i = 0; i < 256; ++i) l.pal[size_t(i)] = PaletteEntry{e[3 * i], e[3 * i + 1], e[3 * i + 2]};
    } else {  // no palette: grey levels
      for (int i = 0; i < 256; ++i) l.pal[size_t(i)] = PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i)};
    }
  }
}

// One decoded scan line (all planes) into a buffer row.
void PcxLineToRow(const PcxLayout& l, const uint8_t* line, int w, uint8_t* d, uint8_t* alphaRow) {
  const int bpp = l.bpp, planes = l.planes;
  const size_t bytesPerLine = l.bytesPerLine;
  if (l.bilevel) {
    // Bilevel rows are copied whole bytes at a time: a width of 13 takes 2 bytes.
    const size_t n = size_t((w + 7) / 8);
    for (size_t i = 0; i < n; ++i) d[i] = l.inverted ? uint8_t(~line[i]) : line[i];
  } else if (bpp == 8 && planes >= 3) {
    const uint8_t* r = line;
    const uint8_t* g = r + bytesPerLine;
    const uint8_t* b = g + bytesPerLine;
    for (int x = 0; x < w; ++x, d += 3) {
      d[0] = b[x];
      d[1] = g[x];
      d[2] = r[x];
    }
    if (alphaRow) std::copy(b + bytesPerLine, b + bytesPerLine + w, alphaRow);
  } else {
    for (int x = 0; x < w; ++x, d += 3) {
      int v;
      if (planes == 1) {
        // Pixels are packed from the most significant bits. With 2 bits, x = 5 is in byte 1,
        // shifted right by 2. With 8 bits and one plane, perByte is 1 and the whole byte is the
        // index.
        const int perByte = 8 / bpp;
        v = (line[size_t(x / perByte)] >> ((perByte - 1 - x % perByte) * bpp)) & ((1 << bpp) - 1);
      } else {  // one bit per plane, plane 0 the lowest bit
        v = 0;
        // For x = 10, each plane is read at byte 1, bit 5.
        for (int p = 0; p < planes; ++p)
          v |= ((line[size_t(p) * bytesPerLine + size_t(x >> 3)] >> (7 - (x & 7))) & 1) << p;
      }
      // v stays below palCount, because palCount is 1 << bits and v has at most bits bits.
      const PaletteEntry& e = l.pal[size_t(v)];
      d[0] = e.b;
      d[1] = e.g;
      d[2] = e.r;
    }
  }
}

bool DecodePcxPixels(const CodecInput& in, const PcxLayout& l, ImageBuffer& image, QString& error) {
  const int w = int(l.width), ht = int(l.height);
  ImageBuffer out;
  // The result is built in a separate buffer and swapped in only on success, so `image` is left
  // unchanged on failure.
  if (!out.Allocate(w, ht, l.bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  ImageBuffer* alpha = l.planes == 4 && l.bpp == 8 ? &AlphaChannel(out) : nullptr;
  PcxRle rle(in.data + kHeaderSize, in.size - kHeaderSize, l.encoding == 1);
  // One buffer holds every plane of a scan line, including the padding up to bytesPerLine.
  std::vector<uint8_t> line(l.bytesPerLine * size_t(l.planes));
  for (int y = 0; y < ht; ++y) {
    if (!rle.Fill(line.data(), line.size())) {
      error = QStringLiteral("Truncated PCX pixel data");
      return false;
    }
    PcxLineToRow(l, line.data(), w, out.Row(y), alpha ? alpha->Row(y) : nullptr);
  }
  if (alpha) {
    out.SyncAlphaFull();
    // An alpha plane in which every pixel is opaque is dropped.
    if (out.Alpha().AlphaFull()) out.RemoveAlpha();
  }
  image.Swap(out);
  return true;
}

}  // namespace

bool ReadPcx(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size < kHeaderSize) {
    error = QStringLiteral("Truncated PCX header");
    return false;
  }
  const uint8_t* h = in.data;
  PcxLayout l;
  l.version = h[1], l.encoding = h[2], l.bpp = h[3];
  // The first byte must be 10, the version at most 5 and the encoding 0 (raw) or 1 (run-length).
  if (h[0] != 10 || l.version > 5 || l.encoding > 1) {
    error = QStringLiteral("Not a PCX file");
    return false;
  }
  const int xmin = Le16(h + 4), ymin = Le16(h + 6);
  const int xmax = Le16(h + 8), ymax = Le16(h + 10);
  const int hdpi = Le16(h + 12), vdpi = Le16(h + 14);
  const int bpp = l.bpp;
  const int planes = l.planes = h[65];
  l.bytesPerLine = Le16(h + 66);  // the palette information word at 68 is not needed
  // The bounds are inclusive and are computed in 64 bits, so reversed or extreme values cannot
  // overflow before CheckDimensions sees them.
  l.width = int64_t(xmax) - xmin + 1, l.height = int64_t(ymax) - ymin + 1;
  if (!CheckDimensions(l.width, l.height, error)) return false;
  const bool supported = (bpp == 1 && planes >= 1 && planes <= 4) ||
                         ((bpp == 2 || bpp == 4) && planes == 1) ||
                         (bpp == 8 && (planes == 1 || planes == 3 || planes == 4));
  if (!supported) {
    error = QStringLiteral("Unsupported PCX layout: %1 bits, %2 planes").arg(bpp).arg(planes);
    return false;
  }
  // Each plane line must hold at least the width's bits: 100 pixels at 1 bit need 13 bytes.
  if (l.bytesPerLine < size_t((l.width * bpp + 7) / 8)) {
    error = QStringLiteral("Invalid PCX line length");
    return false;
  }
  const int bits = bpp * planes;  // for paletted layouts
  ReadPcxPalette(in, bits, l);

  params.Width = params.OriginalWidth = int(l.width);
  params.Height = params.OriginalHeight = int(l.height);
  params.DpiX = DpiOrDefault(hdpi);
  params.DpiY = DpiOrDefault(vdpi);
  params.ColorMap.clear();
  if (bits <= 8) {
    // Three 1-bit planes index 8 colours but are reported as 4 bits per sample.
    params.BitsPerSample = bits == 3 ? 4 : bits;
    params.SamplesPerPixel = 1;
    params.ColorMap.assign(l.pal.begin(), l.pal.begin() + l.palCount);
  } else {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = planes;
  }
  // Without an image, only the header and palette are read into params.
  if (!image) return true;
  return DecodePcxPixels(in, l, *image, error);
}

bool EncodePcx(const ImageBuffer& img, const ImageParams& params, ByteWriter& out,
               QString& error) {
  // The header stores width - 1 and height - 1 as 16-bit values, which caps each side at 65535.
  if (img.IsEmpty() || img.Width() > 0xFFFF || img.Height() > 0xFFFF) {
    error = QStringLiteral("PCX images must be 1 to 65535 pixels on each side");
    return false;
  }
  const int w = img.Width(), h = img.Height();
  const WriteLayout layout = ChooseLayout(img, params);
  // The default, when no listed layout is chosen, is 8-bit RGB in three planes. Bilevel is 1 bit x
  // 1 plane, Indexed4 is 1 bit x 4 planes and Indexed8 is 8 bits x 1 plane.
  int bpp = 8, planes = 3;
  IndexedImage indexed;
  if (layout == WriteLayout::Bilevel) {
    bpp = 1;
    planes = 1;
    MakeIndexed(img, params, 1, false, indexed);
  } else if (layout == WriteLayout::Indexed4) {
    bpp = 1;
    planes = 4;
    MakeIndexed(img, params, 4, false, indexed);
  } else if (layout == WriteLayout::Indexed8) {
    planes = 1;
    MakeIndexed(img, params, 8, false, indexed);
  }
  size_t bytesPerLine = size_t((int64_t(w) * bpp + 7) / 8);
  // 13 bytes are padded to 14. The padding bytes stay zero because line is cleared for every
  // plane.
  bytesPerLine += bytesPerLine & 1;  // even line length

  // The header is measured from `start`, so it pads to 128 bytes even when `out` already holds
  // data.
  const size_t start = out.size();
  out.u8(10);
  out.u8(5);
  out.u8(1);
  out.u8(uint32_t(bpp));
  out.u16le(0);
  out.u16le(0);
  out.u16le(uint32_t(w - 1));
  out.u16le(uint32_t(h - 1));
  out.u16le(uint32_t(std::clamp(params.DpiX, 0, 0xFFFF)));
  out.u16le(uint32_t(std::clamp(params.DpiY, 0, 0xFFFF)));
  // Only the 1-bit layouts take their palette from the header's 16 entries. The other layouts
  // write zeros here.
  for (int i = 0; i < 16; ++i) {
    const PaletteEntry e = (bpp == 1 && size_t(i) < indexed.palette.size()) ? indexed.palette[size_t(i)]
                                                                            : PaletteEntry{};
    out.u8(e.r);
    out.u8(e.g);
    out.u8(e.b);
  }
  out.u8(0);
  out.u8(uint32_t(planes));
  out.u16le(uint32_t(bytesPerLine));
  out.u16le(1);  // colour palette
  out.fill(kHeaderSize - (out.size() - start), 0);

  std::vector<uint8_t> line(bytesPerLine), coded;
  for (int y = 0; y < h; ++y) {
    // Each plane of each line is coded separately, so no run crosses a plane or a line, although
    // the reader accepts runs that do.
    for (int p = 0; p < planes; ++p) {
      std::fill(line.begin(), line.end(), 0);
      if (bpp == 1) {
        const uint8_t* idx = indexed.Row(y);
        for (int x = 0; x < w; ++x)
          if ((idx[x] >> p) & 1) line[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      } else if (planes == 1) {
        std::copy(indexed.Row(y), indexed.Row(y) + w, line.begin());
      } else if (img.Format() == PixelFormat::Rgb24) {
        // Buffer rows are BGR, so plane p (R, G, B) is read at byte offset 2 - p.
        const uint8_t* s = img.Row(y) + (2 - p);  // planes run R, G, B
        for (int x = 0; x < w; ++x, s += 3) line[size_t(x)] = *s;
      } else {
        // Any other format is written from its black-and-white pixels, as 255 or 0 in every plane.
        for (int x = 0; x < w; ++x) line[size_t(x)] = img.BwPixel(x, y) ? 255 : 0;
      }
      RleEncodeLine(line.data(), line.size(), out, coded);
    }
  }
  if (layout == WriteLayout::Indexed8) {
    // The 8-bit palette follows the pixel data after the 0C marker, where ReadPcxPalette looks for
    // it.
    out.u8(0x0C);
    for (const PaletteEntry& e : indexed.palette) {
      out.u8(e.r);
      out.u8(e.g);
      out.u8(e.b);
    }
  }
  return true;
}

bool WritePcx(const QString& path, const ImageBuffer& image, ImageParams& params,
              QString& error) {
  ByteWriter out;
  // The whole file is encoded in memory and written only when encoding succeeds.
  if (!EncodePcx(image, params, out, error)) return false;
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
