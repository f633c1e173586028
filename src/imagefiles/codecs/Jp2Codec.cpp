// JPEG 2000 reader (JP2 file format and raw code stream) and writers, through OpenJPEG.
#include <openjpeg.h>

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/Codec.h"

namespace codecs {
namespace {

// Compared with the start of the input in ReadJp2: a match with the first selects the JP2 file
// format, a match with the second the raw code stream.
const uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
const uint8_t kJ2kSignature[4] = {0xFF, 0x4F, 0xFF, 0x51};

// Components decoded at most: grey, grey + alpha, RGB or RGBA (CMYK uses four).
constexpr OPJ_UINT32 kMaxDecodedComponents = 4;

// ---- memory input stream -----------------------------------------------------------

struct MemoryReader {
  // pos is the read position; the three callbacks never move it past size.
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Copies up to bytes from pos, and only what is left when the end is near. At or past the end it
// returns OPJ_SIZE_T(-1), which OpenJPEG takes as end of stream.
OPJ_SIZE_T MemRead(void* buffer, OPJ_SIZE_T bytes, void* user) {
  auto* m = static_cast<MemoryReader*>(user);
  if (m->pos >= m->size) return OPJ_SIZE_T(-1);
  const size_t n = std::min<size_t>(bytes, m->size - m->pos);
  std::memcpy(buffer, m->data + m->pos, n);
  m->pos += n;
  return n;
}

OPJ_OFF_T MemSkip(OPJ_OFF_T bytes, void* user) {
  auto* m = static_cast<MemoryReader*>(user);
  // A backward skip may go only as far as the start; one before byte 0 returns -1 and leaves pos
  // unchanged.
  if (bytes < 0) {
    const size_t back = size_t(-bytes);
    if (back > m->pos) return -1;
    m->pos -= back;
    return bytes;
  }
  // Skipping past the end is allowed; the next read then reports the end of the stream.
  const size_t room = m->size - std::min(m->pos, m->size);
  // Example: with size 100 and pos 90, a skip of 30 moves pos to 100 and returns 10.
  const size_t n = std::min<size_t>(size_t(bytes), room);
  m->pos += n;
  return OPJ_OFF_T(n);
}

OPJ_BOOL MemSeek(OPJ_OFF_T pos, void* user) {
  auto* m = static_cast<MemoryReader*>(user);
  // Absolute seeks to any position from 0 up to and including size succeed. Anything else fails
  // and leaves pos unchanged.
  if (pos < 0 || uint64_t(pos) > m->size) return OPJ_FALSE;
  m->pos = size_t(pos);
  return OPJ_TRUE;
}

// ---- messages ----------------------------------------------------------------------

void KeepError(const char* msg, void* user) {
  auto* s = static_cast<QString*>(user);
  if (s->isEmpty()) *s = QString::fromUtf8(msg).trimmed();
}
// Warnings and information messages are sent here and discarded.
void Quiet(const char*, void*) {}

// Owners for OpenJPEG objects, so that every return path frees them.
struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

// Iterates over the boxes in [begin, end): calls fn(type, payload, payloadSize) for each
// well-formed box and stops at the first malformed one.
template <typename Fn>
void ForEachBox(const uint8_t* begin, const uint8_t* end, Fn fn) {
  // p moves box by box, and each box needs at least its 8-byte length and type header.
  const uint8_t* p = begin;
  while (end - p >= 8) {
    uint64_t len = Be32(p);
    const uint32_t type = Be32(p + 4);
    size_t header = 8;
    // A length of 1 means a 64-bit length follows the type, which makes the header 16 bytes.
    if (len == 1) {
      if (end - p < 16) return;
      len = (uint64_t(Be32(p + 8)) << 32) | Be32(p + 12);
      header = 16;
    } else if (len == 0) {
      len = uint64_t(end - p);
    }
    // A length shorter than its header, or one running past end, ends the walk. This also makes p
    // advance by at least 8 bytes each round.
    if (len < header || len > uint64_t(end - p)) return;
    // The callback returns false to stop the walk early.
    if (!fn(type, p + header, size_t(len - header))) return;
    p += len;
  }
}

// Packs four characters big-endian, as box types appear in the file, so Fourcc("jp2h") equals Be32
// of the bytes 'j','p','2','h'.
constexpr uint32_t Fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Resolution of a 'resc'/'resd' box in dots per inch: pixels per metre = N / D * 10^E.
bool ResolutionFromBox(const uint8_t* p, size_t n, int& dpiX, int& dpiY) {
  // The box holds four 16-bit big-endian values (vertical numerator and denominator, then
  // horizontal numerator and denominator) and two signed 8-bit exponents, 10 bytes in all.
  if (n < 10) return false;
  const double vn = Be16(p), vd = Be16(p + 2), hn = Be16(p + 4), hd = Be16(p + 6);
  const int ve = int8_t(p[8]), he = int8_t(p[9]);
  // Zero denominators and exponents outside -10..10 are refused.
  if (vd == 0 || hd == 0 || ve < -10 || ve > 10 || he < -10 || he > 10) return false;
  // Multiplying by 0.0254 metres per inch turns pixels per metre into DPI. Example: N = 11811, D =
  // 1, E = 0 gives 11811 * 0.0254, about 300 DPI.
  const double vdpi = vn / vd * std::pow(10.0, ve) * 0.0254;
  const double hdpi = hn / hd * std::pow(10.0, he) * 0.0254;
  // Results below 1 or from 1e6 upward return false and leave dpiX and dpiY untouched.
  if (!(vdpi >= 1 && vdpi < 1e6 && hdpi >= 1 && hdpi < 1e6)) return false;
  dpiX = int(std::lround(hdpi));
  dpiY = int(std::lround(vdpi));
  return true;
}

// The JP2 header box may carry a resolution box; the display resolution is preferred
// over the capture resolution.
void ReadJp2Resolution(const uint8_t* data, size_t size, ImageParams& params) {
  // Three nested walks: the top-level boxes, then the first 'jp2h' box, then the first 'res ' box
  // inside it, where 'resc' and 'resd' are read.
  int capX = 0, capY = 0, dispX = 0, dispY = 0;
  bool haveCap = false, haveDisp = false;
  ForEachBox(data, data + size, [&](uint32_t type, const uint8_t* p, size_t n) {
    // Returning false after the first 'jp2h' box ends the outer walk.
    if (type != Fourcc("jp2h")) return true;
    ForEachBox(p, p + n, [&](uint32_t t2, const uint8_t* p2, size_t n2) {
      if (t2 != Fourcc("res ")) return true;
      ForEachBox(p2, p2 + n2, [&](uint32_t t3, const uint8_t* p3, size_t n3) {
        // Each later box of the same type overwrites the earlier result, so the last 'resc' or
        // 'resd' counts, even when it is invalid.
        if (t3 == Fourcc("resc")) haveCap = ResolutionFromBox(p3, n3, capX, capY);
        if (t3 == Fourcc("resd")) haveDisp = ResolutionFromBox(p3, n3, dispX, dispY);
        return true;
      });
      return false;
    });
    return false;
  });
  // When neither box is valid, DpiX and DpiY keep what they held.
  if (haveDisp) {
    params.DpiX = dispX;
    params.DpiY = dispY;
  } else if (haveCap) {
    params.DpiX = capX;
    params.DpiY = capY;
  }
}

// Scales a component sample to 0..255.
struct SampleScaler {
  // Example for signed 12-bit samples: an offset of 2048 maps -2048..2047 to 0..4095, and a shift
  // of 4 then gives 0..255.
  int offset = 0;   // added first (makes signed samples unsigned)
  int shift = 0;    // right shift for precisions above 8
  int maxValue = 255;
  bool stretch = false;  // precisions below 8: v * 255 / maxValue

