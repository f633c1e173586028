// Wireless bitmap, type 0: a bilevel picture, 1 = white, rows padded to whole bytes.
#include <algorithm>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {

// Multi-byte integer: 7 bits per byte, high bit set on all but the last byte.
bool ReadMbInt(ByteReader& r, uint32_t& value) {
  // Reads at most five 7-bit groups, most significant first. Example: 0x81 0x00 gives 128. More
  // than five continuation bytes, or the input ending, fails.
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    const uint8_t b = r.u8();
    if (!r.ok()) return false;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      // Values above the signed 32-bit range are rejected, so later casts to int keep them
      // positive.
      if (v > 0x7FFFFFFF) return false;
      value = uint32_t(v);
      return true;
    }
  }
  return false;
}

// Collects the 7-bit groups least significant first and writes them in reverse with continuation
// bits. Example: 300 gives tmp = {0x2C, 0x02}, written as 0x82 0x2C. Zero writes a single 0 byte.
void WriteMbInt(ByteWriter& out, uint32_t v) {
  uint8_t tmp[5];
  int n = 0;
  do {
    tmp[n++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.u8(uint32_t(tmp[--n] | 0x80));
  out.u8(tmp[0]);
}

}  // namespace

bool ReadWbmp(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  ByteReader r(in.data, in.size);
  uint32_t type = 0;
  if (!ReadMbInt(r, type) || type != 0) {
    error = QStringLiteral("Not a supported WBMP file");
    return false;
  }
  const uint8_t fixHeader = r.u8();
  // A fixed header with any of its low five bits set is rejected.
  if (!r.ok() || (fixHeader & 0x1F) != 0) {
    error = QStringLiteral("Not a supported WBMP file");
    return false;
  }
  if (fixHeader & 0x80) {  // extension headers: bytes with a continuation bit
    uint8_t b;
    do {
      b = r.u8();
    } while (r.ok() && (b & 0x80));
  }
  uint32_t width = 0, height = 0;
  if (!ReadMbInt(r, width) || !ReadMbInt(r, height)) {
    error = QStringLiteral("Invalid WBMP header");
    return false;
  }
  if (!CheckDimensions(width, height, error)) return false;
  // Example: width 10 gives 2 bytes per row. All rows must be present before anything is
  // allocated.
  const size_t rowBytes = (size_t(width) + 7) / 8;
  if (rowBytes * height > r.remaining()) {
    error = QStringLiteral("Truncated WBMP pixel data");
    return false;
  }
  params.Width = params.OriginalWidth = int(width);
  params.Height = params.OriginalHeight = int(height);
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.ColorMap.clear();
  // Without a target only the header is read and `params` is filled.
  if (!image) return true;

  ImageBuffer out;
  if (!out.Allocate(int(width), int(height), PixelFormat::Bw1)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  for (int y = 0; y < int(height); ++y) {
    const uint8_t* p = r.bytes(rowBytes);
    // File bytes are copied unchanged, padding bits included.
    std::copy(p, p + rowBytes, out.Row(y));
  }
  image->Swap(out);
  return true;
}

bool WriteWbmp(const QString& path, const ImageBuffer& image, ImageParams& params,
               QString& error) {
  if (image.IsEmpty()) {
    error = QStringLiteral("Empty image");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  ByteWriter out;
  WriteMbInt(out, 0);
  out.u8(0);
  WriteMbInt(out, uint32_t(w));
  WriteMbInt(out, uint32_t(h));
  const size_t rowBytes = size_t((w + 7) / 8);
  if (image.Format() == PixelFormat::Bw1) {
    // Keeps only the real pixels of the last byte. Width 10: w % 8 = 2, the shift is 6, and the
    // mask is 0xC0. Width 16: the shift is 0, so the mask is 0xFF.
    const uint8_t tailMask = uint8_t(0xFF << ((8 - w % 8) % 8));
    for (int y = 0; y < h; ++y) {
      const size_t at = out.size();
      out.bytes(image.Row(y), rowBytes);
      out.buffer()[at + rowBytes - 1] &= tailMask;  // padding bits are zero
    }
  } else {
    IndexedImage indexed;
    MakeIndexed(image, params, 1, false, indexed);
    std::vector<uint8_t> row(rowBytes);
    for (int y = 0; y < h; ++y) {
      std::fill(row.begin(), row.end(), 0);
      const uint8_t* idx = indexed.Row(y);
      for (int x = 0; x < w; ++x)
        if (idx[x]) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      out.bytes(row.data(), rowBytes);
    }
  }
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
