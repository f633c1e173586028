// WebP reader and writer on libwebp. Still images (lossy, lossless, with or without alpha)
// decode straight into the picture's rows; an animation gives its first frame composed on
// the canvas (libwebpdemux's animation decoder). EXIF, XMP and ICC chunks are read through
// the demuxer without decoding pixels and written back through libwebpmux. The encoders
// use a second thread only when the calling thread's budget allows more than one.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefiles/codecs/Codec.h"
#include "imaging/ImageOps.h"

namespace codecs {
namespace {

// "RIFF" size "WEBP": the container every WebP file starts with.
bool HasWebpSignature(const CodecInput& in) {
  // Only the two tags are checked; the RIFF size in bytes 4 to 7 is not.
  return in.data && in.size >= 12 && std::memcmp(in.data, "RIFF", 4) == 0 &&
         std::memcmp(in.data + 8, "WEBP", 4) == 0;
}

// A budget below 1 counts as 1, which disables threads.
bool MayUseThreads() { return std::max(1, ImageOps::ThreadBudget()) > 1; }

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
using DemuxPtr = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

// Returns a copy of the first chunk with this tag, which outlives the demuxer, or an empty array
// when there is none.
QByteArray ChunkBytes(WebPDemuxer* demux, const char fourcc[4]) {
  WebPChunkIterator it;
  QByteArray out;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
    if (it.chunk.bytes && it.chunk.size > 0)
      out = QByteArray(reinterpret_cast<const char*>(it.chunk.bytes), qsizetype(it.chunk.size));
    WebPDemuxReleaseChunkIterator(&it);
  }
  return out;
}

// Splits BGRA rows into the picture's B, G, R rows and its alpha channel.
void SplitBgra(const uint8_t* bgra, int stride, int w, int h, ImageBuffer& out,
               ImageBuffer& alpha) {
  // `stride` is in bytes. Each pixel becomes three bytes in `out` in the source's B, G, R order,
  // and its fourth byte goes to `alpha`.
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = bgra + size_t(y) * size_t(stride);
    uint8_t* d = out.Row(y);
    uint8_t* a = alpha.Row(y);
    for (int x = 0; x < w; ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      a[x] = s[3];
    }
  }
}

// `alpha` is optional. On failure `out` is cleared, so the caller never keeps a half-allocated
// picture.
bool AllocateTarget(ImageBuffer& out, ImageBuffer* alpha, int w, int h, QString& error) {
  if (!out.Allocate(w, h, PixelFormat::Rgb24) ||
      (alpha && !alpha->Allocate(w, h, PixelFormat::Gray8))) {
    out.Clear();
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(w).arg(h);
    return false;
  }
  return true;
}

void InstallAlpha(ImageBuffer& out, ImageBuffer&& alpha) {
  out.SetAlphaChannel(std::move(alpha));
  out.SyncAlphaFull();
}

// First frame of an animation, composed on the canvas by the animation decoder.
bool DecodeAnimationFirstFrame(const CodecInput& in, int w, int h, ImageBuffer& out,
                               QString& error) {
  // The canvas must match the size the demuxer reported, which the caller has already checked.
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) {
    error = QStringLiteral("WebP decoder version mismatch");
    return false;
  }
  opts.color_mode = MODE_BGRA;
  opts.use_threads = MayUseThreads() ? 1 : 0;
  WebPData data{in.data, in.size};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
  if (!dec) {
    error = QStringLiteral("Invalid WebP animation");
    return false;
  }
  uint8_t* frame = nullptr;
  int timestamp = 0;
  WebPAnimInfo info;
  const bool ok = WebPAnimDecoderGetInfo(dec, &info) && int(info.canvas_width) == w &&
                  int(info.canvas_height) == h && WebPAnimDecoderGetNext(dec, &frame, &timestamp) &&
                  frame;
  if (!ok) {
    WebPAnimDecoderDelete(dec);
    error = QStringLiteral("Cannot decode the first frame of the WebP animation");
    return false;
  }
  ImageBuffer alpha;
  if (!AllocateTarget(out, &alpha, w, h, error)) {
    WebPAnimDecoderDelete(dec);
    return false;
  }
  // The frame belongs to the decoder, so it is split before the decoder is deleted.
  SplitBgra(frame, w * 4, w, h, out, alpha);
  WebPAnimDecoderDelete(dec);
  InstallAlpha(out, std::move(alpha));
  return true;
}

