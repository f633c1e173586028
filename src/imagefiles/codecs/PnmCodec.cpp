// Netpbm bitmaps, grey maps and pixmaps: P1 to P6, plain and raw, maxval up to 65535
// (scaled to 8 bits). Header comments are kept.
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {

// Exactly six ASCII white-space bytes count as separators, and no byte above 127 does.
inline bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A read cursor over a borrowed byte range. ReadPnm also moves the position directly with setPos
// when it reads raw pixel rows.
class PnmScanner {
 public:
  PnmScanner(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t pos() const { return pos_; }
  void setPos(size_t p) { pos_ = p; }

  // Skips white space and comments; comment texts are collected when `comments` is set.
  void SkipSpace(QStringList* comments) {
    while (pos_ < n_) {
      // A comment runs up to CR or LF. The line end itself is skipped as white space on the next
      // pass, so comments can appear between any two header numbers.
      if (IsSpace(p_[pos_])) {
        ++pos_;
      } else if (p_[pos_] == '#') {
        const size_t start = ++pos_;
        while (pos_ < n_ && p_[pos_] != '\n' && p_[pos_] != '\r') ++pos_;
        if (comments)
          comments->append(QString::fromLatin1(reinterpret_cast<const char*>(p_ + start),
                                               qsizetype(pos_ - start)).trimmed());
      } else {
        break;
      }
    }
  }
  // Reads an unsigned decimal number (at most `limit`) after white space and comments.
  bool Number(uint32_t limit, uint32_t& value, QStringList* comments = nullptr) {
    SkipSpace(comments);
    // At least one digit is required, so a sign, a letter or the end of the data fails.
    if (pos_ >= n_ || p_[pos_] < '0' || p_[pos_] > '9') return false;
    uint64_t v = 0;
    while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') {
      v = v * 10 + uint64_t(p_[pos_++] - '0');
      // The limit is checked after each digit, so v never exceeds the limit and the next multiply
      // by 10 stays within 64 bits. With limit 65535, the text 65536 fails on its last digit.
      if (v > limit) return false;
    }
    value = uint32_t(v);
    return true;
  }
  // One pixel of a plain bitmap: a single '0' or '1', separators optional.
  bool Bit(bool& black) {
    SkipSpace(nullptr);
    // Only one digit is read per call, so an unseparated 0101 gives four pixels.
    if (pos_ >= n_ || (p_[pos_] != '0' && p_[pos_] != '1')) return false;
    black = p_[pos_++] == '1';
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

bool ReadPnm(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size < 3 || in.data[0] != 'P' || in.data[1] < '1' || in.data[1] > '6') {
    error = QStringLiteral("Not a PNM file");
    return false;
  }
  // Kinds 1 and 4 are bitmaps, 3 and 6 are colour, and 4 to 6 are the raw forms.
  const int kind = in.data[1] - '0';
  const bool bitmap = kind == 1 || kind == 4, colour = kind == 3 || kind == 6;
  const bool raw = kind >= 4;
  PnmScanner s(in.data, in.size);
  s.setPos(2);
  QStringList comments;
  // maxval starts at 1 because bitmaps have no maxval field. It then passes the zero check and
  // fixes 1 bit per sample.
  uint32_t width = 0, height = 0, maxval = 1;
  // Sides are capped at the int range so the later int conversions hold. Header comments are
  // gathered only while these numbers are read.
  if (!s.Number(0x7FFFFFFF, width, &comments) || !s.Number(0x7FFFFFFF, height, &comments) ||
      (!bitmap && !s.Number(65535, maxval, &comments))) {
    error = QStringLiteral("Invalid PNM header");
    return false;
  }
  // A zero maxval would divide by zero when the scale table is built.
  if (maxval == 0) {
    error = QStringLiteral("Invalid PNM maximum value");
    return false;
  }
  if (!CheckDimensions(width, height, error)) return false;
  // A single white-space character separates the header from raw data.
  if (raw) {
    // Number stops at the first non-digit, so this byte directly follows the last header number.
    // Exactly one byte is skipped, and raw data that starts with a white-space value is read as
    // data.
    if (s.pos() >= in.size || !IsSpace(in.data[s.pos()])) {
      error = QStringLiteral("Invalid PNM header");
      return false;
    }
    s.setPos(s.pos() + 1);
  }

  params.Width = params.OriginalWidth = int(width);
  params.Height = params.OriginalHeight = int(height);
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  params.ColorMap.clear();
  // Values above 255 report 16 bits per sample, although the pixels themselves are reduced to 8
  // bits.
  params.BitsPerSample = bitmap ? 1 : maxval > 255 ? 16 : 8;
  params.SamplesPerPixel = colour ? 3 : 1;
  params.PnmComments = comments;
  // A null image means only the header is wanted, and params are already complete.
  if (!image) return true;

  const int w = int(width), h = int(height);
  ImageBuffer out;
  if (!out.Allocate(w, h, bitmap ? PixelFormat::Bw1 : PixelFormat::Rgb24)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  const QString truncated = QStringLiteral("Truncated PNM pixel data");
  if (bitmap) {
    // Each row is padded to whole bytes, so a width of 10 takes 2 bytes.
    const size_t rowBytes = size_t((w + 7) / 8);
    for (int y = 0; y < h; ++y) {
      uint8_t* d = out.Row(y);
      if (raw) {
        // The position never passes in.size, so this subtraction cannot wrap.
        if (rowBytes > in.size - s.pos()) return error = truncated, false;
        const uint8_t* p = in.data + s.pos();
        // In the buffer a set bit is white, as the SetBwPixel call with !black below shows. The
        // padding bits at the row end are inverted as well.
        for (size_t i = 0; i < rowBytes; ++i) d[i] = uint8_t(~p[i]);  // 1 is black
        s.setPos(s.pos() + rowBytes);
      } else {
        for (int x = 0; x < w; ++x) {
          bool black;
          if (!s.Bit(black)) return error = truncated, false;
          out.SetBwPixel(x, y, !black);
        }
      }
    }
    image->Swap(out);
    return true;
  }

  // Samples are scaled from 0..maxval to 0..255; larger values count as maxval.
  std::vector<uint8_t> scale(size_t(maxval) + 1);
  // Each value is rounded to the nearest 8-bit level. With maxval 1023, v = 512 gives (130560 +
  // 511) / 1023 = 128; with maxval 1, the two values map to 0 and 255.
  for (uint32_t v = 0; v <= maxval; ++v) scale[v] = uint8_t((uint64_t(v) * 255 + maxval / 2) / maxval);
  const int channels = colour ? 3 : 1;
  // When maxval exceeds 255, raw samples are two bytes each and read big-endian.
  const size_t sampleBytes = maxval > 255 ? 2 : 1;
  const size_t rowBytes = size_t(w) * size_t(channels) * sampleBytes;
  uint32_t sample[3];
  for (int y = 0; y < h; ++y) {
    uint8_t* d = out.Row(y);
    const uint8_t* p = nullptr;
    if (raw) {
      // The whole row is checked once, so the sample loop below reads through p without further
      // bounds checks.
      if (rowBytes > in.size - s.pos()) return error = truncated, false;
      p = in.data + s.pos();
      s.setPos(s.pos() + rowBytes);
    }
    for (int x = 0; x < w; ++x, d += 3) {
      for (int c = 0; c < channels; ++c) {
        if (raw) {
          sample[c] = sampleBytes == 2 ? Be16(p) : p[0];
          p += sampleBytes;
        } else if (!s.Number(0xFFFFFFFF, sample[c])) {
          return error = truncated, false;
        }
        sample[c] = scale[std::min(sample[c], maxval)];
      }
      if (colour) {
        // The buffer stores each pixel blue first, so the first file sample, red, goes last.
        d[0] = uint8_t(sample[2]);
        d[1] = uint8_t(sample[1]);
        d[2] = uint8_t(sample[0]);
      } else {
        // A grey sample is copied into all three bytes.
        d[0] = d[1] = d[2] = uint8_t(sample[0]);
      }
    }
  }
  image->Swap(out);
  return true;
}

bool WritePnm(const QString& path, const ImageBuffer& image, ImageParams& params,
              QString& error) {
  if (image.IsEmpty()) {
    error = QStringLiteral("Empty image");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  // The output kind follows params, not the pixels: one sample of at most 1 bit writes a bitmap,
  // whatever the buffer holds.
  const bool bitmap = params.SamplesPerPixel == 1 && params.BitsPerSample <= 1;
  const bool gray = !bitmap && params.SamplesPerPixel == 1 && image.IsGrayOnly();
  const bool deep = !bitmap && params.BitsPerSample > 8;

  QByteArray header = bitmap ? "P4\n" : gray ? "P5\n" : "P6\n";
  // Each comment is split at CR and LF so that every line carries its own "# " prefix and no text
  // can end the comment early.
  for (const QString& comment : params.PnmComments)
    for (const QString& line : comment.split(QRegularExpression(QStringLiteral("[\r\n]"))))
      header += "# " + line.toLatin1() + "\n";
  header += QByteArray::number(w) + ' ' + QByteArray::number(h) + '\n';
  // Bitmaps have no maxval line, and deep output declares 65535.
  if (!bitmap) header += deep ? "65535\n" : "255\n";

  ByteWriter out;
  out.bytes(header.constData(), size_t(header.size()));
  if (bitmap) {
    IndexedImage indexed;
    MakeIndexed(image, params, 1, false, indexed);
    const size_t rowBytes = size_t((w + 7) / 8);
    std::vector<uint8_t> row(rowBytes);
    for (int y = 0; y < h; ++y) {
      // The row is cleared each time because bits are only ORed in, and padding bits past the
      // width stay zero.
      std::fill(row.begin(), row.end(), 0);
      const uint8_t* idx = indexed.Row(y);
      for (int x = 0; x < w; ++x)
        if (!idx[x]) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));  // 1 is black
      out.bytes(row.data(), rowBytes);
    }
    return SaveBytes(path, out.buffer(), error);
  }
  const size_t sampleBytes = deep ? 2 : 1;
  const size_t rowBytes = size_t(w) * (gray ? 1 : 3) * sampleBytes;
  out.reserve(out.size() + rowBytes * size_t(h));
  std::vector<uint8_t> row(rowBytes);
  for (int y = 0; y < h; ++y) {
    uint8_t* d = row.data();
    // In deep output the byte is written twice, which equals v * 257 stored big-endian. For
    // example, 128 becomes 0x8080 = 32896, and 255 becomes 65535.
    auto sample = [&](uint8_t v) {
      *d++ = v;
      if (deep) *d++ = v;  // v * 257, big-endian
    };
    for (int x = 0; x < w; ++x) {
      uint8_t b, g, r;
      PixelBgr(image, x, y, b, g, r);
      if (gray) {
        // Grey output keeps only the red byte, relying on the image having been found grey only.
        sample(r);
      } else {
        sample(r);
        sample(g);
        sample(b);
      }
    }
    out.bytes(row.data(), rowBytes);
  }
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
