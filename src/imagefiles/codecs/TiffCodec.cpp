// TIFF reader (first page) and writer on libtiff. Each call opens libtiff with its own
// error and warning handlers (TIFFOpenOptions), so no process-wide handler is touched and
// concurrent calls do not interfere. Metadata blobs (EXIF directory, IPTC, XMP, ICC and the
// like) are read from and written to the directory bytes directly.
#include <tiffio.h>

#include <QFile>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefiles/ColorQuantizer.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/TiffIfd.h"

namespace codecs {
namespace {

namespace ifd = tiffifd;

// ---- libtiff plumbing -------------------------------------------------------------------

struct ErrorSink {
  char message[512] = {0};
  bool failed = false;
};

int OnTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* sink = static_cast<ErrorSink*>(user);
  if (sink && !sink->failed) {
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::snprintf(sink->message, sizeof sink->message, "%s%s%s", module ? module : "",
                  module ? ": " : "", text);
  }
  if (sink) sink->failed = true;
  return 1;  // handled: the process-wide handler stays silent
}

int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A growable in-memory file for libtiff: reading a CodecInput, or collecting written bytes.
struct MemFile {
  const uint8_t* rdata = nullptr;  // reading
  std::vector<uint8_t>* wdata = nullptr;  // writing
  uint64_t pos = 0;
  size_t Size() const { return wdata ? wdata->size() : 0; }
  size_t rsize = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  const uint8_t* base = f->wdata ? f->wdata->data() : f->rdata;
  const size_t size = f->wdata ? f->wdata->size() : f->rsize;
  if (n <= 0 || f->pos >= size) return 0;
  const size_t len = std::min<uint64_t>(uint64_t(n), size - f->pos);
  std::memcpy(buf, base + f->pos, len);
  f->pos += len;
  return tmsize_t(len);
}

tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (!f->wdata || n < 0) return -1;
  const uint64_t end = f->pos + uint64_t(n);
  if (end > uint64_t(UINT32_MAX)) return -1;  // classic TIFF offsets are 32-bit
  try {
    if (end > f->wdata->size()) f->wdata->resize(size_t(end));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(f->wdata->data() + f->pos, buf, size_t(n));
  f->pos = end;
  return n;
}

toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  const uint64_t size = f->wdata ? f->wdata->size() : f->rsize;
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  else if (whence == SEEK_END) base = size;
  const uint64_t target = base + off;
  if (target < base && off < (toff_t(1) << 63)) return toff_t(-1);
  f->pos = target;
  return target;
}

int MemClose(thandle_t) { return 0; }

toff_t MemSize(thandle_t h) {
  auto* f = static_cast<MemFile*>(h);
  return f->wdata ? f->wdata->size() : f->rsize;
}

int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  if (f->wdata) return 0;
  *base = const_cast<uint8_t*>(f->rdata);
  *size = f->rsize;
  return 1;
}

void MemUnmap(thandle_t, void*, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

TIFF* OpenMem(MemFile* file, const char* mode, ErrorSink* sink) {
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> opts(TIFFOpenOptionsAlloc());
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), OnTiffError, sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), OnTiffWarning, nullptr);
  // Hostile strip sizes must not make libtiff allocate without bound.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(1) << 30);
  return TIFFClientOpenExt("image", mode, file, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                           MemMap, MemUnmap, opts.get());
}

QString SinkMessage(const ErrorSink& sink, const char* fallback) {
  return QStringLiteral("TIFF error: %1")
      .arg(QString::fromLatin1(sink.message[0] ? sink.message : fallback));
}

// Fails a read for want of memory.
bool OutOfMemory(int W, int H, QString& error) {
  error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(W).arg(H);
  return false;
}

QString TextFromBytes(const char* s) {
  if (!s) return QString();
  const QByteArray b(s);
  QString t = QString::fromUtf8(b);
  if (t.contains(QChar::ReplacementCharacter)) t = QString::fromLatin1(b);
  return t;
}

int CompressionSetting(uint16_t tag, uint32_t t4options) {
  switch (tag) {
    case COMPRESSION_CCITTRLE: return 1;
    case COMPRESSION_CCITTFAX3: return (t4options & GROUP3OPT_2DENCODING) ? 3 : 2;
    case COMPRESSION_CCITTFAX4: return 4;
    case COMPRESSION_LZW: return 5;
    case COMPRESSION_OJPEG: return 6;
    case COMPRESSION_JPEG: return 7;
    case COMPRESSION_PACKBITS: return 8;
    case COMPRESSION_DEFLATE: return 9;
    case COMPRESSION_ADOBE_DEFLATE: return 10;
    default: return 0;
  }
}

// The metadata of one directory, read from its raw bytes.
void ReadRawMetadata(const uint8_t* data, size_t size, uint64_t dirOffset, ImageParams& params) {
  bool le = true;
  uint32_t first = 0;
  if (!ifd::ParseHeader(data, size, le, first) || dirOffset > UINT32_MAX) return;
  ifd::Ifd dir;
  if (!ifd::ParseIfd(data, size, le, uint32_t(dirOffset), true, dir)) return;
  auto blob = [&](uint16_t tag) {
    const ifd::Entry* e = dir.Find(tag);
    return e ? e->value : QByteArray();
  };
  params.Xmp = blob(700);
  params.Iptc = blob(33723);
  params.IccProfile = blob(34675);
  params.TiffPhotoshop = blob(34377);
  params.TiffImageSourceData = blob(37724);
  params.ImagingAnnotations = blob(32932);
  params.OwnAnnotations = blob(40101);
  const ifd::Entry* exif = dir.Find(ifd::kTagExifIfd);
  const ifd::Entry* gps = dir.Find(ifd::kTagGpsIfd);
  if ((exif && exif->sub) || (gps && gps->sub)) {
    ifd::Ifd root;
    for (const ifd::Entry& e : dir.entries)
      if (ifd::IsExifPrimaryTag(e.tag) || (e.sub && (e.tag == ifd::kTagExifIfd || e.tag == ifd::kTagGpsIfd)))
        root.entries.push_back(e);
    params.Exif = ifd::MakeBlock(root);
  }
}

// Premultiplied colour back to straight colour.
inline uint8_t Unpremultiply(uint32_t c, uint32_t a) {
  if (a == 0) return 0;
  if (a == 255) return uint8_t(c);
  return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
}

// ---- pixels from the decoded samples ----------------------------------------------------
//
// Layouts that libtiff's RGBA conversion refuses or gets wrong are read from the decoded
// strips and tiles here: every layout with alpha (the conversion premultiplies straight
// alpha, drops the alpha of palettes and refuses alpha below 8 bits), integer samples of
// other depths than 1, 2, 4, 8 and 16 bits, floating-point samples and CMYK deeper than
// 8 bits. libtiff has already undone the compression, the predictor (floating-point
// included), the fill order and the byte order of 16-, 24-, 32- and 64-bit samples; other
// depths are a bit stream, most significant bit first.
//
// Every sample becomes 8 bits by one rule: an integer v of n bits is round(v * 255 / (2^n - 1))
// (the rule libtiff applies to 16-bit colour and the PNG and PNM readers to their depths).
// Palette indexes are taken as they are. CMYK becomes RGB as libtiff does it for 8-bit CMYK:
// R = (255 - K) * (255 - C) / 255, truncated.
//
// Floating-point samples have no fixed range: writers store 0..1, but also raw measurements
// (densities, heights, 74..255, -pi..pi). A first pass over the decoded colour samples (all
// colour channels together, alpha excluded) finds the smallest and largest finite value:
// - every finite value within 0..1: v becomes round(v * 255);
// - otherwise, when min < max: v becomes round((v - min) * 255 / (max - min)), so the image's
//   own range fills 0..255;
// - otherwise (one value outside 0..1 throughout): the 0..1 rule, clamped, so a constant
//   image below 0 is black and one above 1 white.
// The arithmetic is in double precision, rounded half to even; NaN gives 0, -infinity 0,
// +infinity 255, and values below 0 or above 1 in the 0..1 rule are clamped to 0 and 255.
// Alpha always takes the clamped 0..1 rule, since its meaning does not depend on the picture.