// A still image: without alpha straight into the picture's rows, with alpha through one
// BGRA buffer split afterwards.
bool DecodeStill(const CodecInput& in, int w, int h, bool hasAlpha, ImageBuffer& out,
                 QString& error) {
  // Memory is allocated before decoding, so an out-of-memory failure is reported before any decode
  // work.
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    error = QStringLiteral("WebP decoder version mismatch");
    return false;
  }
  config.options.use_threads = MayUseThreads() ? 1 : 0;
  ImageBuffer alpha;
  std::vector<uint8_t> bgra;
  if (!AllocateTarget(out, hasAlpha ? &alpha : nullptr, w, h, error)) return false;
  WebPDecBuffer& buf = config.output;
  // libwebp decodes into the buffers given below, and WebPFreeDecBuffer then leaves them alone.
  buf.is_external_memory = 1;
  if (hasAlpha) {
    try {
      bgra.resize(size_t(w) * size_t(h) * 4);
    } catch (const std::bad_alloc&) {
      out.Clear();
      error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(w).arg(h);
      return false;
    }
    buf.colorspace = MODE_BGRA;
    buf.u.RGBA.rgba = bgra.data();
    buf.u.RGBA.stride = w * 4;
    buf.u.RGBA.size = bgra.size();
  } else {
    buf.colorspace = MODE_BGR;
    // Without alpha, BGR output goes straight into the picture's rows using its own row stride,
    // with no extra copy.
    buf.u.RGBA.rgba = out.Bits();
    buf.u.RGBA.stride = out.RowBytes();
    buf.u.RGBA.size = size_t(out.RowBytes()) * size_t(h);
  }
  const VP8StatusCode rc = WebPDecode(in.data, in.size, &config);
  WebPFreeDecBuffer(&buf);
  if (rc != VP8_STATUS_OK) {
    out.Clear();
    error = rc == VP8_STATUS_NOT_ENOUGH_DATA ? QStringLiteral("Truncated WebP file")
                                             : QStringLiteral("Corrupt WebP image data (code %1)")
                                                   .arg(int(rc));
    return false;
  }
  if (hasAlpha) {
    SplitBgra(bgra.data(), w * 4, w, h, out, alpha);
    InstallAlpha(out, std::move(alpha));
  }
  return true;
}

// Truncates any existing file; a short write counts as a failure.
bool WriteBytes(const QString& path, const uint8_t* data, size_t size, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      f.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
    error = QStringLiteral("Cannot write %1").arg(path);
    return false;
  }
  return true;
}

const char* EncodeErrorText(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "not enough memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "image size beyond the format's 16383 x 16383 limit";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "partition overflow";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "file too big";
    default:
      return "encoder failure";
  }
}

}  // namespace

QString WebPLibraryVersion() {
  const int v = WebPGetDecoderVersion();
  // The version is packed one byte per part: major in bits 16 to 23, minor in bits 8 to 15,
  // revision in bits 0 to 7.
  return QStringLiteral("libwebp %1.%2.%3").arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF).arg(v & 0xFF);
}

bool ReadWebP(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!HasWebpSignature(in)) {
    error = QStringLiteral("Not a WebP file");
    return false;
  }
  WebPData data{in.data, in.size};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  // The partial demuxer also accepts files whose data is cut short. Only a parse error, or a
  // header not yet parsed, is rejected here.
  DemuxPtr demux(WebPDemuxPartial(&data, &state));
  if (!demux || state == WEBP_DEMUX_PARSE_ERROR || state == WEBP_DEMUX_PARSING_HEADER) {
    error = QStringLiteral("Invalid WebP file");
    return false;
  }
  const int w = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  const int h = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  // For an animation, alpha comes from the extended header's flags, since there is no single
  // bitstream to ask.
  const bool animated = (flags & ANIMATION_FLAG) != 0;
  if (!CheckDimensions(w, h, error)) return false;

  bool hasAlpha = (flags & ALPHA_FLAG) != 0;
  if (!animated) {
    // The bitstream's own header decides alpha (a simple file has no VP8X flags).
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(in.data, in.size, &features) != VP8_STATUS_OK) {
      error = QStringLiteral("Invalid WebP file");
      return false;
    }
    if (features.width != w || features.height != h) {
      error = QStringLiteral("Inconsistent WebP image size");
      return false;
    }
    hasAlpha = features.has_alpha != 0;
  }

  params.Width = params.OriginalWidth = w;
  params.Height = params.OriginalHeight = h;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = hasAlpha ? 4 : 3;
  params.IsCmyk = false;
  params.ColorMap.clear();
  // Metadata is read only when the whole file was parsed; a truncated file keeps its pixel
  // information but gets no metadata.
  if (state == WEBP_DEMUX_DONE) {
    params.IccProfile = ChunkBytes(demux.get(), "ICCP");
    params.Xmp = ChunkBytes(demux.get(), "XMP ");
    QByteArray exif = ChunkBytes(demux.get(), "EXIF");
    // Some writers keep JPEG's APP1 header in front of the TIFF structure.
    if (exif.startsWith(QByteArray("Exif\0\0", 6))) exif.remove(0, 6);
    params.Exif = exif;
  }
  // Decoding reads in.data directly, so the demuxer can go first.
  demux.reset();
  if (!image) return true;
  if (animated) return DecodeAnimationFirstFrame(in, w, h, *image, error);
  return DecodeStill(in, w, h, hasAlpha, *image, error);
}

