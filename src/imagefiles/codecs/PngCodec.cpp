// PNG reader and writer on libpng. libpng reports errors through longjmp; every function
// that calls into libpng sets its own jump point and keeps no object with a destructor alive
// across libpng calls, so a jump never skips a destructor.
#include <png.h>
#include <zlib.h>

#include <QFile>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imagefiles/ColorQuantizer.h"
#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/Codec.h"
#include "imaging/IntMath.h"

namespace codecs {
namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

struct ErrorSink {
  char message[256] = {0};
};

void OnPngError(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  if (sink) std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

struct MemoryStream {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length) {
  auto* s = static_cast<MemoryStream*>(png_get_io_ptr(png));
  if (length > s->size - s->pos) png_error(png, "Unexpected end of file");
  std::memcpy(out, s->data + s->pos, length);
  s->pos += length;
}

// Inflates a zlib stream, giving up beyond `limit` bytes of output.
bool Inflate(const uint8_t* data, size_t size, size_t limit, QByteArray& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = uInt(std::min<size_t>(size, UINT32_MAX));
  out.clear();
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, qsizetype(sizeof buf - zs.avail_out));
    if (size_t(out.size()) > limit) rc = Z_MEM_ERROR;
    if (rc == Z_OK && zs.avail_out != 0 && zs.avail_in == 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

constexpr size_t kChunkLimit = 4u << 20;   // largest inflated ancillary chunk
constexpr int kMaxTextChunks = 64;          // ancillary chunks kept per file
constexpr size_t kTextTotalLimit = 64u << 20;

// XMP travels in an iTXt chunk with this keyword; it goes to the XMP field, not the text list.
const char kXmpKeyword[] = "XML:com.adobe.xmp";

void AddText(ImageParams& params, const QString& key, const QString& value, const QByteArray& utf8) {
  if (key == QLatin1String(kXmpKeyword)) {
    params.Xmp = utf8;
    return;
  }
  params.PngTextKeys.append(key);
  params.PngTextValues.append(value);
}

// Text chunks that follow the image data, for information reads that stop at the first IDAT.
void ScanTrailingText(const uint8_t* data, size_t size, ImageParams& params) {
  size_t pos = 8;
  bool afterIdat = false;
  int chunks = 0;
  size_t total = 0;
  while (size - pos >= 12 && chunks < kMaxTextChunks && total < kTextTotalLimit) {
    const uint32_t len = Be32(data + pos);
    const uint8_t* type = data + pos + 4;
    if (len > size - pos - 12) break;
    const uint8_t* body = data + pos + 8;
    if (!std::memcmp(type, "IDAT", 4)) afterIdat = true;
    if (!std::memcmp(type, "IEND", 4)) break;
    if (afterIdat) {
      const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(body, 0, len));
      const bool text = !std::memcmp(type, "tEXt", 4), ztxt = !std::memcmp(type, "zTXt", 4),
                 itxt = !std::memcmp(type, "iTXt", 4);
      if (nul && nul != body && (text || ztxt || itxt)) {
        ++chunks;
        total += len;  // inflated sizes are added below
        const QString key = QString::fromLatin1(reinterpret_cast<const char*>(body), nul - body);
        const uint8_t* rest = nul + 1;
        const size_t restLen = size_t(body + len - rest);
        if (text) {
          const QByteArray raw(reinterpret_cast<const char*>(rest), qsizetype(restLen));
          AddText(params, key, QString::fromLatin1(raw), raw);
        } else if (ztxt && restLen >= 1 && rest[0] == 0) {
          QByteArray out;
          if (Inflate(rest + 1, restLen - 1, kChunkLimit, out))
            AddText(params, key, QString::fromLatin1(out), out);
          total += size_t(out.size());
        } else if (itxt && restLen >= 2) {
          // compression flag, method, language\0, translated keyword\0, text
          const bool compressed = rest[0] != 0;
          const uint8_t* p = rest + 2;
          const uint8_t* end = rest + restLen;
          const uint8_t* lang = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
          const uint8_t* trans =
              lang ? static_cast<const uint8_t*>(std::memchr(lang + 1, 0, size_t(end - lang - 1)))
                   : nullptr;
          if (trans) {
            QByteArray out;
            bool ok = true;
            if (compressed) ok = Inflate(trans + 1, size_t(end - trans - 1), kChunkLimit, out);
            else out = QByteArray(reinterpret_cast<const char*>(trans + 1), qsizetype(end - trans - 1));
            if (ok) AddText(params, key, QString::fromUtf8(out), out);
            total += size_t(out.size());
          }
        }
      }
    }
    pos += 12 + size_t(len);
  }
}

// ---- reading ---------------------------------------------------------------------------

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  int channelsInFile = 0;  // channels before transformations
  int outChannels = 0;     // after transformations (0 for the packed bilevel path)
  bool bilevel = false;
  bool hasTrns = false;
};

// Reads up to the first IDAT. Returns false on a libpng error.
bool ReadPngHeader(png_structp png, png_infop info, MemoryStream* stream, PngHeader* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, stream, ReadFromMemory);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  // Ancillary chunks (text, profiles) are bounded in count and inflated size, so that a
  // small hostile file cannot claim gigabytes through compressed text.
  png_set_chunk_cache_max(png, kMaxTextChunks);
  png_set_chunk_malloc_max(png, kChunkLimit);
  png_read_info(png, info);
  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colorType, &h->interlace,
               nullptr, nullptr);
  h->channelsInFile = png_get_channels(png, info);
  h->hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  h->bilevel = h->colorType == PNG_COLOR_TYPE_GRAY && h->bitDepth == 1;
  return true;
}

