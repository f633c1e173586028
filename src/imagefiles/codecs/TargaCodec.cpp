// Truevision Targa: colour-mapped, true-colour and grey images, raw or run-length
// coded, any origin; the version 2 extension area supplies author and comments.
#include <QStringList>
#include <algorithm>
#include <cstring>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {

constexpr size_t kHeaderSize = 18;
constexpr size_t kExtensionSize = 495;
constexpr char kFooterSignature[] = "TRUEVISION-XFILE.";  // followed by a zero byte

struct Bgra {
  uint8_t b = 0, g = 0, r = 0, a = 255;
};

inline uint8_t Expand5(uint32_t v) { return uint8_t((v << 3) | (v >> 2)); }

// Decodes one stored pixel of `bytes` bytes (15/16 bits as 5-5-5 with an attribute bit).
inline Bgra DecodeTrueColour(const uint8_t* p, int depth) {
  Bgra c;
  if (depth <= 16) {
    const uint32_t v = Le16(p);
    c.r = Expand5((v >> 10) & 31);
    c.g = Expand5((v >> 5) & 31);
    c.b = Expand5(v & 31);
    c.a = (v & 0x8000) ? 255 : 0;
  } else {
    c.b = p[0];
    c.g = p[1];
    c.r = p[2];
    c.a = depth == 32 ? p[3] : 255;
  }
  return c;
}

QString FixedText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return QString::fromLatin1(reinterpret_cast<const char*>(p), qsizetype(len)).trimmed();
}

// Reads raw or run-length packets, one pixel at a time.
class PixelStream {
 public:
  PixelStream(const uint8_t* p, size_t n, int bytes, bool rle)
      : p_(p), n_(n), bytes_(size_t(bytes)), rle_(rle) {}
  const uint8_t* Next() {
    if (!rle_) {
      if (bytes_ > n_ - pos_) return nullptr;
      const uint8_t* q = p_ + pos_;
      pos_ += bytes_;
      return q;
    }
    if (left_ == 0) {
      if (pos_ >= n_) return nullptr;
      const uint8_t h = p_[pos_++];
      left_ = (h & 0x7F) + 1;
      repeat_ = (h & 0x80) != 0;
      if (repeat_) {
        if (bytes_ > n_ - pos_) return nullptr;
        current_ = p_ + pos_;
        pos_ += bytes_;
      }
    }
    --left_;
    if (repeat_) return current_;
    if (bytes_ > n_ - pos_) return nullptr;
    const uint8_t* q = p_ + pos_;
    pos_ += bytes_;
    return q;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t bytes_;
  bool rle_;
  size_t pos_ = 0;
  int left_ = 0;
  bool repeat_ = false;
  const uint8_t* current_ = nullptr;
};

}  // namespace