  explicit SampleScaler(const opj_image_comp_t& c) {
    // Precision is clamped to 1..31 so that the shifts here stay within int.
    const int prec = int(std::clamp<OPJ_UINT32>(c.prec, 1, 31));
    offset = c.sgnd ? (1 << (prec - 1)) : 0;
    if (prec > 8) shift = prec - 8;
    if (prec < 8) {
      // Example at 4 bits: maxValue is 15, so 8 becomes (8*255 + 7) / 15 = 136 and 15 becomes 255.
      stretch = true;
      maxValue = (1 << prec) - 1;
    }
  }
  uint8_t operator()(int32_t v) const {
    int64_t x = int64_t(v) + offset;
    if (stretch) {
      x = std::clamp<int64_t>(x, 0, maxValue);
      return uint8_t((x * 255 + maxValue / 2) / maxValue);
    }
    // Values that are still out of range after the offset and shift are clamped to 0..255.
    x >>= shift;
    return uint8_t(std::clamp<int64_t>(x, 0, 255));
  }
};

// Index of the sample of component c that covers column x (row y) of the image grid.
struct ComponentSampler {
  const opj_image_comp_t* c;
  // The column lookup is computed once per component, so the pixel loop only does lookups.
  std::vector<uint32_t> column;  // per image column: sample index within a component row