struct SampleLayout {
  enum class Model { Grey, Rgb, Palette, Cmyk };
  Model model = Model::Grey;
  int colours = 1;          // colour samples per pixel, first in each pixel
  bool alpha = false;       // the sample after the colours is alpha
  bool associated = false;  // colours are premultiplied by alpha
  bool minIsWhite = false;
  int bits = 8;
  bool isFloat = false;
};

enum class SampleRoute { Rgba, Samples, Unsupported };

// Whether the image is read from its samples, and how; `error` says why when it cannot be read.
SampleRoute ChooseSampleRoute(TIFF* t, uint16_t photometric, uint16_t bps, uint16_t spp,
                              uint16_t sampleFormat, uint16_t compression, SampleLayout& L,
                              QString& error) {
  if (compression == COMPRESSION_OJPEG) return SampleRoute::Rgba;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      L.model = SampleLayout::Model::Grey;
      L.colours = 1;
      L.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_RGB:
      L.model = SampleLayout::Model::Rgb;
      L.colours = 3;
      break;
    case PHOTOMETRIC_PALETTE:
      L.model = SampleLayout::Model::Palette;
      L.colours = 1;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) return SampleRoute::Rgba;
      L.model = SampleLayout::Model::Cmyk;
      L.colours = 4;
      break;
    }
    default:
      return SampleRoute::Rgba;
  }
  if (spp < L.colours) return SampleRoute::Rgba;
  // The first extra sample is alpha when ExtraSamples names one: associated (1) is
  // premultiplied, unassociated (2) and unspecified (0) are straight.
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  if (spp > L.colours && TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0 &&
      extra && extra[0] <= EXTRASAMPLE_UNASSALPHA) {
    L.alpha = true;
    L.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  L.bits = bps;
  L.isFloat = sampleFormat == SAMPLEFORMAT_IEEEFP;
  const bool rgbaDepth = bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16;
  const bool wanted = L.alpha || L.isFloat || !rgbaDepth ||
                      (L.model == SampleLayout::Model::Cmyk && bps != 8);
  if (!wanted) return SampleRoute::Rgba;
  if (L.model == SampleLayout::Model::Palette && (bps > 8 || L.isFloat)) return SampleRoute::Rgba;
  if (L.isFloat) {
    if (bps != 16 && bps != 32 && bps != 64) {
      error = QStringLiteral("TIFF error: %1-bit floating-point samples are not supported").arg(bps);
      return SampleRoute::Unsupported;
    }
  } else if (bps < 1 || bps > 32) {
    error = QStringLiteral("TIFF error: %1-bit samples are not supported").arg(bps);
    return SampleRoute::Unsupported;
  } else if (sampleFormat == SAMPLEFORMAT_INT && !rgbaDepth) {
    // 8- and 16-bit signed samples with alpha are read as unsigned, as libtiff's conversion
    // reads them without alpha.
    error = QStringLiteral("TIFF error: signed %1-bit samples are not supported").arg(bps);
    return SampleRoute::Unsupported;
  }
  return SampleRoute::Samples;
}

float HalfToFloat(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  float v;
  if (exponent == 0) v = std::ldexp(float(mantissa), -24);
  else if (exponent == 31) v = mantissa ? NAN : INFINITY;
  else v = std::ldexp(float(mantissa | 0x400), exponent - 25);
  return (h & 0x8000) ? -v : v;
}

// Floating-point sample values to 8 bits, by the rule above.
struct FloatTo8 {
  bool stretch = false;  // min..max to 0..255; otherwise 0..1 to 0..255, clamped
  double scale = 1;      // 1, or a power of two that keeps the span and its multiple finite
  double low = 0;        // min * scale
  double span = 1;       // max * scale - low, > 0

  // The rule for finite values `min` and `max` (min > max when there are none).
  static FloatTo8 ForRange(double min, double max) {
    FloatTo8 m;
    if (!(min < max) || (min >= 0 && max <= 1)) return m;
    m.stretch = true;
    const double span = max - min;
    if (!std::isfinite(span * 255)) m.scale = 1.0 / 65536;  // exact; 2 * DBL_MAX / 65536 * 255 is finite
    m.low = min * m.scale;
    m.span = max * m.scale - m.low;
    return m;
  }

  uint8_t operator()(double v) const {
    if (std::isnan(v)) return 0;
    if (!stretch) {
      if (!(v > 0)) return 0;  // negative, zero and -infinity
      if (v >= 1) return 255;
      return uint8_t(std::nearbyint(v * 255.0));  // the default rounding mode: ties to even
    }
    if (std::isinf(v)) return v > 0 ? 255 : 0;
    const double r = std::nearbyint((v * scale - low) * 255 / span);
    return uint8_t(std::clamp(r, 0.0, 255.0));
  }
};

// Reads sample `i` of a decoded row as an 8-bit value (or as the raw index).
struct SampleReader {
  int bits = 8;
  bool isFloat = false;
  bool raw = false;  // palette index: not scaled
  FloatTo8 floatTo8;  // floating-point samples

  uint32_t Int(const uint8_t* line, size_t i) const {
    switch (bits) {
      case 8: return line[i];
      case 16: { uint16_t v; std::memcpy(&v, line + 2 * i, 2); return v; }
      case 32: { uint32_t v; std::memcpy(&v, line + 4 * i, 4); return v; }
      case 24: {
        const uint8_t* p = line + 3 * i;
        return std::endian::native == std::endian::little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                                          : uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16;
      }
      default: {
        const uint64_t bit = uint64_t(i) * uint64_t(bits);
        const uint8_t* p = line + (bit >> 3);
        const int need = int(bit & 7) + bits;
        const int bytes = (need + 7) / 8;
        uint64_t acc = 0;
        for (int k = 0; k < bytes; ++k) acc = (acc << 8) | p[k];
        return uint32_t((acc >> (bytes * 8 - need)) & ((uint64_t(1) << bits) - 1));
      }
    }
  }

  double Float(const uint8_t* line, size_t i) const {
    switch (bits) {
      case 16: { uint16_t v; std::memcpy(&v, line + 2 * i, 2); return HalfToFloat(v); }
      case 32: { float v; std::memcpy(&v, line + 4 * i, 4); return v; }
      default: { double v; std::memcpy(&v, line + 8 * i, 8); return v; }
    }
  }

  uint8_t Get(const uint8_t* line, size_t i) const {
    if (isFloat) return floatTo8(Float(line, i));
    const uint32_t v = Int(line, i);
    if (raw || bits == 8) return uint8_t(std::min<uint32_t>(v, 255));
    const uint64_t max = (uint64_t(1) << bits) - 1;
    return uint8_t((uint64_t(v) * 255 + max / 2) / max);
  }
};

