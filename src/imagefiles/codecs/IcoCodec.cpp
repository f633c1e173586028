// Windows icons and cursors (one directory layout, type 1 or 2). The largest entry is
// decoded (the first of equally large ones, the deeper colour winning); entries are
// DIBs with an AND mask or embedded PNG images.
#include <algorithm>
#include <cstring>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
}

bool ReadIco(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  ByteReader r(in.data, in.size);
  const uint16_t reserved = r.u16le(), type = r.u16le(), count = r.u16le();
  if (!r.ok() || reserved != 0 || (type != 1 && type != 2)) {
    error = QStringLiteral("Not an icon or cursor file");
    return false;
  }
  if (count == 0) {
    error = QStringLiteral("Icon file without images");
    return false;
  }
  int best = -1;
  int64_t bestArea = -1;
  int bestBits = -1, bestHeight = 0;
  uint32_t bestOffset = 0, bestSize = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = r.bytes(16);
    if (!e) break;  // a directory cut short: use the entries that are complete
    const int w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    // Cursors keep the hot spot where icons keep planes and bit count.
    const int bits = type == 1 ? Le16(e + 6) : 0;
    const uint32_t size = Le32(e + 8), offset = Le32(e + 12);
    if (offset >= in.size || size == 0) continue;
    const int64_t area = int64_t(w) * h;
    if (area > bestArea || (area == bestArea && bits > bestBits)) {
      best = i;
      bestArea = area;
      bestBits = bits;
      bestOffset = offset;
      bestSize = size;
      bestHeight = h;
    }
  }
  if (best < 0) {
    error = QStringLiteral("Icon file without readable images");
    return false;
  }
  // A size running past the end is cut to the file (some writers round it up).
  const size_t avail = std::min<size_t>(bestSize, in.size - bestOffset);
  const uint8_t* entry = in.data + bestOffset;
  bool ok;
  if (avail >= 8 && std::memcmp(entry, kPngSignature, 8) == 0) {
    CodecInput png{in.path, entry, avail};
    ok = ReadPng(png, image, params, error);
  } else {
    ok = DecodeDib(entry, avail, -1, true, image, params, error, bestHeight);
  }
  if (!ok) return false;
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  return true;
}

bool WriteIco(const QString& path, const ImageBuffer& image, ImageParams& params,
              QString& error) {
  if (image.IsEmpty()) {
    error = QStringLiteral("Empty image");
    return false;
  }
  DibOptions opt;
  switch (ChooseLayout(image, params)) {
    case WriteLayout::Bilevel: opt.bitCount = 1; break;
    case WriteLayout::Indexed4: opt.bitCount = 4; break;
    case WriteLayout::Indexed8: opt.bitCount = 8; break;
    case WriteLayout::Rgb24: opt.bitCount = image.HasAlpha() ? 32 : 24; break;
    case WriteLayout::Rgba32: opt.bitCount = 32; break;
  }
  opt.iconMask = true;
  opt.storeAlpha = true;

  ByteWriter out;
  out.u16le(0);
  out.u16le(1);  // icon
  out.u16le(1);  // one image
  // Directory sizes are one byte; 0 stands for 256 and for anything larger.
  out.u8(image.Width() >= 256 ? 0 : uint32_t(image.Width()));
  out.u8(image.Height() >= 256 ? 0 : uint32_t(image.Height()));
  out.u8(opt.bitCount < 8 ? (1u << opt.bitCount) : 0);
  out.u8(0);
  out.u16le(1);  // planes
  out.u16le(uint32_t(opt.bitCount));
  const size_t sizeAt = out.size();
  out.u32le(0);
  out.u32le(22);  // the image follows the directory
  size_t pixelOffset = 0;
  if (!EncodeDib(image, params, opt, out, pixelOffset, error)) return false;
  out.patch32le(sizeAt, uint32_t(out.size() - 22));
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