  ComponentSampler(const opj_image_comp_t& comp, const opj_image_t& img, int width)
      : c(&comp), column(size_t(width)) {
    for (int x = 0; x < width; ++x) {
      // The image column is mapped onto the component grid through its subsampling factor and the
      // component's own origin. Example: img.x0 = 0, dx = 2, comp.x0 = 0 maps x = 5 to sample 2.
      // The result is clamped into 0..w-1, so an edge reads the nearest sample.
      int64_t cx = (int64_t(img.x0) + x) / comp.dx - comp.x0;
      column[size_t(x)] = uint32_t(std::clamp<int64_t>(cx, 0, int64_t(comp.w) - 1));
    }
  }
  const int32_t* Row(const opj_image_t& img, int y) const {
    // Rows use the same mapping and clamping; component data is stored row by row with w samples
    // per row.
    int64_t cy = (int64_t(img.y0) + y) / c->dy - c->y0;
    cy = std::clamp<int64_t>(cy, 0, int64_t(c->h) - 1);
    return c->data + size_t(cy) * c->w;
  }
};

// Selects how ConvertToBuffer turns colour components into blue-first pixel bytes.
enum class Layout { Grey, Rgb, Ycc, Cmyk };

// Requires img to hold at least ncomp components and ncomp to be at most 4, because v and rows
// have four slots.
bool ConvertToBuffer(const opj_image_t& img, int width, int height, OPJ_UINT32 ncomp,
                     Layout layout, ImageBuffer& image, QString& error) {
  for (OPJ_UINT32 i = 0; i < ncomp; ++i) {
    const opj_image_comp_t& c = img.comps[i];
    // Every component that will be read needs data, a non-zero size and non-zero sampling; one
    // component left undecoded fails the whole conversion.
    if (!c.data || c.w == 0 || c.h == 0 || c.dx == 0 || c.dy == 0) {
      error = QStringLiteral("JPEG 2000 component %1 was not decoded").arg(i);
      return false;
    }
  }
  const OPJ_UINT32 colourComps = layout == Layout::Grey ? 1 : layout == Layout::Cmyk ? 4 : 3;
  int alphaIndex = -1;
  // A component flagged as alpha beyond the colour components becomes alpha, and the last one
  // flagged wins.
  for (OPJ_UINT32 i = 0; i < ncomp; ++i)
    if (img.comps[i].alpha && i >= colourComps) alphaIndex = int(i);
  // Without a flag, the first component after the colour ones is taken as alpha, except for CMYK,
  // whose four components are all colour. Example: grey with two components gives alphaIndex 1.
  if (alphaIndex < 0 && layout != Layout::Cmyk && ncomp > colourComps) alphaIndex = int(colourComps);

  if (!image.Allocate(width, height, PixelFormat::Rgb24)) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(width).arg(height);
    return false;
  }
  std::vector<ComponentSampler> samplers;
  std::vector<SampleScaler> scalers;
  for (OPJ_UINT32 i = 0; i < colourComps; ++i) {
    samplers.emplace_back(img.comps[i], img, width);
    scalers.emplace_back(img.comps[i]);
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* dst = image.Row(y);
    const int32_t* rows[4] = {};
    for (OPJ_UINT32 i = 0; i < colourComps; ++i) rows[i] = samplers[i].Row(img, y);
    for (int x = 0; x < width; ++x, dst += 3) {
      uint8_t v[4];
      for (OPJ_UINT32 i = 0; i < colourComps; ++i)
        v[i] = scalers[i](rows[i][samplers[i].column[size_t(x)]]);
      switch (layout) {
        case Layout::Grey:
          dst[0] = dst[1] = dst[2] = v[0];
          break;
        case Layout::Rgb:
          // Rgb24 rows hold blue, green, red, so components 0, 1, 2 (R, G, B) are stored in
          // reverse.
          dst[0] = v[2];
          dst[1] = v[1];
          dst[2] = v[0];
          break;
        case Layout::Ycc: {
          // ITU-R BT.601 full range, as sYCC defines it.
          const int yy = v[0], cb = v[1] - 128, cr = v[2] - 128;
          // Coefficients in 16.16 fixed point: 91881/65536 is about 1.402, 22554 about 0.344,
          // 46802 about 0.714, 116130 about 1.772. Example: Y = 128, Cr = 255 gives cr = 127, so r
          // = 128 + 178 = 306, which is clamped to 255.
          const int r = yy + ((91881 * cr + 32768) >> 16);
          const int g = yy - ((22554 * cb + 46802 * cr - 32768) >> 16);
          const int b = yy + ((116130 * cb + 32768) >> 16);
          dst[0] = uint8_t(std::clamp(b, 0, 255));
          dst[1] = uint8_t(std::clamp(g, 0, 255));
          dst[2] = uint8_t(std::clamp(r, 0, 255));
          break;
        }
        case Layout::Cmyk: {
          // Each channel is (255 - ink) scaled by (255 - K) / 255. Example: C = 0, M = 255, Y =
          // 255, K = 0 gives red 255, green 0, blue 0.
          const int k = 255 - v[3];
          dst[0] = uint8_t((255 - v[2]) * k / 255);
          dst[1] = uint8_t((255 - v[1]) * k / 255);
          dst[2] = uint8_t((255 - v[0]) * k / 255);
          break;
        }
      }
    }
  }
  if (alphaIndex >= 0) {
    ImageBuffer& alpha = AlphaChannel(image);
    // Alpha gets its own sampler and scaler, so it may differ from the colour components in
    // subsampling and precision.
    ComponentSampler s(img.comps[alphaIndex], img, width);
    SampleScaler sc(img.comps[alphaIndex]);
    bool full = true;
    for (int y = 0; y < height; ++y) {
      const int32_t* row = s.Row(img, y);
      uint8_t* dst = alpha.Row(y);
      for (int x = 0; x < width; ++x) {
        dst[x] = sc(row[s.column[size_t(x)]]);
        // full stays true only while every alpha value is 255, and it is handed to SetAlphaFull.
        full = full && dst[x] == 255;
      }
    }
    alpha.SetAlphaFull(full);
  }
  return true;
}

// A decoder for `format` reporting errors into `libError`; strict, so that a truncated
// code stream is an error, not a partially grey picture.
CodecPtr OpenJp2Decoder(OPJ_CODEC_FORMAT format, QString* libError, QString& error) {
  CodecPtr codec(opj_create_decompress(format));
  if (!codec) {
    error = QStringLiteral("Cannot create the JPEG 2000 decoder");
    return nullptr;
  }
  // libError must outlive the codec, because the handler writes into it on any later error.
  opj_set_error_handler(codec.get(), KeepError, libError);
  opj_set_warning_handler(codec.get(), Quiet, nullptr);
  opj_set_info_handler(codec.get(), Quiet, nullptr);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(codec.get(), &dp)) {
    error = QStringLiteral("Cannot set up the JPEG 2000 decoder");
    return nullptr;
  }
  opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
  return codec;
}

// An input stream over the file bytes of `reader`.
StreamPtr OpenJp2Stream(MemoryReader& reader) {
  // The stream uses a 64 KiB buffer and is an input stream.
  StreamPtr stream(opj_stream_create(64 * 1024, OPJ_TRUE));
  if (!stream) return nullptr;
  // The stream keeps a raw pointer to reader and has no free function, so reader must outlive the
  // stream; in ReadJp2 both are locals, and the stream is destroyed first.
  opj_stream_set_user_data(stream.get(), &reader, nullptr);
  // Giving the total length tells OpenJPEG where the data ends.
  opj_stream_set_user_data_length(stream.get(), reader.size);
  opj_stream_set_read_function(stream.get(), MemRead);
  opj_stream_set_skip_function(stream.get(), MemSkip);
  opj_stream_set_seek_function(stream.get(), MemSeek);
  return stream;
}

// True when every one of the first `n` components has a usable sampling and precision.
bool ComponentsValid(const opj_image_t& img, OPJ_UINT32 n) {
  // Zero subsampling factors would divide by zero in the sampling and size arithmetic, and
  // precision must lie in 1..31.
  for (OPJ_UINT32 i = 0; i < n; ++i)
    if (img.comps[i].dx == 0 || img.comps[i].dy == 0 || img.comps[i].prec == 0 ||
        img.comps[i].prec > 31)
      return false;
  return true;
}

// Decodes the components used (their sizes bound the decoder's memory).
bool DecodeJp2Components(opj_codec_t* codec, opj_stream_t* stream, opj_image_t& img, int64_t width,
                         int64_t height, const QString& libError, QString& error) {
  // At most four components are decoded; any others are neither decoded nor counted.
  const OPJ_UINT32 decodeComps = std::min<OPJ_UINT32>(img.numcomps, kMaxDecodedComponents);
  int64_t samples = 0;
  for (OPJ_UINT32 i = 0; i < decodeComps; ++i) {
    const opj_image_comp_t& c = img.comps[i];
    // Each component is estimated at ceil(width/dx)+1 columns by ceil(height/dy)+1 rows, one extra
    // of each as a margin. Example: 1000 x 1000 with dx = dy = 2 gives 501 * 501 = 251001 samples.
    samples += ((width + c.dx - 1) / c.dx + 1) * ((height + c.dy - 1) / c.dy + 1);
  }
  // The total is checked against four images' worth of MaxPixels before any memory goes to
  // decoding.
  if (samples > ImageBuffer::MaxPixels * 4) {
    error = QStringLiteral("Image too large: %1 x %2 pixels").arg(width).arg(height);
    return false;
  }
  // Only when there are more than four components does the decoder get an explicit list 0..3;
  // otherwise it decodes all of them.
  if (img.numcomps > decodeComps) {
    std::vector<OPJ_UINT32> idx(decodeComps);
    for (OPJ_UINT32 i = 0; i < decodeComps; ++i) idx[i] = i;
    if (!opj_set_decoded_components(codec, decodeComps, idx.data(), OPJ_FALSE)) {
      error = QStringLiteral("Cannot select the JPEG 2000 components");
      return false;
    }
  }
  // Decoding and ending must both succeed. The first library message is preferred to the generic
  // text.
  if (!opj_decode(codec, stream, &img) || !opj_end_decompress(codec, stream)) {
    error = libError.isEmpty() ? QStringLiteral("Corrupt JPEG 2000 data") : libError;
    return false;
  }
  return true;
}

// The JP2 colour specification and palette are applied by the decoder, so the colour
// space and the component count are known only after decoding. A bare code stream
// records no colour space: three or more components are RGB.
bool DecodedLayout(const opj_image_t& img, OPJ_UINT32 have, Layout& layout, QString& error) {
  OPJ_UINT32 colourComps;
  // CMYK needs four decoded components; with fewer, the grey or RGB choice below applies.
  if (img.color_space == OPJ_CLRSPC_CMYK && have >= 4) {
    layout = Layout::Cmyk;
    colourComps = 4;
  } else if (img.color_space == OPJ_CLRSPC_GRAY || have < 3) {
    layout = Layout::Grey;
    colourComps = 1;
  } else {
    // sYCC and e-YCC are converted as YCC; every other colour space, unknown included, is read as
    // RGB.
    layout = (img.color_space == OPJ_CLRSPC_SYCC || img.color_space == OPJ_CLRSPC_EYCC)
                 ? Layout::Ycc
                 : Layout::Rgb;
    colourComps = 3;
  }
  // The decoded components are validated again, since their count and form can differ from the
  // header's.
  if (!ComponentsValid(img, have)) {
    error = QStringLiteral("Invalid JPEG 2000 component");
    return false;
  }
  if (have < colourComps) {
    error = QStringLiteral("Corrupt JPEG 2000 data");
    return false;
  }
  return true;
}

}  // namespace

