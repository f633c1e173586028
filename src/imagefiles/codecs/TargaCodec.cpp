// Truevision Targa: colour-mapped, true-colour and grey images, raw or run-length
// coded, any origin; the version 2 extension area supplies author and comments.
#include <QStringList>
#include <algorithm>
#include <cstring>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {

// The fixed header is always 18 bytes. The image name, the colour map and then the pixels follow
// it in that order.
constexpr size_t kHeaderSize = 18;
// ReadTgaExtension requires the extension area to be at least this many bytes, and WriteTarga
// writes exactly this many. The attributes byte is the last one, at offset 494.
constexpr size_t kExtensionSize = 495;
// It is compared with sizeof, so the zero byte is included and 18 bytes are matched. That is why
// the footer is looked for 18 bytes from the end and the extension offset 26 bytes from the end.
constexpr char kFooterSignature[] = "TRUEVISION-XFILE.";  // followed by a zero byte

struct Bgra {
  // The default is opaque black, which is also what a colour-map index outside the map decodes to.
  uint8_t b = 0, g = 0, r = 0, a = 255;
};

// It widens a 5-bit channel to 8 bits by repeating its top bits, so 0 maps to 0 and 31 to 255. For
// example, 16 becomes 128 | 4 = 132.
inline uint8_t Expand5(uint32_t v) { return uint8_t((v << 3) | (v >> 2)); }

// Decodes one stored pixel of `bytes` bytes (15/16 bits as 5-5-5 with an attribute bit).
inline Bgra DecodeTrueColour(const uint8_t* p, int depth) {
  Bgra c;
  // Depths up to 16 are one little-endian word with 5 bits per channel. Bit 15 becomes alpha,
  // either fully 0 or 255. Deeper pixels are stored blue, green, red and, at 32 bits, alpha.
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
  // Text ends at the first zero byte or after n bytes, then surrounding spaces are trimmed, so a
  // field padded with zeros or spaces comes back empty.
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return QString::fromLatin1(reinterpret_cast<const char*>(p), qsizetype(len)).trimmed();
}