// Sets the transformations to B, G, R (and A) rows, or packed bilevel rows. Called only
// after the size has been accepted, since libpng allocates its row buffers here.
bool SetupPngTransforms(png_structp png, png_infop info, PngHeader* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (!h->bilevel) {
    png_set_expand(png);  // palette to RGB, low-depth grey to 8 bits, tRNS to alpha
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
  }
  if (h->interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  h->outChannels = h->bilevel ? 0 : png_get_channels(png, info);
  return true;
}

// Reads every row into the given row pointers (interlace passes included).
bool ReadPngRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// Reads the rows one at a time through `scratch`, handing each to `sink`.
bool ReadPngRowsStreamed(png_structp png, png_bytep scratch, png_uint_32 height,
                         void (*sink)(void*, png_uint_32, png_const_bytep), void* ctx) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, scratch, nullptr);
    sink(ctx, y, scratch);
  }
  return true;
}

// Rows handed to a sink in groups as they are decoded, through `rows` (kSinkRows rows of
// `stride` bytes). `sinkFailed` tells a refusal of the sink (memory) from a fault of the file.
constexpr int kSinkRows = 16;

bool ReadPngRowsToSink(png_structp png, png_bytep rows, size_t stride, png_uint_32 height,
                       RowSink* sink, bool* sinkFailed) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 y = 0; y < height;) {
    const int count = int(std::min<png_uint_32>(kSinkRows, height - y));
    for (int i = 0; i < count; ++i) png_read_row(png, rows + size_t(i) * stride, nullptr);
    y += png_uint_32(count);
    if (!sink->Rows(rows, stride, count)) {
      *sinkFailed = true;
      return false;
    }
  }
  return true;
}

bool ReadPngEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

struct SplitTarget {
  ImageBuffer* image;
  ImageBuffer* alpha;
  int width;
};