// Calls `row(y, line)` for the rows of sample plane `plane` in order; `line` holds the decoded
// samples of one row (TIFFScanlineSize bytes).
template <typename RowFn>
bool ForEachDecodedRow(TIFF* t, int plane, int W, int H, size_t lineBytes, int bitsPerPixel, ErrorSink& sink,
                       QString& error, RowFn&& row) {
  std::vector<uint8_t> band;
  if (!TIFFIsTiled(t)) {
    try {
      band.resize(lineBytes);
    } catch (const std::bad_alloc&) {
      return OutOfMemory(W, H, error);
    }
    for (int y = 0; y < H; ++y) {
      if (TIFFReadScanline(t, band.data(), uint32_t(y), uint16_t(plane)) < 0 || sink.failed) {
        error = SinkMessage(sink, "damaged image data");
        return false;
      }
      row(y, band.data());
    }
    return true;
  }
  uint32_t tw = 0, th = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  const uint64_t tileBytes = TIFFTileSize64(t), tileRowBytes = TIFFTileRowSize64(t);
  // Tiles must start on whole bytes of the row (tile widths are multiples of 16 pixels).
  if (tw == 0 || th == 0 || tileBytes == 0 || tileRowBytes == 0 || tileBytes < tileRowBytes * th ||
      uint64_t(tw) * uint64_t(bitsPerPixel) % 8 != 0 ||
      uint64_t(th) * lineBytes > (uint64_t(1) << 30) || tileBytes > (uint64_t(1) << 30)) {
    error = SinkMessage(sink, "unexpected tile size");
    return false;
  }
  const uint32_t rows = std::min<uint32_t>(th, uint32_t(H));
  std::vector<uint8_t> tile;
  try {
    band.resize(size_t(rows) * lineBytes);
    tile.resize(size_t(tileBytes));
  } catch (const std::bad_alloc&) {
    return OutOfMemory(W, H, error);
  }
  for (uint32_t ty = 0; ty < uint32_t(H); ty += th) {
    const uint32_t n = std::min<uint32_t>(th, uint32_t(H) - ty);
    for (uint32_t tx = 0; tx < uint32_t(W); tx += tw) {
      if (TIFFReadTile(t, tile.data(), tx, ty, 0, uint16_t(plane)) < 0 || sink.failed) {
        error = SinkMessage(sink, "damaged image data");
        return false;
      }
      const uint64_t at = uint64_t(tx) / tw * tileRowBytes;
      if (at >= lineBytes) break;
      const size_t len = size_t(std::min<uint64_t>(tileRowBytes, lineBytes - at));
      for (uint32_t r = 0; r < n; ++r)
        std::memcpy(band.data() + size_t(r) * lineBytes + at, tile.data() + size_t(r) * tileRowBytes, len);
    }
    for (uint32_t r = 0; r < n; ++r) row(int(ty + r), band.data() + size_t(r) * lineBytes);
  }
  return true;
}

// The rule for floating-point colour samples, from their smallest and largest finite value
// (a first decoding pass; the second converts).
bool FloatColourRule(TIFF* t, const SampleLayout& L, int spp, bool separate, int W, int H, size_t lineSize,
                     ErrorSink& sink, QString& error, FloatTo8& rule) {
  SampleReader rd;
  rd.bits = L.bits;
  rd.isFloat = true;
  double lo = INFINITY, hi = -INFINITY;
  auto take = [&](double v) {
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  };
  if (!separate) {
    const bool ok = ForEachDecodedRow(t, 0, W, H, lineSize, spp * L.bits, sink, error, [&](int, const uint8_t* line) {
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < L.colours; ++c) take(rd.Float(line, size_t(x) * size_t(spp) + size_t(c)));
    });
    if (!ok) return false;
  } else {
    for (int c = 0; c < L.colours; ++c) {
      const bool ok = ForEachDecodedRow(t, c, W, H, lineSize, L.bits, sink, error, [&](int, const uint8_t* line) {
        for (int x = 0; x < W; ++x) take(rd.Float(line, size_t(x)));
      });
      if (!ok) return false;
    }
  }
  rule = FloatTo8::ForRange(lo, hi);
  return true;
}

bool DecodeSamples(TIFF* t, const SampleLayout& L, int spp, bool separate, const Palette& palette,
                   ErrorSink& sink, ImageBuffer& out, ImageBuffer* alpha, QString& error) {
  const int W = out.Width(), H = out.Height();
  const int used = L.colours + (L.alpha ? 1 : 0);
  const int64_t lineSize = TIFFScanlineSize64(t);
  const int perPlane = separate ? 1 : spp;
  const uint64_t needed = (uint64_t(W) * uint64_t(perPlane) * uint64_t(L.bits) + 7) / 8;
  if (lineSize <= 0 || uint64_t(lineSize) < needed) {
    error = SinkMessage(sink, "unexpected scanline size");
    return false;
  }
  FloatTo8 colourRule;
  if (L.isFloat && !FloatColourRule(t, L, spp, separate, W, H, size_t(lineSize), sink, error, colourRule))
    return false;
  auto reader = [&](int c) {
    SampleReader rd;
    rd.bits = L.bits;
    rd.isFloat = L.isFloat;
    rd.raw = L.model == SampleLayout::Model::Palette && c == 0;
    if (c < L.colours) rd.floatTo8 = colourRule;  // alpha keeps the clamped 0..1 rule
    return rd;
  };
  // One row of 8-bit samples, `used` per pixel, to colour and alpha.
  auto compose = [&](int y, const uint8_t* px) {
    uint8_t* d = out.Row(y);
    uint8_t* a = alpha ? alpha->Row(y) : nullptr;
    for (int x = 0; x < W; ++x, px += used, d += 3) {
      uint32_t r, g, b;
      switch (L.model) {
        case SampleLayout::Model::Grey:
          r = g = b = L.minIsWhite ? 255u - px[0] : px[0];
          break;
        case SampleLayout::Model::Rgb:
          r = px[0], g = px[1], b = px[2];
          break;
        case SampleLayout::Model::Palette:
          if (px[0] < palette.size()) {
            const PaletteEntry& e = palette[px[0]];
            r = e.r, g = e.g, b = e.b;
          } else {
            r = g = b = 0;
          }
          break;
        case SampleLayout::Model::Cmyk:
        default: {
          const uint32_t k = 255u - px[3];
          r = k * (255u - px[0]) / 255u, g = k * (255u - px[1]) / 255u, b = k * (255u - px[2]) / 255u;
          break;
        }
      }
      if (L.alpha) {
        const uint32_t av = px[L.colours];
        if (L.associated) r = Unpremultiply(r, av), g = Unpremultiply(g, av), b = Unpremultiply(b, av);
        if (a) a[x] = uint8_t(av);
      }
      d[0] = uint8_t(b), d[1] = uint8_t(g), d[2] = uint8_t(r);
    }
  };
  std::vector<uint8_t> px;
  try {
    px.resize(size_t(W) * size_t(used) * (separate ? size_t(H) : size_t(1)));
  } catch (const std::bad_alloc&) {
    return OutOfMemory(W, H, error);
  }
  if (!separate) {
    std::vector<SampleReader> readers;
    for (int c = 0; c < used; ++c) readers.push_back(reader(c));
    return ForEachDecodedRow(t, 0, W, H, size_t(lineSize), spp * L.bits, sink, error, [&](int y, const uint8_t* line) {
      uint8_t* p = px.data();
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < used; ++c) *p++ = readers[size_t(c)].Get(line, size_t(x) * size_t(spp) + size_t(c));
      compose(y, px.data());
    });
  }
  // Separate planes: each plane's samples into the pixel rows, then the pixels.
  for (int c = 0; c < used; ++c) {
    const SampleReader rd = reader(c);
    const bool ok = ForEachDecodedRow(t, c, W, H, size_t(lineSize), L.bits, sink, error, [&](int y, const uint8_t* line) {
      uint8_t* p = px.data() + size_t(y) * size_t(W) * size_t(used) + size_t(c);
      for (int x = 0; x < W; ++x, p += used) *p = rd.Get(line, size_t(x));
    });
    if (!ok) return false;
  }
  for (int y = 0; y < H; ++y) compose(y, px.data() + size_t(y) * size_t(W) * size_t(used));
  return true;
}

// ---- reading stages: the directory's fields, then the pixels by one of four routes -------

// The layout fields of the current directory.
struct TiffFields {
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, photometric = 0, compression = 1, planar = 1, fillOrder = 1;
  bool hasPhotometric = false;
  uint32_t t4 = 0;  // Group 3 options
};

bool ReadLayoutFields(TIFF* t, ErrorSink& sink, TiffFields& f, QString& error) {
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.h)) {
    error = SinkMessage(sink, "missing image size");
    return false;
  }
  if (!CheckDimensions(f.w, f.h, error)) return false;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &f.bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &f.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &f.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &f.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &f.fillOrder);
  f.hasPhotometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &f.photometric) != 0;
  if (!f.hasPhotometric) f.photometric = f.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  if (f.compression == COMPRESSION_CCITTFAX3) TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &f.t4);
  return true;
}