// Reads raw or run-length packets, one pixel at a time.
class PixelStream {
 public:
  PixelStream(const uint8_t* p, size_t n, int bytes, bool rle)
      : p_(p), n_(n), bytes_(size_t(bytes)), rle_(rle) {}
  // Returns a pointer into the input for the next pixel, or nullptr once the data runs out. Packet
  // state persists between calls, so one run-length packet may cover the end of one row and the
  // start of the next.
  const uint8_t* Next() {
    if (!rle_) {
      if (bytes_ > n_ - pos_) return nullptr;
      const uint8_t* q = p_ + pos_;
      pos_ += bytes_;
      return q;
    }
    if (left_ == 0) {
      // A packet header gives a count in its low 7 bits plus one, so 1 to 128 pixels. Its high bit
      // selects a run. For example, 0x83 repeats one stored pixel four times, and 0x02 is followed
      // by three literal pixels.
      if (pos_ >= n_) return nullptr;
      const uint8_t h = p_[pos_++];
      left_ = (h & 0x7F) + 1;
      repeat_ = (h & 0x80) != 0;
      if (repeat_) {
        // A run stores its single pixel right after the header byte. current_ keeps pointing at it
        // for the rest of the packet.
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
  // The number of pixels still owed by the current packet. Zero means the next call reads a new
  // header byte.
  int left_ = 0;
  bool repeat_ = false;
  const uint8_t* current_ = nullptr;
};

// The fixed header fields, the texts and colour map that follow it, and what the
// extension area adds.
struct TgaFile {
  int idLength = 0, cmType = 0, type = 0;
  int cmFirst = 0, cmLength = 0, cmDepth = 0;
  int width = 0, height = 0, depth = 0, desc = 0;
  int baseType = 0;  // 1 colour-mapped, 2 true colour, 3 grey
  bool rle = false;
  QString imageName, author, comments;
  std::vector<Bgra> cmap;
  // The offset of the first pixel byte. ReadTgaColourMap sets it after the name and the colour
  // map.
  size_t pixelStart = 0;
  // TgaWantsAlpha applies the extension's attributes type only when this is 0 or above.
  int attributesType = -1;  // from the extension area, -1 without one
};

bool ReadTgaHeader(const CodecInput& in, TgaFile& t, QString& error) {
  if (!in.data || in.size < kHeaderSize) {
    error = QStringLiteral("Truncated Targa header");
    return false;
  }
  const uint8_t* h = in.data;
  // The header is read at fixed offsets. Bytes 8 to 11 are skipped and never read.
  t.idLength = h[0], t.cmType = h[1], t.type = h[2];
  t.cmFirst = Le16(h + 3), t.cmLength = Le16(h + 5);
  t.cmDepth = h[7];
  t.width = Le16(h + 12), t.height = Le16(h + 14);
  t.depth = h[16], t.desc = h[17];
  // The low three bits carry the base kind and bit 8 flags run-length coding. Only the raw types 1
  // to 3 and their run-length forms 9 to 11 get past the next check.
  t.baseType = t.type & 7;
  t.rle = (t.type & 8) != 0;
  const int type = t.type, cmType = t.cmType, cmDepth = t.cmDepth, depth = t.depth, baseType = t.baseType;
  if (cmType > 1 || (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11)) {
    error = QStringLiteral("Not a supported Targa file (type %1)").arg(type);
    return false;
  }
  if (cmType == 1 && cmDepth != 15 && cmDepth != 16 && cmDepth != 24 && cmDepth != 32) {
    error = QStringLiteral("Invalid Targa colour map entry size %1").arg(cmDepth);
    return false;
  }
  // Colour-mapped images need a map and 8- or 16-bit indexes. True colour accepts 15 to 32 bits,
  // and grey accepts 8 bits or 16 bits, which carry a second byte.
  const bool layoutOk = (baseType == 1 && cmType == 1 && (depth == 8 || depth == 16)) ||
                        (baseType == 2 && (depth == 15 || depth == 16 || depth == 24 || depth == 32)) ||
                        (baseType == 3 && (depth == 8 || depth == 16));
  if (!layoutOk) {
    error = QStringLiteral("Unsupported Targa layout: type %1, %2 bits").arg(type).arg(depth);
    return false;
  }
  return CheckDimensions(t.width, t.height, error);
}

// The image name and the colour map after the header; the pixel data follows them.
bool ReadTgaColourMap(const CodecInput& in, TgaFile& t, QString& error) {
  size_t pos = kHeaderSize;
  // The name is clamped to the bytes that remain. pos can then pass the end of the file, and that
  // case is caught just below before anything else is read.
  t.imageName = FixedText(in.data + pos, std::min<size_t>(size_t(t.idLength), in.size - pos));
  pos += size_t(t.idLength);
  // Entry size is rounded up to whole bytes, so a 15-bit entry takes 2 bytes. For example, 256
  // entries of 24 bits take 768 bytes.
  const size_t cmBytes = t.cmType == 1 ? size_t(t.cmLength) * size_t((t.cmDepth + 7) / 8) : 0;
  if (pos > in.size || cmBytes > in.size - pos) {
    error = QStringLiteral("Truncated Targa colour map");
    return false;
  }
  if (t.cmType == 1) {
    t.cmap.resize(size_t(t.cmLength));
    const int eb = (t.cmDepth + 7) / 8;
    for (int i = 0; i < t.cmLength; ++i) {
      // A 15-bit entry is decoded like a 16-bit one. The line after then makes every entry of 24
      // bits or less opaque, so only 32-bit entries keep an alpha value.
      t.cmap[size_t(i)] = DecodeTrueColour(in.data + pos + size_t(i) * size_t(eb), t.cmDepth == 15 ? 16 : t.cmDepth);
      if (t.cmDepth <= 24) t.cmap[size_t(i)].a = 255;
    }
  }
  t.pixelStart = pos + cmBytes;
  return true;
}

// Version 2 footer and extension area: author, comments and the alpha attributes type.
void ReadTgaExtension(const CodecInput& in, TgaFile& t) {
  // Files without the 18-byte signature at the very end are treated as version 1 and get no author
  // or comments.
  if (in.size < kHeaderSize + 26 ||
      std::memcmp(in.data + in.size - 18, kFooterSignature, sizeof kFooterSignature) != 0)
    return;
  const uint32_t ext = Le32(in.data + in.size - 26);
  // The extension offset must point past the header and leave a full extension area before the
  // 26-byte footer. The area's own size field must also claim at least that size.
  if (ext >= kHeaderSize && ext <= in.size - 26 && in.size - 26 - ext >= kExtensionSize &&
      Le16(in.data + ext) >= kExtensionSize) {
    const uint8_t* e = in.data + ext;
    t.author = FixedText(e + 2, 41);
    QStringList lines;
    // The comment block is four lines of 81 bytes starting at offset 43. Empty trailing lines are
    // then dropped so that the join adds no stray line breaks.
    for (int i = 0; i < 4; ++i) lines << FixedText(e + 43 + 81 * i, 81);
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    t.comments = lines.join(QLatin1Char('\n'));
    t.attributesType = e[494];
  }
}

// True when the pixels carry alpha worth reading.
bool TgaWantsAlpha(const TgaFile& t) {
  const int depth = t.depth, baseType = t.baseType;
  // The low four descriptor bits give the number of alpha bits. A candidate depth with zero alpha
  // bits therefore reads no alpha.
  const int alphaBits = t.desc & 0x0F;
  bool wantAlpha = (depth == 32 || (baseType == 2 && depth == 16) || (baseType == 3 && depth == 16) ||
                    (baseType == 1 && t.cmDepth == 32)) &&
                   alphaBits > 0;
  // An extension area, when present, can only take alpha away: it keeps it for attribute types 3
  // and 4 only.
  if (t.attributesType >= 0) wantAlpha = wantAlpha && (t.attributesType == 3 || t.attributesType == 4);
  // 16-bit grey always reads its second byte as alpha, whatever the descriptor or the extension
  // says.
  if (baseType == 3 && depth == 16) wantAlpha = true;
  return wantAlpha;
}

void SetTgaParams(const TgaFile& t, bool wantAlpha, ImageParams& params) {
  params.Width = params.OriginalWidth = t.width;
  params.Height = params.OriginalHeight = t.height;
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  params.ColorMap.clear();
  if (t.baseType == 1) {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 1;
    // At most 256 entries are copied, even when the map is longer. The entries' alpha is not part
    // of the palette.
    for (int i = 0; i < std::min(t.cmLength, 256); ++i)
      params.ColorMap.push_back(PaletteEntry{t.cmap[size_t(i)].r, t.cmap[size_t(i)].g, t.cmap[size_t(i)].b});
  } else if (t.baseType == 3) {
    params.BitsPerSample = 8;
    // 16-bit grey reports two samples, grey plus alpha. True colour reports four only when 32-bit
    // pixels also have alpha that is wanted.
    params.SamplesPerPixel = t.depth == 16 ? 2 : 1;
  } else {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = (t.depth == 32 && wantAlpha) ? 4 : 3;
  }
  params.TargaImageName = t.imageName;
  params.TargaAuthor = t.author;
  params.TargaDescriptor = t.comments;
}

// Decodes the pixel packets in the file's row and column order.
bool DecodeTgaPixels(const CodecInput& in, const TgaFile& t, bool wantAlpha, ImageBuffer& image,
                     QString& error) {
  const int width = t.width, height = t.height, depth = t.depth, baseType = t.baseType;
  ImageBuffer out;
  // Every kind of Targa image is decoded to Rgb24. Alpha goes into a separate Gray8 buffer that is
  // attached at the end.
  if (!out.Allocate(width, height, PixelFormat::Rgb24)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  ImageBuffer alphaBuf;
  if (wantAlpha && !alphaBuf.Allocate(width, height, PixelFormat::Gray8)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  const bool topDown = (t.desc & 0x20) != 0, rightToLeft = (t.desc & 0x10) != 0;
  const int bytes = (depth + 7) / 8;
  PixelStream stream(in.data + t.pixelStart, in.size - t.pixelStart, bytes, t.rle);
  bool anyAlpha = false;
  for (int row = 0; row < height; ++row) {
    // Without the top-origin bit, rows arrive bottom first. With height 100, stream row 0 lands in
    // buffer row 99.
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
        // Stored indexes are offset by the map's first entry. With cmFirst 16, a stored 20 picks
        // entry 4. An index outside the map leaves c opaque black.
        const int v = (depth == 8 ? p[0] : Le16(p)) - t.cmFirst;
        if (v >= 0 && v < t.cmLength) c = t.cmap[size_t(v)];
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
        // This records whether any pixel has nonzero alpha, which the check after the loop uses.
        anyAlpha |= c.a != 0;
      }
    }
  }
  // A channel that is zero everywhere is unused space, not transparency.
  if (wantAlpha && anyAlpha) {
    // SyncAlphaFull runs after the channel is attached. A channel that Alpha().AlphaFull() then
    // reports is removed again, leaving plain Rgb24.
    out.SetAlphaChannel(std::move(alphaBuf));
    out.SyncAlphaFull();
    if (out.Alpha().AlphaFull()) out.RemoveAlpha();
  }
  image.Swap(out);
  return true;
}

}  // namespace

bool ReadTarga(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  TgaFile t;
  // The order matters: the colour map step sets pixelStart, and the extension supplies the
  // attributes type that TgaWantsAlpha reads. Header errors stop the read, while a missing or bad
  // extension is simply ignored.
  if (!ReadTgaHeader(in, t, error) || !ReadTgaColourMap(in, t, error)) return false;
  ReadTgaExtension(in, t);
  const bool wantAlpha = TgaWantsAlpha(t);
  SetTgaParams(t, wantAlpha, params);
  // With a null image only params are filled, and no pixels are decoded.
  if (!image) return true;
  return DecodeTgaPixels(in, t, wantAlpha, *image, error);
}

bool WriteTarga(const QString& path, const ImageBuffer& image, ImageParams& params,
                QString& error) {
  // The header stores width and height as 16-bit fields, so larger images cannot be written.
  if (image.IsEmpty() || image.Width() > 0xFFFF || image.Height() > 0xFFFF) {
    error = QStringLiteral("Targa images must be 1 to 65535 pixels on each side");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  WriteLayout layout = ChooseLayout(image, params);
  // Transparency overrides the chosen layout, because only the 32-bit form carries alpha.
  if (image.HasTransparency()) layout = WriteLayout::Rgba32;
  // A grey-only image in a bilevel or indexed layout is written as 8-bit grey with no map. A
  // bilevel layout that is not grey-only is neither grey nor mapped, so it falls through to
  // 24-bit.
  const bool gray = (layout == WriteLayout::Bilevel || layout == WriteLayout::Indexed4 ||
                     layout == WriteLayout::Indexed8) &&
                    image.IsGrayOnly();
  const bool mapped = !gray && (layout == WriteLayout::Indexed4 || layout == WriteLayout::Indexed8);
  IndexedImage indexed;
  if (mapped) MakeIndexed(image, params, layout == WriteLayout::Indexed4 ? 4 : 8, false, indexed);
  // Indexes are written one byte each even for Indexed4. Every other case writes whole bytes per
  // pixel.
  const int depth = (gray || mapped) ? 8 : layout == WriteLayout::Rgba32 ? 32 : 24;

  const QByteArray id = params.TargaImageName.toLatin1().left(255);
  ByteWriter out;
  out.u8(uint32_t(id.size()));
  out.u8(mapped ? 1 : 0);
  // The image type is 1 for colour-mapped, 3 for grey and 2 for true colour, always without
  // run-length coding. The map entry size is 24 bits and the map starts at entry 0.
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
      // Palette entries go out blue first, the byte order DecodeTrueColour expects for 24-bit
      // entries.
      out.u8(e.b);
      out.u8(e.g);
      out.u8(e.r);
    }
  const ImageBuffer* alpha = image.AlphaIfAny();
  // The extra 600 bytes cover the 495-byte extension area and the 26-byte footer written after the
  // pixels.
  out.reserve(out.size() + size_t(w) * size_t(h) * size_t(depth / 8) + 600);
  const size_t rowBytes = size_t(w) * size_t(depth / 8);
  std::vector<uint8_t> row(rowBytes);
  // Rows go out last row first, which matches the bottom-left origin given in the descriptor.
  for (int y = h - 1; y >= 0; --y) {
    if (mapped) {
      out.bytes(indexed.Row(y), size_t(w));
      continue;
    }
    // Rgb24 rows are already stored blue, green, red, so 24-bit output copies them directly.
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
        // Without an alpha buffer, 32-bit pixels are written fully opaque.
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
  // The author is cut to 40 characters so its 41-byte field always ends with a zero byte. Comment
  // lines are cut to 80 characters in 81 bytes, and any line after the fourth is dropped.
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
  // This byte lands at offset 494 of the extension area, the byte ReadTgaExtension reads back as
  // the attributes type.
  out.u8(depth == 32 ? 3 : 0);  // attributes: alpha present, or none
  // The footer is the extension offset, then a zero developer-area offset, then the signature with
  // its zero byte: 26 bytes in all.
  out.u32le(uint32_t(ext));
  out.u32le(0);
  out.bytes(kFooterSignature, sizeof kFooterSignature);
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