// B, G, R, A row into the image row and the alpha row.
void SplitBgra(void* ctx, png_uint_32 y, png_const_bytep src) {
  auto* t = static_cast<SplitTarget*>(ctx);
  uint8_t* d = t->image->Row(int(y));
  uint8_t* a = t->alpha->Row(int(y));
  for (int x = 0; x < t->width; ++x, src += 4, d += 3) {
    d[0] = src[0], d[1] = src[1], d[2] = src[2];
    a[x] = src[3];
  }
}

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadGuard() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// Size, layout, palette, resolution, ICC profile and EXIF block of the header chunks.
void SetPngParams(png_structp png, png_infop info, const PngHeader& h, ImageParams& params) {
  params.Width = params.OriginalWidth = int(h.width);
  params.Height = params.OriginalHeight = int(h.height);
  params.BitsPerSample = h.bitDepth;
  params.SamplesPerPixel = h.channelsInFile;
  params.PngInterlaced = h.interlace != PNG_INTERLACE_NONE;
  params.IsCmyk = false;
  params.ColorMap.clear();
  if (h.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &pal, &count) && pal) {
      for (int i = 0; i < count && i < 256; ++i)
        params.ColorMap.push_back(PaletteEntry{pal[i].red, pal[i].green, pal[i].blue});
    }
  }
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  {
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
      const int64_t dx = DivRoundEven(int64_t(rx) * 254, 10000);
      const int64_t dy = DivRoundEven(int64_t(ry) * 254, 10000);
      params.DpiX = dx < 2 || dx > 1000000 ? ImageParams::DefaultDpi : int(dx);
      params.DpiY = dy < 2 || dy > 1000000 ? ImageParams::DefaultDpi : int(dy);
    }
  }
  {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 len = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &len) && profile && len)
      params.IccProfile = QByteArray(reinterpret_cast<const char*>(profile), qsizetype(len));
  }
#ifdef PNG_eXIf_SUPPORTED
  {
    png_bytep exif = nullptr;
    png_uint_32 len = 0;
    if (png_get_eXIf_1(png, info, &len, &exif) && exif && len)
      params.Exif = QByteArray(reinterpret_cast<const char*>(exif), qsizetype(len));
  }
#endif
}

// Rows with an alpha sample: split into the picture and its alpha channel, row by row, or
// (interlaced) from the whole RGBA picture.
bool ReadPngRgba(png_structp png, const PngHeader& h, size_t rowBytes, ImageBuffer& out,
                 bool& ok, QString& error) {
  const int w = int(h.width), ht = int(h.height);
  ImageBuffer alpha;
  if (!alpha.Allocate(w, ht, PixelFormat::Gray8) || rowBytes != size_t(w) * 4) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(w).arg(ht);
    return false;
  }
  SplitTarget target{&out, &alpha, w};
  if (h.interlace == PNG_INTERLACE_NONE) {
    std::vector<png_byte> scratch(rowBytes);
    ok = ReadPngRowsStreamed(png, scratch.data(), h.height, SplitBgra, &target);
  } else {
    // Interlaced passes need the whole RGBA picture at once.
    std::vector<png_byte> whole;
    try {
      whole.resize(rowBytes * size_t(ht));
    } catch (const std::bad_alloc&) {
      error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(w).arg(ht);
      return false;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(ht));
    for (int y = 0; y < ht; ++y) rows[size_t(y)] = whole.data() + rowBytes * size_t(y);
    ok = ReadPngRows(png, rows.data());
    if (ok)
      for (int y = 0; y < ht; ++y) SplitBgra(&target, png_uint_32(y), rows[size_t(y)]);
  }
  if (ok) {
    out.SetAlphaChannel(std::move(alpha));
    out.SyncAlphaFull();
  }
  return true;
}