void ReadColorMap(TIFF* t, const TiffFields& f, ImageParams& params) {
  params.ColorMap.clear();
  if (f.photometric != PHOTOMETRIC_PALETTE || f.bps > 16) return;
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return;
  const int n = std::min(1 << f.bps, 256);
  // Some writers store 8-bit values in the 16-bit entries.
  bool eightBit = true;
  for (int i = 0; i < n; ++i)
    if (r[i] > 255 || g[i] > 255 || b[i] > 255) eightBit = false;
  for (int i = 0; i < n; ++i) {
    params.ColorMap.push_back(eightBit ? PaletteEntry{uint8_t(r[i]), uint8_t(g[i]), uint8_t(b[i])}
                                       : PaletteEntry{uint8_t(r[i] >> 8), uint8_t(g[i] >> 8), uint8_t(b[i] >> 8)});
  }
}

// Resolution: inches or centimetres; anything else leaves the default. Then the position.
void ReadResolution(TIFF* t, ImageParams& params) {
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  float xr = 0, yr = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  const bool hx = TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr) != 0;
  const bool hy = TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr) != 0;
  auto toDpi = [&](float v) -> int {
    double d = unit == RESUNIT_CENTIMETER ? double(v) * 2.54 : double(v);
    if (!(d >= 2.0) || d > 1e6 || unit == RESUNIT_NONE) return ImageParams::DefaultDpi;
    return int(std::nearbyint(d));
  };
  if (hx) params.DpiX = toDpi(xr);
  if (hy) params.DpiY = toDpi(yr);
  if (hx && !hy) params.DpiY = params.DpiX;
  if (hy && !hx) params.DpiX = params.DpiY;
  float xp = 0, yp = 0;
  params.TiffXPosition = TIFFGetField(t, TIFFTAG_XPOSITION, &xp) && std::isfinite(xp) && xp >= 0 && xp < 1e6
                             ? int(std::nearbyint(double(xp) * params.DpiX)) : -1;
  params.TiffYPosition = TIFFGetField(t, TIFFTAG_YPOSITION, &yp) && std::isfinite(yp) && yp >= 0 && yp < 1e6
                             ? int(std::nearbyint(double(yp) * params.DpiY)) : -1;
}

void ReadPageAndNames(TIFF* t, ImageParams& params) {
  uint16_t page = 0, pages = 0;
  if (TIFFGetField(t, TIFFTAG_PAGENUMBER, &page, &pages)) {
    params.TiffPageNumber = page;
    params.TiffPageCount = pages;
  } else {
    params.TiffPageNumber = params.TiffPageCount = -1;
  }
  char* s = nullptr;
  params.TiffDocumentName = TIFFGetField(t, TIFFTAG_DOCUMENTNAME, &s) ? TextFromBytes(s) : QString();
  s = nullptr;
  params.TiffImageDescription = TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &s) ? TextFromBytes(s) : QString();
  s = nullptr;
  params.TiffPageName = TIFFGetField(t, TIFFTAG_PAGENAME, &s) ? TextFromBytes(s) : QString();
}

// Everything the image information shows, from the current directory.
void ReadInformation(TIFF* t, const CodecInput& in, const TiffFields& f, ImageParams& params) {
  params.Width = params.OriginalWidth = int(f.w);
  params.Height = params.OriginalHeight = int(f.h);
  params.BitsPerSample = f.bps;
  params.SamplesPerPixel = f.spp;
  params.TiffPhotometric = f.hasPhotometric ? f.photometric : -1;
  params.TiffFillOrder = f.fillOrder;
  params.TiffCompression = CompressionSetting(f.compression, f.t4);
  params.IsCmyk = f.photometric == PHOTOMETRIC_SEPARATED;
  ReadColorMap(t, f, params);
  ReadResolution(t, params);
  ReadPageAndNames(t, params);
  ReadRawMetadata(in.data, in.size, TIFFCurrentDirOffset(t), params);
}

// Colour (and alpha) from the decoded samples.
bool ReadFromSamples(TIFF* t, const SampleLayout& layout, const TiffFields& f, const Palette& palette,
                     ErrorSink& sink, ImageBuffer& out, QString& error) {
  const int W = out.Width(), H = out.Height();
  ImageBuffer alpha;
  if (layout.alpha && !alpha.Allocate(W, H, PixelFormat::Gray8)) return OutOfMemory(W, H, error);
  if (!DecodeSamples(t, layout, f.spp, f.planar == PLANARCONFIG_SEPARATE, palette, sink, out,
                     layout.alpha ? &alpha : nullptr, error))
    return false;
  if (layout.alpha) {
    out.SetAlphaChannel(std::move(alpha));
    out.SyncAlphaFull();
  }
  return true;
}

// Bilevel strips: rows straight into the 1-bit buffer; white-is-zero files are inverted.
bool ReadBilevelScanlines(TIFF* t, uint16_t photometric, ErrorSink& sink, ImageBuffer& out, QString& error) {
  const tmsize_t lineSize = TIFFScanlineSize(t);
  if (lineSize <= 0 || lineSize > out.RowBytes()) {
    error = SinkMessage(sink, "unexpected scanline size");
    return false;
  }
  const size_t used = size_t(out.Width() + 7) / 8;
  for (int y = 0; y < out.Height(); ++y) {
    if (TIFFReadScanline(t, out.Row(y), uint32_t(y), 0) < 0) {
      error = SinkMessage(sink, "damaged image data");
      return false;
    }
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      uint8_t* r = out.Row(y);
      for (size_t i = 0; i < used; ++i) r[i] = uint8_t(~r[i]);
    }
  }
  return true;
}

// 8-bit RGB strips, the common case, row by row.
bool ReadRgbScanlines(TIFF* t, ErrorSink& sink, ImageBuffer& out, QString& error) {
  const int W = out.Width();
  const tmsize_t lineSize = TIFFScanlineSize(t);
  if (lineSize < tmsize_t(W) * 3) {
    error = SinkMessage(sink, "unexpected scanline size");
    return false;
  }
  std::vector<uint8_t> line(static_cast<size_t>(lineSize));
  for (int y = 0; y < out.Height(); ++y) {
    if (TIFFReadScanline(t, line.data(), uint32_t(y), 0) < 0) {
      error = SinkMessage(sink, "damaged image data");
      return false;
    }
    const uint8_t* s = line.data();
    uint8_t* d = out.Row(y);
    for (int x = 0; x < W; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
  }
  return true;
}

// Rows per call of libtiff's RGBA conversion. libtiff starts a band inside a strip or tile by
// decoding that strip again from its start, which old-style JPEG and subsampled YCbCr data do
// not survive (rows are lost or written past the band). So bands are whole strips or rows of
// tiles: as many as fit in 64 rows, or one. Other strip layouts whose single strip would need
// a raster beyond 64 MiB keep 64-row bands.
int RgbaBandRows(TIFF* t, const TiffFields& f, bool tiled, int W, int H) {
  uint32_t unit = 0;
  if (tiled) TIFFGetField(t, TIFFTAG_TILELENGTH, &unit);
  else TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &unit);
  unit = std::clamp<uint32_t>(unit, 1, uint32_t(H));
  const bool mustAlign = tiled || f.compression == COMPRESSION_OJPEG || f.photometric == PHOTOMETRIC_YCBCR;
  const int rows = int(std::clamp<int64_t>((int64_t(1) << 22) / W, 1, 64));
  int band = rows;
  if (int64_t(unit) >= rows) {
    if (mustAlign || int64_t(unit) * W * 4 <= (int64_t(64) << 20)) band = int(unit);
  } else {
    band = rows / int(unit) * int(unit);
  }
  return band;
}