bool ReadJp2(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data) {
    error = QStringLiteral("No data");
    return false;
  }
  OPJ_CODEC_FORMAT format;
  // The format is chosen by signature, trying the longer JP2 signature first; if neither matches,
  // the input is not JPEG 2000.
  if (in.size >= sizeof kJp2Signature && std::memcmp(in.data, kJp2Signature, sizeof kJp2Signature) == 0)
    format = OPJ_CODEC_JP2;
  else if (in.size >= sizeof kJ2kSignature && std::memcmp(in.data, kJ2kSignature, sizeof kJ2kSignature) == 0)
    format = OPJ_CODEC_J2K;
  else {
    error = QStringLiteral("Not a JPEG 2000 file");
    return false;
  }
  // libError lives for the whole function and collects the first library message through
  // KeepError.
  QString libError;
  CodecPtr codec = OpenJp2Decoder(format, &libError, error);
  if (!codec) return false;
  MemoryReader reader{in.data, in.size, 0};
  StreamPtr stream = OpenJp2Stream(reader);
  if (!stream) {
    error = QStringLiteral("Cannot create the JPEG 2000 stream");
    return false;
  }

  opj_image_t* raw = nullptr;
  // On failure raw is destroyed here, since img does not own it yet.
  if (!opj_read_header(stream.get(), codec.get(), &raw)) {
    opj_image_destroy(raw);
    error = libError.isEmpty() ? QStringLiteral("Invalid JPEG 2000 header") : libError;
    return false;
  }
  ImagePtr img(raw);
  // The image grid runs from x0 to x1 and from y0 to y1, with x1 and y1 exclusive; an empty or
  // inverted range, or no components, is invalid.
  if (!img || img->numcomps == 0 || !img->comps || img->x1 <= img->x0 || img->y1 <= img->y0) {
    error = QStringLiteral("Invalid JPEG 2000 header");
    return false;
  }
  const int64_t width = int64_t(img->x1) - img->x0;
  const int64_t height = int64_t(img->y1) - img->y0;
  if (!CheckDimensions(width, height, error)) return false;
  if (!ComponentsValid(*img, std::min(img->numcomps, kMaxDecodedComponents))) {
    error = QStringLiteral("Invalid JPEG 2000 component");
    return false;
  }

  params.Width = params.OriginalWidth = int(width);
  params.Height = params.OriginalHeight = int(height);
  // These header values are provisional; they are set again after decoding, once the colour
  // specification and palette have been applied.
  params.BitsPerSample = int(img->comps[0].prec);
  params.SamplesPerPixel = int(img->numcomps);
  // No colour map is kept, because decoded pixels are always written as Rgb24.
  params.ColorMap.clear();
  // Resolution boxes exist only in the JP2 file format; for a bare code stream DpiX and DpiY keep
  // what they held.
  if (format == OPJ_CODEC_JP2) ReadJp2Resolution(in.data, in.size, params);
  if (img->icc_profile_buf && img->icc_profile_len > 0)
    params.IccProfile = QByteArray(reinterpret_cast<const char*>(img->icc_profile_buf),
                                   int(img->icc_profile_len));
  // With no target buffer, only the header information is wanted.
  if (!image) return true;

  if (!DecodeJp2Components(codec.get(), stream.get(), *img, width, height, libError, error)) return false;
  const OPJ_UINT32 have = std::min(img->numcomps, kMaxDecodedComponents);
  Layout layout;
  if (!DecodedLayout(*img, have, layout, error)) return false;
  params.SamplesPerPixel = int(img->numcomps);
  params.BitsPerSample = int(img->comps[0].prec);
  ImageBuffer decoded;
  // Conversion goes into a local buffer that is swapped in only on success, so a failure leaves
  // image unchanged.
  if (!ConvertToBuffer(*img, int(width), int(height), have, layout, decoded, error)) return false;
  image->Swap(decoded);
  return true;
}

