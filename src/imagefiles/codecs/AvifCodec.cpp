// AVIF reader and writer through libavif (AV1 decoding and encoding by the codecs the
// library was built with; the first image of a sequence only).
//
// Reading: 8-, 10- and 12-bit images; deep samples are reduced to 8 bits as the other deep
// readers do (round(v * 255 / max)). Alpha becomes the alpha channel. ICC, EXIF and XMP
// are kept in the params. With no image requested only the container is parsed (no AV1
// decoding): size, depth, alpha and metadata.
// The container's rotation and mirror properties are authoritative: they are applied to the
// decoded picture (and the reported size), and a kept EXIF Orientation entry is set to 1 so
// that nothing turns the picture again. The writer leaves them to the library, which derives
// them from the EXIF orientation.
//
// Writing: 8-bit 4:4:4. AVIFQuality 0..100 maps onto the AV1 quantizer 0..63 as
// quantizer = round((100 - quality) * 63 / 100) (minimum and maximum quantizer both set to
// it, so 70 gives 19); quality 100 writes losslessly (quantizer 0 with the identity matrix).
// Alpha is always coded losslessly. AVIFSpeed 0..10 is the encoder speed. Encoder and
// decoder threads follow the worker thread budget.
#include <avif/avif.h>

#include <QFile>
#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

#include "imagefiles/codecs/Codec.h"
#include "imaging/ImageOps.h"