// Rows y0 .. y0 + n - 1 from a band of the RGBA conversion (premultiplied ABGR words).
void StoreRgbaRows(const uint32_t* raster, int y0, int n, bool bilevel, ImageBuffer& out, ImageBuffer* alpha) {
  const int W = out.Width();
  for (int r = 0; r < n; ++r) {
    const uint32_t* s = raster + size_t(r) * size_t(W);
    const int y = y0 + r;
    uint8_t* d = out.Row(y);
    if (bilevel) {
      std::memset(d, 0, size_t(out.RowBytes()));
      for (int x = 0; x < W; ++x)
        if (TIFFGetG(s[x]) >= 128) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (alpha) {
      uint8_t* a = alpha->Row(y);
      for (int x = 0; x < W; ++x, d += 3) {
        const uint32_t v = s[x], av = TIFFGetA(v);
        d[0] = Unpremultiply(TIFFGetB(v), av);
        d[1] = Unpremultiply(TIFFGetG(v), av);
        d[2] = Unpremultiply(TIFFGetR(v), av);
        a[x] = uint8_t(av);
      }
    } else {
      for (int x = 0; x < W; ++x, d += 3) {
        const uint32_t v = s[x];
        d[0] = uint8_t(TIFFGetB(v)), d[1] = uint8_t(TIFFGetG(v)), d[2] = uint8_t(TIFFGetR(v));
      }
    }
  }
}

// libtiff's RGBA conversion of the current directory, giving rows in stored order.
struct RgbaConversion {
  TIFFRGBAImage img;
  bool begun = false;
  ~RgbaConversion() {
    if (begun) TIFFRGBAImageEnd(&img);
  }
  bool Start(TIFF* t, QString& error) {
    char emsg[1024] = {0};
    if (!TIFFRGBAImageOK(t, emsg)) {
      error = QStringLiteral("TIFF error: %1").arg(QString::fromLatin1(emsg));
      return false;
    }
    if (!TIFFRGBAImageBegin(&img, t, 1, emsg)) {
      error = QStringLiteral("TIFF error: %1").arg(QString::fromLatin1(emsg));
      return false;
    }
    begun = true;
    img.req_orientation = img.orientation;
    return true;
  }
};

// Converts the picture a band of rows at a time, top to bottom, and calls
// `store(raster, y0, n)` for each band; a false from `store` stops (with no message).
template <typename StoreFn>
bool ForEachRgbaBand(TIFF* t, const TiffFields& f, TIFFRGBAImage& img, ErrorSink& sink, int W, int H,
                     QString& error, StoreFn&& store) {
  const int band = RgbaBandRows(t, f, TIFFIsTiled(t) != 0, W, H);
  std::vector<uint32_t> raster;
  try {
    raster.resize(size_t(W) * size_t(band));
  } catch (const std::bad_alloc&) {
    return OutOfMemory(W, H, error);
  }
  for (int y0 = 0; y0 < H; y0 += band) {
    const int n = std::min(band, H - y0);
    img.row_offset = y0;
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), uint32_t(W), uint32_t(n)) || sink.failed) {
      error = SinkMessage(sink, "damaged image data");
      return false;
    }
    if (!store(static_cast<const uint32_t*>(raster.data()), y0, n)) return false;
  }
  return true;
}

// Every other layout through libtiff's RGBA conversion, a band of rows at a time, rows in
// stored order.
bool ReadThroughRgba(TIFF* t, const TiffFields& f, bool bilevel, ErrorSink& sink, ImageBuffer& out, QString& error) {
  const int W = out.Width(), H = out.Height();
  RgbaConversion conv;
  if (!conv.Start(t, error)) return false;
  const bool hasAlpha = conv.img.alpha != 0;
  ImageBuffer alpha;
  if (hasAlpha && !alpha.Allocate(W, H, PixelFormat::Gray8)) return OutOfMemory(W, H, error);
  const bool ok = ForEachRgbaBand(t, f, conv.img, sink, W, H, error, [&](const uint32_t* raster, int y0, int n) {
    StoreRgbaRows(raster, y0, n, bilevel, out, hasAlpha ? &alpha : nullptr);
    return true;
  });
  if (!ok) return false;
  if (hasAlpha && !bilevel) {
    out.SetAlphaChannel(std::move(alpha));
    out.SyncAlphaFull();
  }
  return true;
}

// ---- rows handed to a sink ----------------------------------------------------------------
//
// Strip-organised, contiguous layouts without alpha that become Rgb24 row by row: 8-bit RGB
// through the scanline route, grey and palette through the RGBA conversion. Their rows go to
// the sink as they are decoded, the same bytes the picture would hold. Tiles, separate
// planes, alpha, bilevel results and the sample route keep the whole-picture decode.

bool TiffRowsStream(TIFF* t, const TiffFields& f) {
  if (TIFFIsTiled(t) || f.planar != PLANARCONFIG_CONTIG || f.compression == COMPRESSION_OJPEG) return false;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (sampleFormat != SAMPLEFORMAT_UINT) return false;
  switch (f.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      if (f.spp != 1 || f.bps == 1) return false;  // one bit: bilevel
      break;
    case PHOTOMETRIC_PALETTE:
      if (f.spp != 1) return false;
      break;
    case PHOTOMETRIC_RGB:
      if (f.spp != 3) return false;
      break;
    default:
      return false;
  }
  SampleLayout layout;
  QString unused;
  return ChooseSampleRoute(t, f.photometric, f.bps, f.spp, sampleFormat, f.compression, layout, unused) ==
         SampleRoute::Rgba;
}

constexpr int kSinkRows = 16;