// A transparent grey level on a bilevel image becomes the alpha channel.
void ApplyBilevelTransparency(png_structp png, png_infop info, ImageBuffer& out) {
  png_bytep trans = nullptr;
  int numTrans = 0;
  png_color_16p tc = nullptr;
  if (!png_get_tRNS(png, info, &trans, &numTrans, &tc) || !tc) return;
  const bool transWhite = (tc->gray & 1) != 0;
  const int w = out.Width(), ht = out.Height();
  ImageBuffer alpha;
  if (!alpha.Allocate(w, ht, PixelFormat::Gray8)) return;
  for (int y = 0; y < ht; ++y) {
    const uint8_t* s = out.Row(y);
    uint8_t* a = alpha.Row(y);
    for (int x = 0; x < w; ++x)
      a[x] = (((s[x >> 3] >> (7 - (x & 7))) & 1) != 0) == transWhite ? 0 : 255;
  }
  out.SetAlphaChannel(std::move(alpha));
  out.SyncAlphaFull();
}

// Decodes the pixels (transformations already set) and the chunks after them.
bool DecodePng(png_structp png, png_infop info, const PngHeader& h, const ErrorSink& sink,
               ImageBuffer& image, QString& error) {
  const int w = int(h.width), ht = int(h.height);
  ImageBuffer out;
  if (!out.Allocate(w, ht, h.bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24)) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(w).arg(ht);
    return false;
  }
  const size_t rowBytes = png_get_rowbytes(png, info);
  bool ok;
  if (h.bilevel || h.outChannels == 3) {
    if (rowBytes > size_t(out.RowBytes())) {
      error = QStringLiteral("Unexpected PNG row size");
      return false;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(ht));
    for (int y = 0; y < ht; ++y) rows[size_t(y)] = out.Row(y);
    ok = ReadPngRows(png, rows.data());
  } else if (h.outChannels == 4) {
    if (!ReadPngRgba(png, h, rowBytes, out, ok, error)) return false;
  } else {
    error = QStringLiteral("Unsupported PNG layout");
    return false;
  }
  if (!ok) {
    error = QStringLiteral("PNG error: %1").arg(QString::fromLatin1(sink.message));
    return false;
  }
  if (h.bilevel && h.hasTrns) ApplyBilevelTransparency(png, info, out);
  // Text after the image data; a damaged tail leaves the decoded pixels valid.
  (void)ReadPngEnd(png, info);
  image.Swap(out);
  return true;
}

// Whether the decode makes a plain Rgb24 picture row by row, top to bottom, with nothing
// done to the whole picture afterwards: no alpha, not bilevel, not interlaced.
bool PngRowsStream(png_structp png, png_infop info, const PngHeader& h) {
  return !h.bilevel && h.outChannels == 3 && h.interlace == PNG_INTERLACE_NONE &&
         png_get_rowbytes(png, info) == size_t(h.width) * 3;
}

// Decodes the pixels into `sink` (when it takes them) and reads the chunks after them; the
// sink's picture goes into `image`. `taken` is false when the sink declined.
bool DecodePngToSink(png_structp png, png_infop info, const PngHeader& h, const ErrorSink& sink,
                     RowSink* rowSink, const ImageParams& params, ImageBuffer& image, bool& taken,
                     QString& error) {
  taken = false;
  if (!rowSink->PlanFor(params).take) return true;
  taken = true;
  const size_t stride = size_t(h.width) * 3;
  std::vector<png_byte> rows(stride * kSinkRows);
  bool sinkFailed = !rowSink->Begin(int(h.width), int(h.height), PixelFormat::Rgb24);
  const bool ok =
      !sinkFailed && ReadPngRowsToSink(png, rows.data(), stride, h.height, rowSink, &sinkFailed);
  if (ok) {
    // Text after the image data; a damaged tail leaves the decoded pixels valid.
    (void)ReadPngEnd(png, info);
    if (rowSink->Finish(image)) return true;
  }
  rowSink->Abandon();
  error = ok || sinkFailed ? QStringLiteral("Not enough memory")
                           : QStringLiteral("PNG error: %1").arg(QString::fromLatin1(sink.message));
  return false;
}