// ---- writers -----------------------------------------------------------------------

namespace {

// Appends a 'res ' box holding the display resolution to the JP2 header box. OpenJPEG
// does not write one itself.
bool AddJp2Resolution(const QString& path, int dpiX, int dpiY, QString& error) {
  // Reads the whole file OpenJPEG wrote, patches it in memory and writes it back.
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = f.errorString();
    return false;
  }
  QByteArray data = f.readAll();
  f.close();
  const auto* d = reinterpret_cast<const uint8_t*>(data.constData());
  const uint8_t* end = d + data.size();
  qsizetype jp2hPos = -1;
  uint32_t jp2hLen = 0;
  // Finds the first 'jp2h' box: jp2hPos is the offset of its header and jp2hLen its total length,
  // header included.
  ForEachBox(d, end, [&](uint32_t type, const uint8_t* p, size_t n) {
    if (type == Fourcc("jp2h")) {
      jp2hPos = (p - 8) - d;
      jp2hLen = uint32_t(n + 8);
      return false;
    }
    return true;
  });
  // The box is patched only when its 32-bit length field equals the length found, which excludes
  // the 64-bit and to-the-end forms whose header size differs. A missing box is treated the same:
  // the file is kept as written and no error is reported.
  if (jp2hPos < 0 || Be32(d + jp2hPos) != jp2hLen) return true;  // leave it as written