bool ReadTarga(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size < kHeaderSize) {
    error = QStringLiteral("Truncated Targa header");
    return false;
  }
  const uint8_t* h = in.data;
  const int idLength = h[0], cmType = h[1], type = h[2];
  const int cmFirst = Le16(h + 3), cmLength = Le16(h + 5);
  const int cmDepth = h[7];
  const int width = Le16(h + 12), height = Le16(h + 14);
  const int depth = h[16], desc = h[17];
  const int baseType = type & 7;
  const bool rle = (type & 8) != 0;
  if (cmType > 1 || (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11)) {
    error = QStringLiteral("Not a supported Targa file (type %1)").arg(type);
    return false;
  }
  if (cmType == 1 && cmDepth != 15 && cmDepth != 16 && cmDepth != 24 && cmDepth != 32) {
    error = QStringLiteral("Invalid Targa colour map entry size %1").arg(cmDepth);
    return false;
  }
  const bool layoutOk = (baseType == 1 && cmType == 1 && (depth == 8 || depth == 16)) ||
                        (baseType == 2 && (depth == 15 || depth == 16 || depth == 24 || depth == 32)) ||
                        (baseType == 3 && (depth == 8 || depth == 16));
  if (!layoutOk) {
    error = QStringLiteral("Unsupported Targa layout: type %1, %2 bits").arg(type).arg(depth);
    return false;
  }
  if (!CheckDimensions(width, height, error)) return false;

  size_t pos = kHeaderSize;
  const QString imageName = FixedText(h + pos, std::min<size_t>(size_t(idLength), in.size - pos));
  pos += size_t(idLength);
  std::vector<Bgra> cmap;
  const size_t cmBytes = cmType == 1 ? size_t(cmLength) * size_t((cmDepth + 7) / 8) : 0;
  if (pos > in.size || cmBytes > in.size - pos) {
    error = QStringLiteral("Truncated Targa colour map");
    return false;
  }
  if (cmType == 1) {
    cmap.resize(size_t(cmLength));
    const int eb = (cmDepth + 7) / 8;
    for (int i = 0; i < cmLength; ++i) {
      cmap[size_t(i)] = DecodeTrueColour(in.data + pos + size_t(i) * size_t(eb), cmDepth == 15 ? 16 : cmDepth);
      if (cmDepth <= 24) cmap[size_t(i)].a = 255;
    }
  }
  pos += cmBytes;

  // Version 2 footer and extension area.
  int attributesType = -1;
  QString author, comments;
  if (in.size >= kHeaderSize + 26 &&
      std::memcmp(in.data + in.size - 18, kFooterSignature, sizeof kFooterSignature) == 0) {
    const uint32_t ext = Le32(in.data + in.size - 26);
    if (ext >= kHeaderSize && ext <= in.size - 26 && in.size - 26 - ext >= kExtensionSize &&
        Le16(in.data + ext) >= kExtensionSize) {
      const uint8_t* e = in.data + ext;
      author = FixedText(e + 2, 41);
      QStringList lines;
      for (int i = 0; i < 4; ++i) lines << FixedText(e + 43 + 81 * i, 81);
      while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
      comments = lines.join(QLatin1Char('\n'));
      attributesType = e[494];
    }
  }

  const int alphaBits = desc & 0x0F;
  bool wantAlpha = (depth == 32 || (baseType == 2 && depth == 16) || (baseType == 3 && depth == 16) ||
                    (baseType == 1 && cmDepth == 32)) &&
                   alphaBits > 0;
  if (attributesType >= 0) wantAlpha = wantAlpha && (attributesType == 3 || attributesType == 4);
  if (baseType == 3 && depth == 16) wantAlpha = true;

  params.Width = params.OriginalWidth = width;
  params.Height = params.OriginalHeight = height;
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  params.ColorMap.clear();
  if (baseType == 1) {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 1;
    for (int i = 0; i < std::min(cmLength, 256); ++i)
      params.ColorMap.push_back(PaletteEntry{cmap[size_t(i)].r, cmap[size_t(i)].g, cmap[size_t(i)].b});
  } else if (baseType == 3) {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = depth == 16 ? 2 : 1;
  } else {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = (depth == 32 && wantAlpha) ? 4 : 3;
  }
  params.TargaImageName = imageName;
  params.TargaAuthor = author;
  params.TargaDescriptor = comments;
  if (!image) return true;

  ImageBuffer out;
  if (!out.Allocate(width, height, PixelFormat::Rgb24)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  ImageBuffer alphaBuf;
  if (wantAlpha && !alphaBuf.Allocate(width, height, PixelFormat::Gray8)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  const bool topDown = (desc & 0x20) != 0, rightToLeft = (desc & 0x10) != 0;
  const int bytes = (depth + 7) / 8;
  PixelStream stream(in.data + pos, in.size - pos, bytes, rle);
  bool anyAlpha = false;
  for (int row = 0; row < height; ++row) {
    const int y = topDown ? row : height - 1 - row;
    uint8_t* d = out.Row(y);
    uint8_t* a = wantAlpha ? alphaBuf.Row(y) : nullptr;
    for (int col = 0; col < width; ++col) {
      const uint8_t* p = stream.Next();
      if (!p) {
        error = QStringLiteral("Truncated Targa pixel data");
        return false;
      }
      Bgra c;
      if (baseType == 1) {
        const int v = (depth == 8 ? p[0] : Le16(p)) - cmFirst;
        if (v >= 0 && v < cmLength) c = cmap[size_t(v)];
      } else if (baseType == 3) {
        c.b = c.g = c.r = p[0];
        c.a = depth == 16 ? p[1] : 255;
      } else {
        c = DecodeTrueColour(p, depth);
      }
      const int x = rightToLeft ? width - 1 - col : col;
      uint8_t* q = d + size_t(x) * 3;
      q[0] = c.b;
      q[1] = c.g;
      q[2] = c.r;
      if (a) {
        a[x] = c.a;
        anyAlpha |= c.a != 0;
      }
    }
  }
  // A channel that is zero everywhere is unused space, not transparency.
  if (wantAlpha && anyAlpha) {
    out.SetAlphaChannel(std::move(alphaBuf));
    out.SyncAlphaFull();
    if (out.Alpha().AlphaFull()) out.RemoveAlpha();
  }
  image->Swap(out);
  return true;
}

bool WriteTarga(const QString& path, const ImageBuffer& image, ImageParams& params,
                QString& error) {
  if (image.IsEmpty() || image.Width() > 0xFFFF || image.Height() > 0xFFFF) {
    error = QStringLiteral("Targa images must be 1 to 65535 pixels on each side");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  WriteLayout layout = ChooseLayout(image, params);
  if (image.HasTransparency()) layout = WriteLayout::Rgba32;
  const bool gray = (layout == WriteLayout::Bilevel || layout == WriteLayout::Indexed4 ||
                     layout == WriteLayout::Indexed8) &&
                    image.IsGrayOnly();
  const bool mapped = !gray && (layout == WriteLayout::Indexed4 || layout == WriteLayout::Indexed8);
  IndexedImage indexed;
  if (mapped) MakeIndexed(image, params, layout == WriteLayout::Indexed4 ? 4 : 8, false, indexed);
  const int depth = (gray || mapped) ? 8 : layout == WriteLayout::Rgba32 ? 32 : 24;

  const QByteArray id = params.TargaImageName.toLatin1().left(255);
  ByteWriter out;
  out.u8(uint32_t(id.size()));
  out.u8(mapped ? 1 : 0);
  out.u8(mapped ? 1 : gray ? 3 : 2);
  out.u16le(0);
  out.u16le(mapped ? uint32_t(indexed.palette.size()) : 0);
  out.u8(mapped ? 24 : 0);
  out.u16le(0);
  out.u16le(0);
  out.u16le(uint32_t(w));
  out.u16le(uint32_t(h));
  out.u8(uint32_t(depth));
  out.u8(depth == 32 ? 8 : 0);  // bottom-left origin; alpha bits
  out.bytes(id.constData(), size_t(id.size()));
  if (mapped)
    for (const PaletteEntry& e : indexed.palette) {
      out.u8(e.b);
      out.u8(e.g);
      out.u8(e.r);
    }
  const ImageBuffer* alpha = image.AlphaIfAny();
  out.reserve(out.size() + size_t(w) * size_t(h) * size_t(depth / 8) + 600);
  const size_t rowBytes = size_t(w) * size_t(depth / 8);
  std::vector<uint8_t> row(rowBytes);
  for (int y = h - 1; y >= 0; --y) {
    if (mapped) {
      out.bytes(indexed.Row(y), size_t(w));
      continue;
    }
    if (depth == 24 && image.Format() == PixelFormat::Rgb24) {
      out.bytes(image.Row(y), rowBytes);
      continue;
    }
    const uint8_t* a = alpha ? alpha->Row(y) : nullptr;
    uint8_t* d = row.data();
    for (int x = 0; x < w; ++x) {
      uint8_t b, g, r;
      PixelBgr(image, x, y, b, g, r);
      if (gray) {
        *d++ = r;
        continue;
      }
      d[0] = b;
      d[1] = g;
      d[2] = r;
      if (depth == 32) {
        d[3] = a ? a[x] : 255;
        d += 4;
      } else {
        d += 3;
      }
    }
    out.bytes(row.data(), rowBytes);
  }

  // Extension area with author and comments, then the version 2 footer.
  const size_t ext = out.size();
  out.u16le(kExtensionSize);
  out.fixedText(params.TargaAuthor.toLatin1().left(40), 41);
  const QStringList lines = params.TargaDescriptor.split(QLatin1Char('\n'));
  for (int i = 0; i < 4; ++i)
    out.fixedText(i < lines.size() ? lines[i].toLatin1().left(80) : QByteArray(), 81);
  out.fill(12 + 41 + 6 + 41 + 3, 0);  // date, job name and time, software id and version
  out.u32le(0);                       // key colour
  out.u16le(0);                       // pixel aspect ratio unset
  out.u16le(0);
  out.u16le(0);  // gamma unset
  out.u16le(0);
  out.u32le(0);  // colour correction, postage stamp, scan line table
  out.u32le(0);
  out.u32le(0);
  out.u8(depth == 32 ? 3 : 0);  // attributes: alpha present, or none
  out.u32le(uint32_t(ext));
  out.u32le(0);
  out.bytes(kFooterSignature, sizeof kFooterSignature);
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