// 8-bit RGB strips as ReadRgbScanlines converts them, in groups of rows. `sinkFailed` tells a
// refusal of the sink (memory) from a fault of the file.
bool RgbScanlinesToSink(TIFF* t, ErrorSink& sink, int W, int H, RowSink* rowSink, bool& sinkFailed,
                        QString& error) {
  const tmsize_t lineSize = TIFFScanlineSize(t);
  if (lineSize < tmsize_t(W) * 3) {
    error = SinkMessage(sink, "unexpected scanline size");
    return false;
  }
  const size_t stride = size_t(W) * 3;
  std::vector<uint8_t> line(static_cast<size_t>(lineSize));
  std::vector<uint8_t> rows(stride * kSinkRows);
  if (!rowSink->Begin(W, H, PixelFormat::Rgb24)) {
    sinkFailed = true;
    return false;
  }
  for (int y0 = 0; y0 < H; y0 += kSinkRows) {
    const int n = std::min(kSinkRows, H - y0);
    for (int r = 0; r < n; ++r) {
      if (TIFFReadScanline(t, line.data(), uint32_t(y0 + r), 0) < 0) {
        error = SinkMessage(sink, "damaged image data");
        return false;
      }
      const uint8_t* s = line.data();
      uint8_t* d = rows.data() + size_t(r) * stride;
      for (int x = 0; x < W; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
    if (!rowSink->Rows(rows.data(), stride, n)) {
      sinkFailed = true;
      return false;
    }
  }
  return true;
}

// The pixels of the current directory into `rowSink` when the layout streams and the sink
// takes them; the sink's picture goes into `image`. `taken` is false when the picture is to
// be decoded as usual (the layout does not stream, or the sink declined).
bool ReadPixelsToSink(TIFF* t, const TiffFields& f, const ImageParams& params, ErrorSink& sink,
                      RowSink* rowSink, ImageBuffer& image, bool& taken, QString& error) {
  taken = false;
  if (!TiffRowsStream(t, f)) return true;
  const int W = int(f.w), H = int(f.h);
  const bool scanlines = f.photometric == PHOTOMETRIC_RGB && f.bps == 8;
  RgbaConversion conv;
  if (!scanlines) {
    // Anything the conversion refuses or turns into alpha is left to the usual decode,
    // which then fails or reads it as it always does.
    QString unused;
    if (!conv.Start(t, unused) || conv.img.alpha != 0) return true;
  }
  if (!rowSink->PlanFor(params).take) return true;
  taken = true;
  bool sinkFailed = false;
  bool ok;
  if (scanlines) {
    ok = RgbScanlinesToSink(t, sink, W, H, rowSink, sinkFailed, error);
  } else {
    // Each band's rows as BGR, handed on together (the band's height is known per band).
    ImageBuffer block;
    if (!rowSink->Begin(W, H, PixelFormat::Rgb24)) {
      sinkFailed = true;
      ok = false;
    } else {
      ok = ForEachRgbaBand(t, f, conv.img, sink, W, H, error, [&](const uint32_t* raster, int, int n) {
        if (block.Height() < n && !block.Allocate(W, n, PixelFormat::Rgb24)) {
          sinkFailed = true;
          return false;
        }
        StoreRgbaRows(raster, 0, n, false, block, nullptr);
        if (!rowSink->Rows(block.Row(0), size_t(block.RowBytes()), n)) {
          sinkFailed = true;
          return false;
        }
        return true;
      });
    }
  }
  if (ok && rowSink->Finish(image)) return true;
  rowSink->Abandon();
  if (ok || sinkFailed) error = QStringLiteral("Not enough memory");
  return false;
}

// The pixels of the current directory, by the route its layout needs.
bool ReadPixels(TIFF* t, const TiffFields& f, const Palette& palette, ErrorSink& sink, ImageBuffer& out,
                QString& error) {
  const bool bilevel = f.bps == 1 && f.spp == 1 &&
                       (f.photometric == PHOTOMETRIC_MINISWHITE || f.photometric == PHOTOMETRIC_MINISBLACK);
  const bool tiled = TIFFIsTiled(t) != 0;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  SampleLayout layout;
  const SampleRoute route =
      ChooseSampleRoute(t, f.photometric, f.bps, f.spp, sampleFormat, f.compression, layout, error);
  if (route == SampleRoute::Unsupported) return false;
  const int W = int(f.w), H = int(f.h);
  if (!out.Allocate(W, H, bilevel && route == SampleRoute::Rgba ? PixelFormat::Bw1 : PixelFormat::Rgb24))
    return OutOfMemory(W, H, error);
  if (route == SampleRoute::Samples) return ReadFromSamples(t, layout, f, palette, sink, out, error);
  if (bilevel && !tiled) return ReadBilevelScanlines(t, f.photometric, sink, out, error);
  if (!bilevel && !tiled && f.photometric == PHOTOMETRIC_RGB && f.bps == 8 && f.spp == 3 &&
      f.planar == PLANARCONFIG_CONTIG && sampleFormat == SAMPLEFORMAT_UINT)
    return ReadRgbScanlines(t, sink, out, error);
  return ReadThroughRgba(t, f, bilevel, sink, out, error);
}

}  // namespace

bool ReadTiff(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  bool le = true;
  uint32_t firstIfd = 0;
  if (!in.data || !ifd::ParseHeader(in.data, in.size, le, firstIfd)) {
    // BigTIFF has version 43; libtiff reads it, our raw metadata reader does not.
    if (!(in.data && in.size >= 4 && (in.data[0] == 'I' || in.data[0] == 'M'))) {
      error = QStringLiteral("Not a TIFF file");
      return false;
    }
  }
  ErrorSink sink;
  MemFile file;
  file.rdata = in.data;
  file.rsize = in.size;
  TiffPtr tif(OpenMem(&file, "r", &sink));
  if (!tif) {
    error = SinkMessage(sink, "cannot open");
    return false;
  }
  TIFF* t = tif.get();
  if (params.ImageIndex > 0 && !TIFFSetDirectory(t, tdir_t(params.ImageIndex))) {
    error = SinkMessage(sink, "page not found");
    return false;
  }
  // libtiff reports some directory oddities it reads past (an unknown tag type, for one)
  // through the error handler; the directory was read, so they do not fail the file.
  sink = ErrorSink();
  TiffFields fields;
  if (!ReadLayoutFields(t, sink, fields, error)) return false;
  ReadInformation(t, in, fields, params);
  if (!image) return true;

  if (in.sink) {
    bool taken = false;
    if (!ReadPixelsToSink(t, fields, params, sink, in.sink, *image, taken, error)) return false;
    if (taken) return true;
  }
  ImageBuffer out;
  if (!ReadPixels(t, fields, params.ColorMap, sink, out, error)) return false;
  image->Swap(out);
  return true;
}

// ---- writing ---------------------------------------------------------------------------

namespace {

enum class Layout { Bilevel, Gray, Gray16, Luma, Palette, Rgb, Rgba };

struct Plan {
  Layout layout = Layout::Rgb;
  int bits = 8;                   // bits per sample written
  int samples = 3;                // samples per pixel written
  uint16_t compression = COMPRESSION_NONE;
  uint16_t photometric = PHOTOMETRIC_RGB;
  bool predictor = false;
  bool minIsWhite = false;        // bilevel written white-is-zero
  bool uncompressed = false;      // the layout is written without compression
  bool losslessOnly = false;      // the layout takes only the lossless compressions
};

// Writes `bits`-wide values (1, 2, 4 or 8) packed most significant first.
inline void PackValue(uint8_t* row, int x, int bits, int value) {
  if (bits == 8) {
    row[x] = uint8_t(value);
    return;
  }
  const int perByte = 8 / bits;
  const int shift = 8 - bits * (x % perByte + 1);
  row[x / perByte] |= uint8_t((value & ((1 << bits) - 1)) << shift);
}

int ToPackableBits(int bits) {
  if (bits <= 1) return 1;
  if (bits == 2) return 2;
  if (bits <= 4) return 4;
  return 8;
}

void PutAscii(TIFF* t, ttag_t tag, const QString& s) {
  if (s.isEmpty()) return;
  const QByteArray b = s.toUtf8();
  TIFFSetField(t, tag, b.constData());
}

// The layout from the source's recorded layout: bilevel, palette (or grey, which the
// quantizer decides), RGB or RGBA.
Plan ChooseLayout(const ImageBuffer& image, const ImageParams& params) {
  Plan plan;
  const bool transparent = image.HasTransparency();
  const int bps = params.BitsPerSample;
  int spp = params.SamplesPerPixel;
  // One-bit sources from other formats carry no photometric interpretation: they are
  // bilevel when their picture is grey, otherwise written through the palette path.
  const bool bilevelPhotometric = params.TiffPhotometric == PHOTOMETRIC_MINISWHITE ||
                                  params.TiffPhotometric == PHOTOMETRIC_MINISBLACK ||
                                  (params.TiffPhotometric < 0 && image.IsGrayOnly());
  if (bps == 1 && spp == 1 && bilevelPhotometric) {
    plan.layout = Layout::Bilevel;
    plan.bits = 1;
    return plan;
  }
  if (spp <= 2 && bps == 8) {
    if (transparent) {
      plan.layout = Layout::Rgba;
      plan.uncompressed = true;
    } else {
      spp = 1;
    }
  }
  if (plan.layout != Layout::Rgba && spp == 1 && (bps <= 8 || bps == 16)) {
    plan.layout = Layout::Palette;  // or grey, decided by the quantizer
    plan.bits = bps;
  } else if (plan.layout != Layout::Rgba) {
    plan.layout = transparent ? Layout::Rgba : Layout::Rgb;
  }
  return plan;
}

// The palette layout's colours; a grey picture becomes the grey layout instead.
std::unique_ptr<ColorQuantizer> ChoosePalette(const ImageBuffer& src, const ImageParams& params, Plan& plan) {
  const int n = std::min(1 << std::min(plan.bits, 8), 256);
  auto quant = std::make_unique<ColorQuantizer>(src, n, params.ColorMap.empty() ? nullptr : &params.ColorMap);
  if (quant->isGray()) {
    plan.layout = plan.bits == 16 ? Layout::Gray16 : Layout::Gray;
    plan.bits = plan.bits == 16 ? 16 : ToPackableBits(plan.bits);
  } else {
    plan.bits = ToPackableBits(std::min(plan.bits, 8));
    plan.losslessOnly = true;
  }
  return quant;
}

// The compression setting and its fall-backs for the layout.
void ChooseCompression(const ImageParams& params, Plan& plan) {
  const int setting = params.TiffCompression;
  const bool ccitt = setting >= 1 && setting <= 4;
  const bool jpeg = setting == 6 || setting == 7;
  switch (setting) {
    case 1: plan.compression = COMPRESSION_CCITTRLE; break;
    case 2: case 3: plan.compression = COMPRESSION_CCITTFAX3; break;
    case 4: plan.compression = COMPRESSION_CCITTFAX4; break;
    case 5: plan.compression = COMPRESSION_LZW; break;
    case 6: case 7: plan.compression = COMPRESSION_JPEG; break;
    case 8: plan.compression = COMPRESSION_PACKBITS; break;
    case 9: case 10: plan.compression = COMPRESSION_DEFLATE; break;
    default: plan.compression = COMPRESSION_NONE;
  }
  if (ccitt && plan.layout != Layout::Bilevel) plan.compression = COMPRESSION_NONE;
  if (plan.uncompressed) plan.compression = COMPRESSION_NONE;
  if (plan.losslessOnly && plan.compression != COMPRESSION_LZW &&
      plan.compression != COMPRESSION_PACKBITS && plan.compression != COMPRESSION_DEFLATE)
    plan.compression = COMPRESSION_NONE;
  if (jpeg && plan.compression == COMPRESSION_JPEG) {
    // JPEG holds 8-bit grey or colour only; a grey JPEG colour space makes the picture grey.
    if (plan.layout == Layout::Rgb && params.TiffJpegColorSpace == JpegColorSpace::Gray) {
      plan.layout = Layout::Luma;
      plan.bits = 8;
    }
    const bool jpegable = plan.layout == Layout::Rgb || plan.layout == Layout::Luma ||
                          (plan.layout == Layout::Gray && plan.bits == 8);
    if (!jpegable) plan.compression = COMPRESSION_NONE;
  }
}

// Photometric interpretation, samples and predictor of the final layout.
void ChoosePhotometric(const ImageParams& params, Plan& plan) {
  const bool ccitt = params.TiffCompression >= 1 && params.TiffCompression <= 4;
  plan.samples = 3;
  switch (plan.layout) {
    case Layout::Bilevel:
      plan.minIsWhite = ccitt || params.TiffPhotometric == PHOTOMETRIC_MINISWHITE;
      plan.photometric = plan.minIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
      plan.samples = 1;
      break;
    case Layout::Gray: case Layout::Gray16: case Layout::Luma:
      plan.photometric = PHOTOMETRIC_MINISBLACK;
      plan.samples = 1;
      break;
    case Layout::Palette:
      plan.photometric = PHOTOMETRIC_PALETTE;
      plan.samples = 1;
      break;
    case Layout::Rgb:
      plan.photometric = plan.compression == COMPRESSION_JPEG &&
                                 params.TiffJpegColorSpace != JpegColorSpace::RGB
                             ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB;
      plan.bits = 8;
      break;
    case Layout::Rgba:
      plan.photometric = PHOTOMETRIC_RGB;
      plan.bits = 8;
      plan.samples = 4;
      if (plan.compression == COMPRESSION_JPEG) plan.compression = COMPRESSION_NONE;
      break;
  }
  plan.predictor = plan.compression == COMPRESSION_LZW && plan.bits >= 8;
}

// The directory's layout and compression tags.
void SetLayoutTags(TIFF* t, const Plan& plan, const ImageParams& params, int W, int H) {
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t(0));
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(W));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(H));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(plan.bits));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(plan.samples));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, plan.photometric);
  if (plan.layout == Layout::Rgba) {
    const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  TIFFSetField(t, TIFFTAG_COMPRESSION, plan.compression);
  switch (plan.compression) {
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      TIFFSetField(t, TIFFTAG_FILLORDER, uint16_t(params.TiffFillOrder == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB));
      TIFFSetField(t, TIFFTAG_CLEANFAXDATA, uint16_t(CLEANFAXDATA_CLEAN));
      if (plan.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, uint32_t(params.TiffCompression == 3 ? GROUP3OPT_2DENCODING : 0));
      if (plan.compression == COMPRESSION_CCITTFAX4) TIFFSetField(t, TIFFTAG_GROUP4OPTIONS, uint32_t(0));
      break;
    case COMPRESSION_LZW:
      if (plan.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
      break;
    case COMPRESSION_JPEG:
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, std::clamp(params.TiffJpegQuality, 1, 100));
      if (plan.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      break;
    default:
      break;
  }
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
}

// Resolution, position, page and names.
void SetDescriptionTags(TIFF* t, const ImageParams& params) {
  const int dpiX = params.DpiX > 0 ? params.DpiX : ImageParams::DefaultDpi;
  const int dpiY = params.DpiY > 0 ? params.DpiY : ImageParams::DefaultDpi;
  TIFFSetField(t, TIFFTAG_XRESOLUTION, float(dpiX));
  TIFFSetField(t, TIFFTAG_YRESOLUTION, float(dpiY));
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
  PutAscii(t, TIFFTAG_DOCUMENTNAME, params.TiffDocumentName);
  PutAscii(t, TIFFTAG_IMAGEDESCRIPTION, params.TiffImageDescription);
  PutAscii(t, TIFFTAG_PAGENAME, params.TiffPageName);
  if (params.TiffXPosition >= 0) TIFFSetField(t, TIFFTAG_XPOSITION, float(double(params.TiffXPosition) / dpiX));
  if (params.TiffYPosition >= 0) TIFFSetField(t, TIFFTAG_YPOSITION, float(double(params.TiffYPosition) / dpiY));
  if (params.TiffPageNumber >= 0)
    TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(params.TiffPageNumber), uint16_t(std::max(0, params.TiffPageCount)));
}