  // Pixels per metre as numerator / 1 with exponent 0 fits 16 bits up to 65535 ppm
  // (1664 DPI); larger values are stored divided by ten with exponent 1.
  auto put16 = [](QByteArray& b, int v) {
    b.append(char((v >> 8) & 0xFF));
    b.append(char(v & 0xFF));
  };
  auto resolution = [&](QByteArray& b, int dpi, int& exponent) {
    // Example: 300 DPI is 11811.02 pixels per metre, stored as 11811/1 with exponent 0; 2000 DPI
    // is 78740, stored as 7874/1 with exponent 1.
    double ppm = dpi / 0.0254;
    exponent = 0;
    while (ppm > 65535 && exponent < 9) {
      ppm /= 10;
      ++exponent;
    }
    put16(b, int(std::lround(ppm)));
    put16(b, 1);
  };
  QByteArray resd;
  int ve = 0, he = 0;
  // Vertical comes first and then horizontal, the order ResolutionFromBox reads; a DPI below 1 is
  // stored as 1.
  resolution(resd, std::max(1, dpiY), ve);
  resolution(resd, std::max(1, dpiX), he);
  resd.append(char(ve));
  resd.append(char(he));
  QByteArray box;
  auto put32 = [](QByteArray& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.append(char((v >> s) & 0xFF));
  };
  // The 'res ' box is its 8-byte header plus a 'resd' box of 8 header and 10 payload bytes, 26
  // bytes in all.
  put32(box, 8 + 8 + uint32_t(resd.size()));
  box.append("res ", 4);
  put32(box, 8 + uint32_t(resd.size()));
  box.append("resd", 4);
  box.append(resd);