namespace codecs {
namespace {

struct DecoderDeleter {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
struct EncoderDeleter {
  void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct ImageDeleter {
  void operator()(avifImage* i) const { avifImageDestroy(i); }
};
struct RwDataFree {
  avifRWData data = AVIF_DATA_EMPTY;
  ~RwDataFree() { avifRWDataFree(&data); }
};

int Threads() { return std::max(1, ImageOps::ThreadBudget()); }

QString LibError(const char* what, avifResult r, const avifDiagnostics& diag) {
  QString msg = QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(avifResultToString(r)));
  if (diag.error[0]) msg += QStringLiteral(" (%1)").arg(QString::fromUtf8(diag.error));
  return msg;
}

QByteArray Bytes(const avifRWData& d) {
  if (!d.data || d.size == 0 || d.size > size_t(INT32_MAX)) return {};
  return QByteArray(reinterpret_cast<const char*>(d.data), qsizetype(d.size));
}

// The EXIF payload from its TIFF header on: a leading "Exif\0\0" (written by some tools
// although the format stores the TIFF structure directly) is dropped.
QByteArray ExifTiff(const avifRWData& d) {
  QByteArray exif = Bytes(d);
  if (exif.startsWith(QByteArrayLiteral("Exif\0\0"))) exif.remove(0, 6);
  return exif;
}

// Sets the IFD0 Orientation entry (tag 0x0112, SHORT) of a TIFF-structured EXIF block to 1.
void ResetExifOrientation(QByteArray& tiff) {
  const size_t n = size_t(tiff.size());
  if (n < 8) return;
  auto* p = reinterpret_cast<uint8_t*>(tiff.data());
  const bool le = p[0] == 'I' && p[1] == 'I';
  if (!le && !(p[0] == 'M' && p[1] == 'M')) return;
  auto u16 = [&](size_t at) { return le ? uint32_t(p[at] | p[at + 1] << 8) : uint32_t(p[at] << 8 | p[at + 1]); };
  const size_t ifd = le ? (u16(4) | size_t(u16(6)) << 16) : (size_t(u16(4)) << 16 | u16(6));
  if (ifd > n || n - ifd < 2) return;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + i * 12;
    if (e + 12 > n) return;
    if (u16(e) == 0x0112 && u16(e + 2) == 3) {
      p[e + 8] = le ? 1 : 0;
      p[e + 9] = le ? 0 : 1;
      return;
    }
  }
}

// Quarter turns (counter-clockwise) of the container's rotation, 0 when absent.
int QuarterTurns(const avifImage* img) {
  return (img->transformFlags & AVIF_TRANSFORM_IROT) ? img->irot.angle & 3 : 0;
}

// Samples of `depth` bits reduced to 8: round(v * 255 / max).
inline uint8_t Reduce(uint32_t v, uint32_t max) {
  if (v > max) v = max;
  return uint8_t((v * 255 + max / 2) / max);
}

// Writes one converted strip (B, G, R[, A] samples of type T) into the picture rows and,
// with `alpha`, the alpha rows; deep samples are reduced to 8 bits.
template <typename T>
void StoreStrip(const T* buf, int w, int y0, int rows, int channels, uint32_t max, ImageBuffer& out,
                ImageBuffer* alpha) {
  for (int y = 0; y < rows; ++y) {
    const T* s = buf + size_t(y) * size_t(w) * size_t(channels);
    uint8_t* d = out.Row(y0 + y);
    uint8_t* a = alpha ? alpha->Row(y0 + y) : nullptr;
    for (int x = 0; x < w; ++x, s += channels, d += 3) {
      if constexpr (sizeof(T) == 1) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        if (a) a[x] = s[3];
      } else {
        d[0] = Reduce(s[0], max);
        d[1] = Reduce(s[1], max);
        d[2] = Reduce(s[2], max);
        if (a) a[x] = Reduce(s[3], max);  // `alpha` implies four channels
      }
    }
  }
}

QString ConversionError(avifResult r) {
  return QStringLiteral("AVIF colour conversion failed: %1").arg(QLatin1String(avifResultToString(r)));
}

// Converts the decoded YUV (and alpha) picture into `out` (Rgb24, B G R) and `alpha`.
// Colour and alpha are converted together: converting an image with alpha into a format
// without it would make the library multiply the colour by the alpha.
bool ConvertPicture(avifImage* img, ImageBuffer& out, ImageBuffer* alpha, QString& error) {
  const int w = int(img->width), h = int(img->height);
  avifRGBImage rgb;
  // In strips of rows through a small buffer, then split and reduced. 8-bit pictures are
  // converted to B, G, R, A, the layout with the library's fast conversions.
  const uint32_t max = (1u << img->depth) - 1;
  const int channels = alpha || img->depth == 8 ? 4 : 3;
  const size_t sampleBytes = img->depth > 8 ? 2 : 1;
  const int strip = 64;  // even, so 4:2:0 chroma rows stay aligned
  std::vector<uint16_t> buf((size_t(w) * size_t(channels) * strip * sampleBytes + 1) / 2);
  for (int y0 = 0; y0 < h; y0 += strip) {
    const int rows = std::min(strip, h - y0);
    std::unique_ptr<avifImage, ImageDeleter> view(avifImageCreateEmpty());
    if (!view) {
      error = QStringLiteral("Not enough memory for the AVIF conversion");
      return false;
    }
    const avifCropRect rect{0, uint32_t(y0), uint32_t(w), uint32_t(rows)};
    avifResult r = avifImageSetViewRect(view.get(), img, &rect);
    if (r == AVIF_RESULT_OK) {
      avifRGBImageSetDefaults(&rgb, view.get());
      rgb.format = channels == 4 ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
      rgb.depth = img->depth;
      rgb.pixels = reinterpret_cast<uint8_t*>(buf.data());
      rgb.rowBytes = uint32_t(size_t(w) * size_t(channels) * sampleBytes);
      r = avifImageYUVToRGB(view.get(), &rgb);
    }
    if (r != AVIF_RESULT_OK) {
      error = ConversionError(r);
      return false;
    }
    if (sampleBytes == 1)
      StoreStrip(reinterpret_cast<const uint8_t*>(buf.data()), w, y0, rows, channels, max, out, alpha);
    else
      StoreStrip(buf.data(), w, y0, rows, channels, max, out, alpha);
  }
  return true;
}

}  // namespace