// The text chunks libpng has read (before the image data, and after it when decoded).
void ReadPngTexts(png_structp png, png_infop info, ImageParams& params) {
  png_textp texts = nullptr;
  int numText = 0;
  if (png_get_text(png, info, &texts, &numText) <= 0 || !texts) return;
  for (int i = 0; i < numText; ++i) {
    const png_text& t = texts[i];
    const QString key = QString::fromLatin1(t.key ? t.key : "");
    const size_t len = t.compression >= PNG_ITXT_COMPRESSION_NONE ? t.itxt_length : t.text_length;
    const QByteArray raw(t.text ? t.text : "", t.text ? qsizetype(len) : 0);
    const QString value = t.compression >= PNG_ITXT_COMPRESSION_NONE ? QString::fromUtf8(raw)
                                                                     : QString::fromLatin1(raw);
    AddText(params, key, value, raw);
  }
}

}  // namespace

bool ReadPng(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size < 8 || std::memcmp(in.data, kPngSignature, 8) != 0) {
    error = QStringLiteral("Not a PNG file");
    return false;
  }
  ErrorSink sink;
  PngReadGuard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, OnPngError, OnPngWarning);
  if (!g.png) {
    error = QStringLiteral("Error on creating PNG");
    return false;
  }
  g.info = png_create_info_struct(g.png);
  if (!g.info) {
    error = QStringLiteral("Error on creating PNG");
    return false;
  }
  MemoryStream stream{in.data, in.size, 0};
  PngHeader h;
  const bool decode = image != nullptr;
  if (!ReadPngHeader(g.png, g.info, &stream, &h)) {
    error = QStringLiteral("PNG error: %1").arg(QString::fromLatin1(sink.message));
    return false;
  }
  if (!CheckDimensions(h.width, h.height, error)) return false;
  if (decode && !SetupPngTransforms(g.png, g.info, &h)) {
    error = QStringLiteral("PNG error: %1").arg(QString::fromLatin1(sink.message));
    return false;
  }
  SetPngParams(g.png, g.info, h, params);
  bool streamed = false;
  if (decode && in.sink && PngRowsStream(g.png, g.info, h) &&
      !DecodePngToSink(g.png, g.info, h, sink, in.sink, params, *image, streamed, error))
    return false;
  if (decode && !streamed && !DecodePng(g.png, g.info, h, sink, *image, error)) return false;
  ReadPngTexts(g.png, g.info, params);
  if (!decode) ScanTrailingText(in.data, in.size, params);
  return true;
}

// ---- writing ---------------------------------------------------------------------------