  // The new box goes at the end of the 'jp2h' payload, so it becomes the last box inside 'jp2h'.
  QByteArray out = data.left(jp2hPos + jp2hLen);
  out.append(box);
  out.append(data.mid(jp2hPos + jp2hLen));
  QByteArray newLen;
  // The 'jp2h' length field grows by the inserted box; the bytes that follow keep their content,
  // moved 26 bytes on.
  put32(newLen, jp2hLen + uint32_t(box.size()));
  out.replace(jp2hPos, 4, newLen);
  // The file is truncated and rewritten, and a short write counts as a failure.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(out) != out.size()) {
    error = f.errorString();
    return false;
  }
  return true;
}

bool WriteJpeg2000(const QString& path, const ImageBuffer& image, ImageParams& params,
                   QString& error, OPJ_CODEC_FORMAT format) {
  if (image.IsEmpty()) {
    error = QStringLiteral("Empty image");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  // Bw1 rows pack eight pixels per byte, most significant bit first, and the loop below unpacks
  // them that way.
  const bool bw = image.Format() == PixelFormat::Bw1;
  // Layout: grey when the source had one sample and the picture is still grey;
  // otherwise RGB. 16-bit sources stay 16-bit (each 8-bit value times 257).
  const bool grey = params.SamplesPerPixel <= 2 && image.IsGrayOnly();
  const bool alpha = image.HasTransparency();
  // Example: a grey image with BitsPerSample 4 gets precision 4, with 12 it gets 16, and an RGB
  // image with 4 gets 8.
  int prec = params.BitsPerSample > 8 ? 16 : 8;
  if (grey && params.BitsPerSample >= 1 && params.BitsPerSample < 8) prec = params.BitsPerSample;
  const int colourComps = grey ? 1 : 3;
  const int ncomp = colourComps + (alpha ? 1 : 0);

  opj_image_cmptparm_t cp[4];
  std::memset(cp, 0, sizeof cp);
  for (int i = 0; i < ncomp; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = OPJ_UINT32(w);
    cp[i].h = OPJ_UINT32(h);
    // The alpha component is 8 bits, or 16 when the colour precision exceeds 8.
    cp[i].prec = OPJ_UINT32(i < colourComps ? prec : (prec > 8 ? 16 : 8));
    cp[i].sgnd = 0;
  }
  ImagePtr img(opj_image_create(OPJ_UINT32(ncomp), cp, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!img) {
    error = QStringLiteral("Not enough memory to encode the image");
    return false;
  }
  // The image grid starts at the origin and covers exactly w x h.
  img->x0 = img->y0 = 0;
  img->x1 = OPJ_UINT32(w);
  img->y1 = OPJ_UINT32(h);
  if (alpha) img->comps[colourComps].alpha = 1;

  // maxColour is the largest value at the colour precision; bi-level pixels become either 0 or
  // this value.
  const int maxColour = (1 << prec) - 1;
  // Example at p = 4: v = 255 gives (255*15 + 127) / 255 = 15 and v = 128 gives 2047 / 255 = 8; at
  // p = 16, 255 becomes 65535.
  auto scale = [&](uint8_t v, int p) -> int32_t {
    if (p == 16) return int32_t(v) * 257;
    if (p == 8) return v;
    return (int32_t(v) * ((1 << p) - 1) + 127) / 255;
  };
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.Row(y);
    const size_t base = size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x) {
      uint8_t b, g, r;
      if (bw) {
        b = g = r = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      } else {
        b = row[x * 3];
        g = row[x * 3 + 1];
        r = row[x * 3 + 2];
      }
      if (grey) {
        // Grey takes the red byte; the grey-only test means the three bytes are equal.
        img->comps[0].data[base + x] = bw ? (r ? maxColour : 0) : scale(r, prec);
      } else {
        img->comps[0].data[base + x] = scale(r, prec);
        img->comps[1].data[base + x] = scale(g, prec);
        img->comps[2].data[base + x] = scale(b, prec);
      }
    }
    if (alpha) {
      const uint8_t* a = image.AlphaIfAny()->Row(y);
      for (int x = 0; x < w; ++x)
        img->comps[colourComps].data[base + x] = scale(a[x], int(img->comps[colourComps].prec));
    }
  }

  opj_cparameters_t cparams;
  opj_set_default_encoder_parameters(&cparams);
  cparams.tcp_numlayers = 1;
  cparams.tcp_rates[0] = 0;  // lossless (reversible 5/3 wavelet)
  cparams.cp_disto_alloc = 1;
  // The multiple component transform is used only with three colour components.
  cparams.tcp_mct = colourComps == 3 ? 1 : 0;
  // Each resolution level halves the image; the smallest level must keep a pixel.
  int numres = 6;
  while (numres > 1 && (std::min(w, h) >> (numres - 1)) < 1) --numres;
  // Example: a 20 x 20 image gives 20 >> 5 = 0, so numres drops to 5, where 20 >> 4 = 1.
  cparams.numresolution = numres;

  CodecPtr codec(opj_create_compress(format));
  if (!codec) {
    error = QStringLiteral("Cannot create the JPEG 2000 encoder");
    return false;
  }
  QString libError;
  // Library errors go into libError and are preferred to the generic messages below.
  opj_set_error_handler(codec.get(), KeepError, &libError);
  opj_set_warning_handler(codec.get(), Quiet, nullptr);
  opj_set_info_handler(codec.get(), Quiet, nullptr);
  if (!opj_setup_encoder(codec.get(), &cparams, img.get())) {
    error = libError.isEmpty() ? QStringLiteral("Cannot set up the JPEG 2000 encoder") : libError;
    return false;
  }
  bool ok;
  {
    StreamPtr stream(
        opj_stream_create_default_file_stream(QFile::encodeName(path).constData(), OPJ_FALSE));
    if (!stream) {
      error = QStringLiteral("Cannot create file \"%1\".").arg(path);
      return false;
    }
    // Each step runs only if the one before it succeeded.
    ok = opj_start_compress(codec.get(), img.get(), stream.get()) &&
         opj_encode(codec.get(), stream.get()) && opj_end_compress(codec.get(), stream.get());
  }
  if (!ok) {
    error = libError.isEmpty() ? QStringLiteral("JPEG 2000 encoding failed") : libError;
    return false;
  }
  // Only the JP2 file format gets a resolution box; a bare code stream has no header box to hold
  // one.
  if (format == OPJ_CODEC_JP2 && !AddJp2Resolution(path, params.DpiX, params.DpiY, error))
    return false;
  return true;
}

}  // namespace

// Writes the JP2 file format, header boxes and resolution box included.
bool WriteJp2(const QString& path, const ImageBuffer& image, ImageParams& params, QString& error) {
  return WriteJpeg2000(path, image, params, error, OPJ_CODEC_JP2);
}

// Writes a bare code stream, which carries no resolution.
bool WriteJ2k(const QString& path, const ImageBuffer& image, ImageParams& params, QString& error) {
  return WriteJpeg2000(path, image, params, error, OPJ_CODEC_J2K);
}

}  // namespace codecs