// The colour map of the palette layout, 2^bits entries (libtiff copies it).
void SetColorMap(TIFF* t, const Plan& plan, const ColorQuantizer& quant) {
  const size_t n = size_t(1) << plan.bits;
  std::vector<uint16_t> cmap(n * 3, 0);
  const Palette& pal = quant.palette();
  for (size_t i = 0; i < pal.size() && i < n; ++i) {
    cmap[i] = uint16_t(pal[i].r * 257);
    cmap[n + i] = uint16_t(pal[i].g * 257);
    cmap[2 * n + i] = uint16_t(pal[i].b * 257);
  }
  TIFFSetField(t, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + n, cmap.data() + 2 * n);
}

// What the row packer works from: the pixels (24-bit colour unless the layout is bilevel),
// their alpha, and the palette or grey levels.
struct RowSource {
  const ImageBuffer* image = nullptr;
  const ImageBuffer* alpha = nullptr;
  const ColorQuantizer* quant = nullptr;
  uint32_t lastKey = 0xFFFFFFFFu;  // palette index through the quantizer, reused along runs
  int lastIndex = 0;

  int IndexOf(const uint8_t* bgr) {
    const uint32_t key = uint32_t(bgr[0]) | (uint32_t(bgr[1]) << 8) | (uint32_t(bgr[2]) << 16);
    if (key != lastKey) lastKey = key, lastIndex = quant->index(bgr[2], bgr[1], bgr[0]);
    return lastIndex;
  }
};