namespace {

enum class PngLayout { Bilevel, Gray8, Gray16, Palette, PaletteAlpha, Rgb, Rgba };

struct PngWriteJob {
  const ImageBuffer* image = nullptr;  // Rgb24, or Bw1 for the bilevel layout
  const ColorQuantizer* quant = nullptr;
  PngLayout layout = PngLayout::Rgb;
  int width = 0, height = 0;
  int bitDepth = 8, colorType = PNG_COLOR_TYPE_RGB;
  bool interlace = false;
  png_color palette[256];
  int paletteSize = 0;
  png_byte trans[1] = {0};
  bool hasTrns = false;
  png_color_16 background{};
  png_uint_32 ppmX = 0, ppmY = 0;
  int filters = PNG_FILTER_NONE;
  int compression = 9;
  png_textp texts = nullptr;
  int numTexts = 0;
  png_bytep row = nullptr;  // scratch row, large enough for the layout
};

// Palette index through the quantizer, reusing the last answer along runs of one colour.
struct IndexCache {
  uint32_t key = 0xFFFFFFFFu;
  int index = 0;
  int Get(const ColorQuantizer& q, const uint8_t* bgr) {
    const uint32_t k = uint32_t(bgr[0]) | (uint32_t(bgr[1]) << 8) | (uint32_t(bgr[2]) << 16);
    if (k != key) key = k, index = q.index(bgr[2], bgr[1], bgr[0]);
    return index;
  }
};

png_const_bytep BuildRow(const PngWriteJob& j, int y, IndexCache& cache) {
  const uint8_t* s = j.image->Row(y);
  png_bytep d = j.row;
  const int w = j.width;
  switch (j.layout) {
    case PngLayout::Bilevel:
      if (j.image->Format() == PixelFormat::Bw1) return s;
      std::memset(d, 0, size_t(w + 7) / 8);
      for (int x = 0; x < w; ++x, s += 3)
        if (s[2] * 77 + s[1] * 151 + s[0] * 28 >= 128 * 256) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      return d;
    case PngLayout::Gray8:
      for (int x = 0; x < w; ++x, s += 3) d[x] = j.palette[cache.Get(*j.quant, s)].green;
      return d;
    case PngLayout::Gray16:
      for (int x = 0; x < w; ++x, s += 3) d[2 * x] = d[2 * x + 1] = j.palette[cache.Get(*j.quant, s)].green;
      return d;
    case PngLayout::Palette:
      for (int x = 0; x < w; ++x, s += 3) d[x] = png_byte(cache.Get(*j.quant, s));
      return d;
    case PngLayout::PaletteAlpha: {
      const uint8_t* a = j.image->AlphaIfAny()->Row(y);
      for (int x = 0; x < w; ++x, s += 3) d[x] = a[x] != 255 ? 0 : png_byte(1 + cache.Get(*j.quant, s));
      return d;
    }
    case PngLayout::Rgb:
      return s;  // B, G, R with png_set_bgr
    case PngLayout::Rgba: {
      const uint8_t* a = j.image->AlphaIfAny()->Row(y);
      for (int x = 0; x < w; ++x, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = a[x];
      return j.row;
    }
  }
  return s;
}

bool WritePngCore(png_structp png, png_infop info, FILE* fp, const PngWriteJob* j) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, fp);
  png_set_IHDR(png, info, png_uint_32(j->width), png_uint_32(j->height), j->bitDepth, j->colorType,
               j->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (j->colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, j->palette, j->paletteSize);
  if (j->hasTrns) png_set_tRNS(png, info, j->trans, 1, nullptr);
  png_set_pHYs(png, info, j->ppmX, j->ppmY, PNG_RESOLUTION_METER);
  png_set_bKGD(png, info, &j->background);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, j->filters);
  png_set_compression_level(png, j->compression);
  if (j->numTexts > 0) png_set_text(png, info, j->texts, j->numTexts);
  png_write_info(png, info);
  if (j->layout == PngLayout::Rgb || j->layout == PngLayout::Rgba) png_set_bgr(png);
  const int passes = j->interlace ? png_set_interlace_handling(png) : 1;
  IndexCache cache;
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < j->height; ++y) png_write_row(png, BuildRow(*j, y, cache));
  png_write_end(png, info);
  return true;
}

struct PngWriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* fp = nullptr;
  ~PngWriteGuard() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (fp) std::fclose(fp);
  }
};