bool ReadAVIF(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size == 0) {
    error = QStringLiteral("Not an AVIF file: empty");
    return false;
  }
  std::unique_ptr<avifDecoder, DecoderDeleter> dec(avifDecoderCreate());
  if (!dec) {
    error = QStringLiteral("Not enough memory for the AVIF decoder");
    return false;
  }
  dec->maxThreads = Threads();
  dec->imageSizeLimit = uint32_t(ImageBuffer::MaxPixels);
  // Neither side above 32768 pixels (the library's default, stated here because the
  // conversion's strip buffer is sized by the width).
  dec->imageDimensionLimit = 32768;
  // Conformance details that do not affect safety (such as a missing pixel information
  // property) do not stop a file from being read.
  dec->strictFlags = AVIF_STRICT_DISABLED;
  avifResult r = avifDecoderSetIOMemory(dec.get(), in.data, in.size);
  if (r == AVIF_RESULT_OK) r = avifDecoderParse(dec.get());
  if (r != AVIF_RESULT_OK) {
    error = LibError("Cannot read AVIF file", r, dec->diag);
    return false;
  }
  const avifImage* info = dec->image;
  const uint32_t storedWidth = info->width, storedHeight = info->height, storedDepth = info->depth;
  if (!CheckDimensions(info->width, info->height, error)) return false;
  if (info->depth != 8 && info->depth != 10 && info->depth != 12) {
    error = QStringLiteral("Unsupported AVIF bit depth %1").arg(info->depth);
    return false;
  }
  const bool turned = QuarterTurns(info) % 2 == 1;
  params.Width = params.OriginalWidth = int(turned ? info->height : info->width);
  params.Height = params.OriginalHeight = int(turned ? info->width : info->height);
  params.BitsPerSample = int(info->depth);
  const bool gray = info->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
  params.SamplesPerPixel = (gray ? 1 : 3) + (dec->alphaPresent ? 1 : 0);
  params.IccProfile = Bytes(info->icc);
  params.Exif = ExifTiff(info->exif);
  ResetExifOrientation(params.Exif);
  params.Xmp = Bytes(info->xmp);
  if (!image) return true;

  r = avifDecoderNextImage(dec.get());
  if (r != AVIF_RESULT_OK) {
    error = LibError("Cannot decode AVIF image", r, dec->diag);
    return false;
  }
  avifImage* img = dec->image;
  // The decoded picture must be the one the container announced.
  if (img->width != storedWidth || img->height != storedHeight || img->depth != storedDepth ||
      !img->yuvPlanes[0]) {
    error = QStringLiteral("AVIF image does not match its header");
    return false;
  }
  const int w = int(img->width), h = int(img->height);
  ImageBuffer out;
  if (!out.Allocate(w, h, PixelFormat::Rgb24)) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(w).arg(h);
    return false;
  }
  ImageBuffer alpha;
  const bool withAlpha = img->alphaPlane != nullptr;
  if (withAlpha && !alpha.Allocate(w, h, PixelFormat::Gray8)) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(params.Width).arg(params.Height);
    return false;
  }
  if (!ConvertPicture(img, out, withAlpha ? &alpha : nullptr, error)) return false;
  if (withAlpha) {
    out.SetAlphaChannel(std::move(alpha));
    out.SyncAlphaFull();
  }
  // Rotation first, then the mirror, as the format orders them.
  if (const int turns = QuarterTurns(img)) ImageOps::Rotate(out, 90.0 * turns, false, 0);
  if (img->transformFlags & AVIF_TRANSFORM_IMIR)
    ImageOps::Flip(out, img->imir.mode == 1 ? FlipDirection::Horizontal : FlipDirection::Vertical);
  if (out.Width() != params.Width || out.Height() != params.Height) {
    error = QStringLiteral("Not enough memory to turn the %1 x %2 image").arg(w).arg(h);
    return false;
  }
  image->Swap(out);
  return true;
}