// Row `y` in the written layout into `d`, which is zeroed.
void PackRow(const Plan& plan, RowSource& src, int y, uint8_t* d) {
  const int W = src.image->Width();
  const uint8_t* s = src.image->Row(y);
  switch (plan.layout) {
    case Layout::Bilevel:
      if (src.image->Format() == PixelFormat::Bw1) {
        std::memcpy(d, s, size_t(W + 7) / 8);
      } else {
        for (int x = 0; x < W; ++x, s += 3)
          if (s[2] * 77 + s[1] * 151 + s[0] * 28 >= 128 * 256) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
      if (plan.minIsWhite)
        for (int i = 0; i < (W + 7) / 8; ++i) d[i] = uint8_t(~d[i]);
      if (W & 7) d[(W - 1) >> 3] &= uint8_t(0xFF << (8 - (W & 7)));
      break;
    case Layout::Gray: {
      // The picture is grey (R = G = B): each value goes to the nearest of the field's
      // 2^bits levels, round(v * (2^bits - 1) / 255), so black and white stay.
      const int max = (1 << plan.bits) - 1;
      for (int x = 0; x < W; ++x, s += 3) PackValue(d, x, plan.bits, (s[0] * max + 127) / 255);
      break;
    }
    case Layout::Palette:
      for (int x = 0; x < W; ++x, s += 3) PackValue(d, x, plan.bits, src.IndexOf(s));
      break;
    case Layout::Gray16: {
      auto* d16 = reinterpret_cast<uint16_t*>(d);
      const Palette& pal = src.quant->palette();
      for (int x = 0; x < W; ++x, s += 3) d16[x] = uint16_t(pal[size_t(src.IndexOf(s))].g * 257);
      break;
    }
    case Layout::Luma:
      for (int x = 0; x < W; ++x, s += 3) d[x] = uint8_t((s[2] * 77 + s[1] * 151 + s[0] * 28 + 128) >> 8);
      break;
    case Layout::Rgb:
      for (int x = 0; x < W; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
      break;
    case Layout::Rgba: {
      // Associated alpha: colours are stored premultiplied.
      const uint8_t* a = src.alpha ? src.alpha->Row(y) : nullptr;
      for (int x = 0; x < W; ++x, s += 3, d += 4) {
        const uint32_t av = a ? a[x] : 255;
        d[0] = uint8_t((s[2] * av + 127) / 255);
        d[1] = uint8_t((s[1] * av + 127) / 255);
        d[2] = uint8_t((s[0] * av + 127) / 255);
        d[3] = uint8_t(av);
      }
      break;
    }
  }
}

// The whole file through libtiff, into `bytes`: directory tags, then the rows.
bool EncodeTiff(const Plan& plan, RowSource& src, const ImageParams& params, std::vector<uint8_t>& bytes,
                QString& error) {
  const int W = src.image->Width(), H = src.image->Height();
  ErrorSink sink;
  MemFile file;
  file.wdata = &bytes;
  TiffPtr tif(OpenMem(&file, "wl", &sink));
  if (!tif) {
    error = SinkMessage(sink, "cannot start the encoder");
    return false;
  }
  TIFF* t = tif.get();
  SetLayoutTags(t, plan, params, W, H);
  SetDescriptionTags(t, params);
  if (plan.layout == Layout::Palette) SetColorMap(t, plan, *src.quant);

  const tmsize_t lineSize = TIFFScanlineSize(t);
  if (lineSize <= 0 || sink.failed) {
    error = SinkMessage(sink, "unsupported layout");
    return false;
  }
  std::vector<uint8_t> line(static_cast<size_t>(lineSize) + 8);
  for (int y = 0; y < H; ++y) {
    std::memset(line.data(), 0, line.size());
    PackRow(plan, src, y, line.data());
    if (TIFFWriteScanline(t, line.data(), uint32_t(y), 0) < 0 || sink.failed) {
      error = SinkMessage(sink, "cannot encode the image");
      return false;
    }
  }
  if (!TIFFFlush(t) || sink.failed) {
    error = SinkMessage(sink, "cannot write the directory");
    return false;
  }
  tif.reset();
  if (sink.failed) {
    error = SinkMessage(sink, "cannot finish the file");
    return false;
  }
  return true;
}

// The blobs and EXIF directories added to the written directory.
bool AddMetadata(std::vector<uint8_t>& bytes, const ImageParams& params, QString& error) {
  ifd::Ifd extra;
  auto addBlob = [&](uint16_t tag, uint16_t type, const QByteArray& data) {
    if (data.isEmpty()) return;
    ifd::Entry e;
    e.tag = tag;
    e.type = type;
    e.value = data;
    if (type == 4) {  // LONG: padded to whole 32-bit units
      while (e.value.size() % 4) e.value.append('\0');
      e.count = uint32_t(e.value.size() / 4);
    } else {
      e.count = uint32_t(data.size());
    }
    extra.entries.push_back(std::move(e));
  };
  addBlob(700, 1, params.Xmp);
  addBlob(33723, 4, params.Iptc);
  addBlob(34675, 7, params.IccProfile);
  addBlob(32932, 7, params.ImagingAnnotations);
  addBlob(40101, 7, params.OwnAnnotations);
  addBlob(34377, 1, params.TiffPhotoshop);
  addBlob(37724, 7, params.TiffImageSourceData);
  ifd::Ifd exifRoot;
  if (!params.Exif.isEmpty() && ifd::ParseBlock(params.Exif, exifRoot)) {
    for (const ifd::Entry& e : exifRoot.entries)
      if (ifd::IsExifPrimaryTag(e.tag) || (e.sub && (e.tag == ifd::kTagExifIfd || e.tag == ifd::kTagGpsIfd)))
        extra.entries.push_back(e);
  }
  if (extra.entries.empty()) return true;

  bool le = true;
  uint32_t first = 0;
  ifd::Ifd main;
  if (!ifd::ParseHeader(bytes.data(), bytes.size(), le, first) || !le ||
      !ifd::ParseIfd(bytes.data(), bytes.size(), le, first, false, main)) {
    error = QStringLiteral("TIFF error: cannot add metadata");
    return false;
  }
  for (ifd::Entry& e : extra.entries)
    if (!main.Find(e.tag)) main.entries.push_back(std::move(e));
  QByteArray tail(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  const uint32_t at = ifd::AppendIfd(tail, main);
  if (uint64_t(tail.size()) > UINT32_MAX) {
    error = QStringLiteral("TIFF error: file too large");
    return false;
  }
  bytes.assign(tail.begin(), tail.end());
  for (int i = 0; i < 4; ++i) bytes[size_t(4 + i)] = uint8_t((at >> (8 * i)) & 0xFF);
  return true;
}

bool SaveBytes(const QString& path, const std::vector<uint8_t>& bytes, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error = QStringLiteral("Cannot create file \"%1\". %2").arg(path, f.errorString());
    return false;
  }
  if (f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()) ||
      !f.flush()) {
    error = QStringLiteral("Cannot write file \"%1\". %2").arg(path, f.errorString());
    return false;
  }
  f.close();
  return true;
}

}  // namespace

// Stages: the plan (layout, palette, compression, photometric), the libtiff encoding, the
// metadata blobs appended to the directory, the file.
bool WriteTiff(const QString& path, const ImageBuffer& image, ImageParams& params, QString& error) {
  if (image.IsEmpty()) {
    error = QStringLiteral("No image to write");
    return false;
  }
  Plan plan = ChooseLayout(image, params);

  // Pixels as 24-bit colour unless the output is bilevel.
  ImageBuffer expanded;
  RowSource src;
  src.image = &image;
  if (plan.layout != Layout::Bilevel && image.Format() != PixelFormat::Rgb24) {
    expanded = image;
    expanded.ConvertToRgb24();
    if (expanded.Format() != PixelFormat::Rgb24) {
      error = QStringLiteral("Not enough memory");
      return false;
    }
    src.image = &expanded;
  }
  src.alpha = src.image->AlphaIfAny();

  std::unique_ptr<ColorQuantizer> quant;
  if (plan.layout == Layout::Palette) quant = ChoosePalette(*src.image, params, plan);
  src.quant = quant.get();
  ChooseCompression(params, plan);
  ChoosePhotometric(params, plan);

  std::vector<uint8_t> bytes;
  if (!EncodeTiff(plan, src, params, bytes, error)) return false;
  if (!AddMetadata(bytes, params, error)) return false;
  return SaveBytes(path, bytes, error);
}

}  // namespace codecs