// The layout from the source's recorded layout: bilevel, grey, palette (with a
// transparent entry) or RGB(A). Sets the job's layout, colour type, depth and source (the
// picture expanded to Rgb24 into `expanded` when needed) and makes the quantizer of the
// grey and palette layouts.
bool PlanPngLayout(const ImageBuffer& image, const ImageParams& params, PngWriteJob& job,
                   ImageBuffer& expanded, std::unique_ptr<ColorQuantizer>& quant, QString& error) {
  int bits = params.BitsPerSample;
  const int samples = params.SamplesPerPixel;
  if (samples == 1 && bits != 1 && bits != 8 && bits != 16) bits = 8;
  // A one-bit source whose picture holds colours (a two-colour palette, or an edited
  // picture) keeps them through the palette path instead of losing them to black and white.
  if (bits == 1 && !image.IsGrayOnly()) bits = 8;
  job.image = &image;
  if (bits == 1) {
    job.layout = PngLayout::Bilevel;
    job.bitDepth = 1;
    job.colorType = PNG_COLOR_TYPE_GRAY;
    return true;
  }
  if (image.Format() != PixelFormat::Rgb24) {
    expanded = image;
    expanded.ConvertToRgb24();
    if (expanded.Format() != PixelFormat::Rgb24) {
      error = QStringLiteral("Not enough memory");
      return false;
    }
    job.image = &expanded;
  }
  const bool transparent = image.HasTransparency();
  if (samples != 1) {
    job.layout = transparent ? PngLayout::Rgba : PngLayout::Rgb;
    job.colorType = transparent ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    job.bitDepth = 8;
    return true;
  }
  const Palette* srcPal = params.ColorMap.empty() ? nullptr : &params.ColorMap;
  if (!transparent) {
    quant = std::make_unique<ColorQuantizer>(*job.image, 256, srcPal);
    if (quant->isGray()) {
      job.layout = bits == 16 ? PngLayout::Gray16 : PngLayout::Gray8;
      job.colorType = PNG_COLOR_TYPE_GRAY;
      job.bitDepth = bits;
    } else {
      // A palette holds at most 8-bit indexes; 16-bit sources are written with 8.
      job.layout = PngLayout::Palette;
      job.colorType = PNG_COLOR_TYPE_PALETTE;
      job.bitDepth = 8;
    }
  } else {
    const int n = std::min(1 << std::min(bits, 8), 255);
    quant = std::make_unique<ColorQuantizer>(*job.image, n, srcPal);
    job.layout = PngLayout::PaletteAlpha;
    job.colorType = PNG_COLOR_TYPE_PALETTE;
    job.bitDepth = 8;
  }
  return true;
}

// Palette (entry 0 transparent in the palette-with-alpha layout) and background colour.
void SetPngPalette(PngWriteJob& job, Color bg) {
  const ColorQuantizer* quant = job.quant;
  if (quant) {
    const Palette& pal = quant->palette();
    const int offset = job.layout == PngLayout::PaletteAlpha ? 1 : 0;
    if (offset) {
      job.palette[0] = png_color{ColorRed(bg), ColorGreen(bg), ColorBlue(bg)};
      job.trans[0] = 0;
      job.hasTrns = true;
    }
    const int count = std::min<int>(int(pal.size()), 256 - offset);
    for (int i = 0; i < count; ++i)
      job.palette[i + offset] = png_color{pal[size_t(i)].r, pal[size_t(i)].g, pal[size_t(i)].b};
    job.paletteSize = std::max(1, count + offset);
  }
  switch (job.layout) {
    case PngLayout::Palette:
      job.background.index = png_byte(quant->index(ColorRed(bg), ColorGreen(bg), ColorBlue(bg)));
      break;
    case PngLayout::PaletteAlpha:
      job.background.index = 0;
      break;
    case PngLayout::Bilevel:
      job.background.gray = (ColorRed(bg) * 77 + ColorGreen(bg) * 151 + ColorBlue(bg) * 28) >= 128 * 256;
      break;
    case PngLayout::Gray8:
    case PngLayout::Gray16: {
      const int v = job.palette[quant->index(ColorRed(bg), ColorGreen(bg), ColorBlue(bg))].green;
      job.background.gray = png_uint_16(job.layout == PngLayout::Gray16 ? v * 257 : v);
      break;
    }
    default:
      job.background.red = ColorRed(bg);
      job.background.green = ColorGreen(bg);
      job.background.blue = ColorBlue(bg);
  }
}