bool WriteAVIF(const QString& path, const ImageBuffer& source, ImageParams& params, QString& error) {
  if (source.IsEmpty()) {
    error = QStringLiteral("No image to write");
    return false;
  }
  // A bilevel picture is coded as black and white colour.
  ImageBuffer expanded;
  const ImageBuffer* src = &source;
  if (source.Format() == PixelFormat::Bw1) {
    if (!expanded.Allocate(source.Width(), source.Height(), PixelFormat::Rgb24)) {
      error = QStringLiteral("Not enough memory to write the AVIF image");
      return false;
    }
    for (int y = 0; y < source.Height(); ++y) {
      uint8_t* d = expanded.Row(y);
      for (int x = 0; x < source.Width(); ++x, d += 3) d[0] = d[1] = d[2] = source.BwPixel(x, y) ? 255 : 0;
    }
    src = &expanded;
  } else if (source.Format() != PixelFormat::Rgb24) {
    error = QStringLiteral("AVIF writer: unsupported pixel format");
    return false;
  }
  const int w = src->Width(), h = src->Height();
  const int quality = std::clamp(params.AVIFQuality, 0, 100);
  const int speed = std::clamp(params.AVIFSpeed, 0, 10);
  const bool lossless = quality == 100;
  const int quantizer = ((100 - quality) * 63 + 50) / 100;

  std::unique_ptr<avifImage, ImageDeleter> img(avifImageCreate(uint32_t(w), uint32_t(h), 8, AVIF_PIXEL_FORMAT_YUV444));
  if (!img) {
    error = QStringLiteral("Not enough memory to write the AVIF image");
    return false;
  }
  img->yuvRange = AVIF_RANGE_FULL;
  if (lossless) img->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
  const ImageBuffer* alpha = source.AlphaIfAny();
  const bool withAlpha = source.HasTransparency();
  if (avifImageAllocatePlanes(img.get(), withAlpha ? AVIF_PLANES_ALL : AVIF_PLANES_YUV) != AVIF_RESULT_OK) {
    error = QStringLiteral("Not enough memory to write the AVIF image");
    return false;
  }
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img.get());
  rgb.format = AVIF_RGB_FORMAT_BGR;
  rgb.depth = 8;
  rgb.pixels = const_cast<uint8_t*>(src->Bits());  // read only by the conversion
  rgb.rowBytes = uint32_t(src->RowBytes());
  avifResult r = avifImageRGBToYUV(img.get(), &rgb);
  if (r != AVIF_RESULT_OK) {
    error = QStringLiteral("AVIF colour conversion failed: %1").arg(QLatin1String(avifResultToString(r)));
    return false;
  }
  if (withAlpha) {
    for (int y = 0; y < h; ++y)
      std::copy(alpha->Row(y), alpha->Row(y) + w, img->alphaPlane + size_t(y) * img->alphaRowBytes);
  }
  if (!params.IccProfile.isEmpty())
    avifImageSetProfileICC(img.get(), reinterpret_cast<const uint8_t*>(params.IccProfile.constData()),
                           size_t(params.IccProfile.size()));
  if (!params.Exif.isEmpty())
    avifImageSetMetadataExif(img.get(), reinterpret_cast<const uint8_t*>(params.Exif.constData()),
                             size_t(params.Exif.size()));
  if (!params.Xmp.isEmpty())
    avifImageSetMetadataXMP(img.get(), reinterpret_cast<const uint8_t*>(params.Xmp.constData()),
                            size_t(params.Xmp.size()));

  std::unique_ptr<avifEncoder, EncoderDeleter> enc(avifEncoderCreate());
  if (!enc) {
    error = QStringLiteral("Not enough memory for the AVIF encoder");
    return false;
  }
  enc->maxThreads = Threads();
  enc->speed = speed;
  enc->minQuantizer = enc->maxQuantizer = lossless ? AVIF_QUANTIZER_LOSSLESS : quantizer;
  enc->minQuantizerAlpha = enc->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  RwDataFree output;
  r = avifEncoderWrite(enc.get(), img.get(), &output.data);
  if (r != AVIF_RESULT_OK) {
    error = LibError("Cannot encode AVIF image", r, enc->diag);
    return false;
  }
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) ||
      f.write(reinterpret_cast<const char*>(output.data.data), qint64(output.data.size)) != qint64(output.data.size)) {
    error = QStringLiteral("Cannot write %1: %2").arg(path, f.errorString());
    return false;
  }
  return true;
}

QString AVIFLibraryVersion() {
  char codecs[256] = {};
  avifCodecVersions(codecs);
  return QStringLiteral("libavif %1 (%2)").arg(QLatin1String(avifVersion()), QString::fromLatin1(codecs));
}

}  // namespace codecs