bool WriteWebP(const QString& path, const ImageBuffer& image, ImageParams& params,
               QString& error) {
  if (image.IsEmpty()) {
    error = QStringLiteral("No image to write");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION) {
    error = QStringLiteral("WebP cannot hold a %1 x %2 image (at most %3 pixels a side)")
                .arg(w)
                .arg(h)
                .arg(WEBP_MAX_DIMENSION);
    return false;
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) {
    error = QStringLiteral("WebP encoder version mismatch");
    return false;
  }
  // Quality is clamped to libwebp's 0 to 100 range.
  config.quality = float(std::clamp(params.WebPQuality, 0, 100));
  config.lossless = params.WebPLossless ? 1 : 0;
  // Lossless means every sample, also the colour under fully transparent pixels.
  config.exact = params.WebPLossless ? 1 : 0;
  config.thread_level = MayUseThreads() ? 1 : 0;

  // A bilevel picture is widened to colour first.
  const ImageBuffer* src = &image;
  ImageBuffer widened;
  // The encoder imports only three-byte rows, so any other format is converted first. A failed
  // conversion leaves the format unchanged, and that is how the failure is detected.
  if (image.Format() != PixelFormat::Rgb24) {
    widened = image;
    widened.ConvertToRgb24();
    if (widened.Format() != PixelFormat::Rgb24) {
      error = QStringLiteral("Not enough memory to convert the image");
      return false;
    }
    src = &widened;
  }

  WebPPicture pic;
  if (!WebPPictureInit(&pic)) {
    error = QStringLiteral("WebP encoder version mismatch");
    return false;
  }
  pic.width = w;
  pic.height = h;
  // Lossless encoding works on ARGB, so the picture is kept in that form.
  pic.use_argb = config.lossless;
  const bool withAlpha = image.HasTransparency();
  int imported = 0;
  if (withAlpha) {
    std::vector<uint8_t> bgra;
    try {
      bgra.resize(size_t(w) * size_t(h) * 4);
    } catch (const std::bad_alloc&) {
      error = QStringLiteral("Not enough memory to encode the image");
      return false;
    }
    // HasTransparency is taken to mean an alpha channel exists, so the pointer is dereferenced
    // without a check.
    const ImageBuffer& alpha = *image.AlphaIfAny();
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = src->Row(y);
      const uint8_t* a = alpha.Row(y);
      uint8_t* d = bgra.data() + size_t(y) * size_t(w) * 4;
      for (int x = 0; x < w; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = a[x];
      }
    }
    // The import copies the pixels into `pic`, so `bgra` may be freed at the end of this block.
    imported = WebPPictureImportBGRA(&pic, bgra.data(), w * 4);
  } else {
    imported = WebPPictureImportBGR(&pic, src->Bits(), src->RowBytes());
  }
  if (!imported) {
    WebPPictureFree(&pic);
    error = QStringLiteral("Not enough memory to encode the image");
    return false;
  }

  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool encoded = WebPEncode(&config, &pic) != 0;
  // The error code is read before WebPPictureFree resets `pic`.
  const WebPEncodingError encError = pic.error_code;
  WebPPictureFree(&pic);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    error = QStringLiteral("WebP encoding failed: %1").arg(QLatin1String(EncodeErrorText(encError)));
    return false;
  }

  const bool hasMetadata =
      !params.Exif.isEmpty() || !params.Xmp.isEmpty() || !params.IccProfile.isEmpty();
  if (!hasMetadata) {
    const bool ok = WriteBytes(path, writer.mem, writer.size, error);
    WebPMemoryWriterClear(&writer);
    return ok;
  }

  // Metadata chunks go in through the muxer, which also writes the VP8X header for them.
  WebPData bitstream{writer.mem, writer.size};
  // With copy_data 0 the muxer refers to writer.mem, so the writer is cleared only after assembly
  // and the muxer's deletion.
  WebPMux* mux = WebPMuxCreate(&bitstream, 0);
  bool ok = mux != nullptr;
  // After the first failure the remaining chunks are skipped, and empty byte arrays add no chunk.
  auto setChunk = [&](const char* fourcc, const QByteArray& bytes) {
    if (!ok || bytes.isEmpty()) return;
    WebPData chunk{reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
    ok = WebPMuxSetChunk(mux, fourcc, &chunk, 1) == WEBP_MUX_OK;
  };
  setChunk("ICCP", params.IccProfile);
  setChunk("EXIF", params.Exif);
  setChunk("XMP ", params.Xmp);
  WebPData assembled;
  // Initialised so WebPDataClear is valid even when assembly never ran.
  WebPDataInit(&assembled);
  if (ok) ok = WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  if (mux) WebPMuxDelete(mux);
  WebPMemoryWriterClear(&writer);
  if (!ok) {
    WebPDataClear(&assembled);
    error = QStringLiteral("Cannot add the metadata to the WebP file");
    return false;
  }
  ok = WriteBytes(path, assembled.bytes, assembled.size, error);
  WebPDataClear(&assembled);
  return ok;
}

}  // namespace codecs
