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
  PcxRle(const uint8_t* p, size_t n, bool encoded) : p_(p), n_(n), encoded_(encoded) {}
  // Fills `out` with `count` bytes; false when the data ends first.
  bool Fill(uint8_t* out, size_t count) {
    size_t i = 0;
    while (i < count) {
      if (run_ == 0) {
        if (pos_ >= n_) return false;
        const uint8_t b = p_[pos_++];
        if (encoded_ && b >= 0xC0) {
          if (pos_ >= n_) return false;
          run_ = b & 0x3F;
          value_ = p_[pos_++];
          continue;
        }
        out[i++] = b;
        continue;
      }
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

void RleEncodeLine(const uint8_t* p, size_t n, ByteWriter& out, std::vector<uint8_t>& tmp) {
  tmp.resize(2 * n);
  uint8_t* d = tmp.data();
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 63 && p[i + run] == p[i]) ++run;
    if (run > 1 || p[i] >= 0xC0) *d++ = uint8_t(0xC0 | run);
    *d++ = p[i];
    i += run;
  }
  out.bytes(tmp.data(), size_t(d - tmp.data()));
}

}  // namespace

bool ReadPcx(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size < kHeaderSize) {
    error = QStringLiteral("Truncated PCX header");
    return false;
  }
  const uint8_t* h = in.data;
  const int version = h[1], encoding = h[2], bpp = h[3];
  if (h[0] != 10 || version > 5 || encoding > 1) {
    error = QStringLiteral("Not a PCX file");
    return false;
  }
  const int xmin = Le16(h + 4), ymin = Le16(h + 6);
  const int xmax = Le16(h + 8), ymax = Le16(h + 10);
  const int hdpi = Le16(h + 12), vdpi = Le16(h + 14);
  const int planes = h[65];
  const size_t bytesPerLine = Le16(h + 66);
  const int paletteInfo = Le16(h + 68);
  const int64_t width = int64_t(xmax) - xmin + 1, height = int64_t(ymax) - ymin + 1;
  if (!CheckDimensions(width, height, error)) return false;
  const bool supported = (bpp == 1 && planes >= 1 && planes <= 4) ||
                         ((bpp == 2 || bpp == 4) && planes == 1) ||
                         (bpp == 8 && (planes == 1 || planes == 3 || planes == 4));
  if (!supported) {
    error = QStringLiteral("Unsupported PCX layout: %1 bits, %2 planes").arg(bpp).arg(planes);
    return false;
  }
  if (bytesPerLine < size_t((width * bpp + 7) / 8)) {
    error = QStringLiteral("Invalid PCX line length");
    return false;
  }
  const int bits = bpp * planes;  // for paletted layouts
  const bool paletted = bits <= 8;

  std::array<PaletteEntry, 256> pal{};
  int palCount = 0;
  bool bilevel = false, inverted = false;
  if (bits == 1) {
    PaletteEntry p2[2] = {{h[16], h[17], h[18]}, {h[19], h[20], h[21]}};
    if (p2[0] == p2[1] || version == 3) {
      p2[0] = {0, 0, 0};
      p2[1] = {255, 255, 255};
    }
    bilevel = IsBlackWhitePalette(p2, 2, inverted);
    pal[0] = p2[0];
    pal[1] = p2[1];
    palCount = 2;
  } else if (bits <= 4) {
    palCount = 1 << bits;
    bool allZero = true;
    for (int i = 0; i < 48; ++i) allZero &= h[16 + i] == 0;
    for (int i = 0; i < palCount; ++i) {
      const uint8_t* e = (version == 3 || allZero) ? kEgaPalette[i] : h + 16 + 3 * i;
      pal[size_t(i)] = PaletteEntry{e[0], e[1], e[2]};
    }
  } else if (bits == 8) {
    palCount = 256;
    if (in.size >= kHeaderSize + 769 && in.data[in.size - 769] == 0x0C) {
      const uint8_t* e = in.data + in.size - 768;
      for (int i = 0; i < 256; ++i) pal[size_t(i)] = PaletteEntry{e[3 * i], e[3 * i + 1], e[3 * i + 2]};
    } else {  // no palette: grey levels
      for (int i = 0; i < 256; ++i) pal[size_t(i)] = PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i)};
    }
  }

  params.Width = params.OriginalWidth = int(width);
  params.Height = params.OriginalHeight = int(height);
  params.DpiX = DpiOrDefault(hdpi);
  params.DpiY = DpiOrDefault(vdpi);
  params.ColorMap.clear();
  if (paletted) {
    params.BitsPerSample = bits == 3 ? 4 : bits;
    params.SamplesPerPixel = 1;
    params.ColorMap.assign(pal.begin(), pal.begin() + palCount);
  } else {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = planes;
  }
  (void)paletteInfo;
  if (!image) return true;

  const int w = int(width), ht = int(height);
  ImageBuffer out;
  if (!out.Allocate(w, ht, bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  ImageBuffer* alpha = planes == 4 && bpp == 8 ? &out.Alpha() : nullptr;
  PcxRle rle(in.data + kHeaderSize, in.size - kHeaderSize, encoding == 1);
  std::vector<uint8_t> line(bytesPerLine * size_t(planes));
  for (int y = 0; y < ht; ++y) {
    if (!rle.Fill(line.data(), line.size())) {
      error = QStringLiteral("Truncated PCX pixel data");
      return false;
    }
    uint8_t* d = out.Row(y);
    if (bilevel) {
      const size_t n = size_t((w + 7) / 8);
      for (size_t i = 0; i < n; ++i) d[i] = inverted ? uint8_t(~line[i]) : line[i];
    } else if (bpp == 8 && planes >= 3) {
      const uint8_t* r = line.data();
      const uint8_t* g = r + bytesPerLine;
      const uint8_t* b = g + bytesPerLine;
      for (int x = 0; x < w; ++x, d += 3) {
        d[0] = b[x];
        d[1] = g[x];
        d[2] = r[x];
      }
      if (alpha) std::copy(b + bytesPerLine, b + bytesPerLine + w, alpha->Row(y));
    } else {
      for (int x = 0; x < w; ++x, d += 3) {
        int v;
        if (planes == 1) {
          const int perByte = 8 / bpp;
          v = (line[size_t(x / perByte)] >> ((perByte - 1 - x % perByte) * bpp)) & ((1 << bpp) - 1);
        } else {  // one bit per plane, plane 0 the lowest bit
          v = 0;
          for (int p = 0; p < planes; ++p)
            v |= ((line[size_t(p) * bytesPerLine + size_t(x >> 3)] >> (7 - (x & 7))) & 1) << p;
        }
        const PaletteEntry& e = pal[size_t(v)];
        d[0] = e.b;
        d[1] = e.g;
        d[2] = e.r;
      }
    }
  }
  if (alpha) {
    out.SyncAlphaFull();
    if (out.Alpha().AlphaFull()) out.RemoveAlpha();
  }
  image->Swap(out);
  return true;
}

bool EncodePcx(const ImageBuffer& img, const ImageParams& params, ByteWriter& out,
               QString& error) {
  if (img.IsEmpty() || img.Width() > 0xFFFF || img.Height() > 0xFFFF) {
    error = QStringLiteral("PCX images must be 1 to 65535 pixels on each side");
    return false;
  }
  const int w = img.Width(), h = img.Height();
  const WriteLayout layout = ChooseLayout(img, params);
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
  bytesPerLine += bytesPerLine & 1;  // even line length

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
    for (int p = 0; p < planes; ++p) {
      std::fill(line.begin(), line.end(), 0);
      if (bpp == 1) {
        const uint8_t* idx = indexed.Row(y);
        for (int x = 0; x < w; ++x)
          if ((idx[x] >> p) & 1) line[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      } else if (planes == 1) {
        std::copy(indexed.Row(y), indexed.Row(y) + w, line.begin());
      } else if (img.Format() == PixelFormat::Rgb24) {
        const uint8_t* s = img.Row(y) + (2 - p);  // planes run R, G, B
        for (int x = 0; x < w; ++x, s += 3) line[size_t(x)] = *s;
      } else {
        for (int x = 0; x < w; ++x) line[size_t(x)] = img.BwPixel(x, y) ? 255 : 0;
      }
      RleEncodeLine(line.data(), line.size(), out, coded);
    }
  }
  if (layout == WriteLayout::Indexed8) {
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
  if (!EncodePcx(image, params, out, error)) return false;
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