// Text chunks: Latin-1 text as tEXt; text Latin-1 cannot hold as uncompressed iTXt.
// `bytes` keeps the keys and values the chunks point into.
std::vector<png_text> PngTexts(const ImageParams& params, std::vector<QByteArray>& bytes) {
  const int numTexts = int(std::min(params.PngTextKeys.size(), params.PngTextValues.size()));
  std::vector<png_text> texts;
  bytes.reserve(size_t(numTexts) * 2);
  for (int i = 0; i < numTexts; ++i) {
    // Keywords are 1 to 79 printable Latin-1 characters; libpng refuses the whole file
    // over an invalid one, so such characters are dropped and an empty key is skipped.
    QByteArray key;
    for (QChar ch : params.PngTextKeys[i]) {
      const char16_t u = ch.unicode();
      if ((u >= 32 && u <= 126) || (u >= 161 && u <= 255)) key.append(char(u));
    }
    key = key.trimmed().left(79);
    if (key.isEmpty()) continue;
    const QString& value = params.PngTextValues[i];
    const QByteArray latin = value.toLatin1();
    const bool fitsLatin1 = QString::fromLatin1(latin) == value;
    bytes.push_back(key);
    bytes.push_back(fitsLatin1 ? latin : value.toUtf8());
    png_text t{};
    t.compression = fitsLatin1 ? PNG_TEXT_COMPRESSION_NONE : PNG_ITXT_COMPRESSION_NONE;
    t.key = bytes[bytes.size() - 2].data();
    t.text = bytes.back().data();
    if (fitsLatin1) t.text_length = size_t(bytes.back().size());
    else t.itxt_length = size_t(bytes.back().size());
    texts.push_back(t);
  }
  return texts;
}

// Creates the file and writes the job into it.
bool WritePngFile(const QString& path, const PngWriteJob& job, QString& error) {
  ErrorSink sink;
  PngWriteGuard g;
  g.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, OnPngError, OnPngWarning);
  if (!g.png || !(g.info = png_create_info_struct(g.png))) {
    error = QStringLiteral("Error on creating PNG");
    return false;
  }
  g.fp = std::fopen(QFile::encodeName(path).constData(), "wb");
  if (!g.fp) {
    error = QStringLiteral("Cannot create file \"%1\". %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  if (!WritePngCore(g.png, g.info, g.fp, &job)) {
    error = QStringLiteral("PNG error: %1").arg(QString::fromLatin1(sink.message));
    return false;
  }
  const bool flushed = std::fflush(g.fp) == 0 && !std::ferror(g.fp);
  const bool closed = std::fclose(g.fp) == 0;
  g.fp = nullptr;
  if (!flushed || !closed) {
    error = QStringLiteral("Cannot write file \"%1\"").arg(path);
    return false;
  }
  return true;
}

}  // namespace

bool WritePng(const QString& path, const ImageBuffer& image, ImageParams& params, QString& error) {
  if (image.IsEmpty()) {
    error = QStringLiteral("No image to write");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  PngWriteJob job;
  job.width = w, job.height = h;
  job.interlace = params.PngInterlaced;
  ImageBuffer expanded;
  std::unique_ptr<ColorQuantizer> quant;
  if (!PlanPngLayout(image, params, job, expanded, quant, error)) return false;
  job.quant = quant.get();
  SetPngPalette(job, params.PngBackground);

  auto ppm = [](int dpi) {
    if (dpi < 1) dpi = ImageParams::DefaultDpi;
    return png_uint_32(std::min<int64_t>(INT32_MAX, DivRoundEven(int64_t(dpi) * 10000, 254)));
  };
  job.ppmX = ppm(params.DpiX);
  job.ppmY = ppm(params.DpiY);
  static const int kFilters[6] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_PAETH,
                                  PNG_FILTER_UP, PNG_FILTER_AVG, PNG_ALL_FILTERS};
  job.filters = kFilters[std::clamp(params.PngFilter, 0, 5)];
  job.compression = std::clamp(params.PngCompression, 0, 9);

  std::vector<QByteArray> textBytes;
  std::vector<png_text> texts = PngTexts(params, textBytes);
  job.texts = texts.empty() ? nullptr : texts.data();
  job.numTexts = int(texts.size());

  std::vector<png_byte> row(size_t(w) * 4 + 8);
  job.row = row.data();
  return WritePngFile(path, job, error);
}

}  // namespace codecs
