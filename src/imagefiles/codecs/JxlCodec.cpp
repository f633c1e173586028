// JPEG XL reader and writer on libjxl (bare code stream and container).
//
// Reading: the first frame, shown with its orientation applied, as 8-bit RGB plus alpha;
// libjxl converts 16-bit and floating-point samples to 8 bits (clamped to 0..1, rounded)
// and grey to RGB. The ICC profile, EXIF ("Exif" box, TIFF block after its 4-byte offset)
// and XMP ("xml " box) are kept, compressed ("brob") boxes included. Without an image only
// headers and boxes are parsed; no frame is decoded.
//
// Writing: 8-bit RGB or RGBA with the distance (JXLDistance tenths) or lossless mode and
// the effort of the params, the ICC profile (sRGB otherwise) and EXIF/XMP boxes. Both ways
// use at most the calling thread's thread budget.
//
// Orientation: the code stream's orientation is authoritative. The reader applies it and
// sets a kept EXIF Orientation entry to 1; the writer stores an EXIF orientation in the code
// stream, so the file shows as the source would.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefiles/codecs/Codec.h"
#include "imaging/ImageOps.h"

namespace codecs {
namespace {

// Metadata boxes larger than this are skipped rather than held in memory.
constexpr size_t kMaxBoxBytes = size_t(64) << 20;

struct DecoderDeleter {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct EncoderDeleter {
  void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
struct RunnerDeleter {
  void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};
using RunnerPtr = std::unique_ptr<void, RunnerDeleter>;

// Worker threads for libjxl: none (the calling thread does everything) for a budget of one,
// the budget otherwise, one per core when the budget is unset.
RunnerPtr MakeRunner() {
  const int budget = ImageOps::ThreadBudget();
  size_t threads = budget > 0 ? size_t(budget) : JxlThreadParallelRunnerDefaultNumWorkerThreads();
  if (threads <= 1) return RunnerPtr();
  return RunnerPtr(JxlThreadParallelRunnerCreate(nullptr, threads));
}

// Output of the first frame: RGB(A) scanline pieces into the BGR rows and the alpha buffer.
// libjxl calls this from several threads, each with its own pixels.
struct OutTarget {
  ImageBuffer* image = nullptr;
  ImageBuffer* alpha = nullptr;
  int channels = 3;
};

void WritePixels(void* opaque, size_t x, size_t y, size_t count, const void* pixels) {
  const auto* t = static_cast<const OutTarget*>(opaque);
  if (y >= size_t(t->image->Height()) || x >= size_t(t->image->Width())) return;
  count = std::min(count, size_t(t->image->Width()) - x);
  const auto* s = static_cast<const uint8_t*>(pixels);
  uint8_t* d = t->image->Row(int(y)) + x * 3;
  if (t->channels == 4) {
    uint8_t* a = t->alpha->Row(int(y)) + x;
    for (size_t i = 0; i < count; ++i, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      a[i] = s[3];
    }
  } else {
    for (size_t i = 0; i < count; ++i, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
}

// One metadata box being received: its bytes grow on demand up to kMaxBoxBytes.
struct BoxSink {
  QByteArray* target = nullptr;  // null when the current box is not kept
  std::vector<uint8_t> data;
  bool tooLarge = false;
};

// Ends the box in progress: keeps its bytes (EXIF without its 4-byte offset) when complete.
void FinishBox(JxlDecoder* dec, BoxSink& box, bool isExif) {
  if (!box.target) return;
  const size_t unused = JxlDecoderReleaseBoxBuffer(dec);
  if (!box.tooLarge && unused <= box.data.size()) {
    const size_t used = box.data.size() - unused;
    const uint8_t* p = box.data.data();
    if (isExif) {
      // The box starts with the offset of the TIFF header within the rest of it.
      if (used >= 4) {
        const uint32_t off = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                             (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        if (off <= used - 4 && used - 4 - off > 0)
          *box.target = QByteArray(reinterpret_cast<const char*>(p + 4 + off),
                                   qsizetype(used - 4 - off));
      }
    } else if (used > 0) {
      *box.target = QByteArray(reinterpret_cast<const char*>(p), qsizetype(used));
    }
  }
  box = BoxSink();
}

// Where the value of the IFD0 Orientation entry (tag 0x0112, SHORT) of a TIFF-structured
// EXIF block lies, or 0 when there is none or the block is malformed.
size_t ExifOrientationAt(const QByteArray& tiff, bool& littleEndian) {
  const auto* p = reinterpret_cast<const uint8_t*>(tiff.constData());
  const size_t n = size_t(tiff.size());
  if (n < 8) return 0;
  const bool le = p[0] == 'I' && p[1] == 'I';
  if (!le && !(p[0] == 'M' && p[1] == 'M')) return 0;
  littleEndian = le;
  auto u16 = [&](size_t at) {
    return le ? uint32_t(p[at] | p[at + 1] << 8) : uint32_t(p[at] << 8 | p[at + 1]);
  };
  const size_t ifd = le ? (u16(4) | size_t(u16(6)) << 16) : (size_t(u16(4)) << 16 | u16(6));
  if (ifd + 2 > n) return 0;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + i * 12;
    if (e + 12 > n) return 0;
    if (u16(e) == 0x0112 && u16(e + 2) == 3) return e + 8;
  }
  return 0;
}

// The EXIF orientation 1..8 (1 when absent or out of range).
int ExifOrientation(const QByteArray& tiff) {
  bool le = true;
  const size_t at = ExifOrientationAt(tiff, le);
  if (!at) return 1;
  const auto* v = reinterpret_cast<const uint8_t*>(tiff.constData()) + at;
  const int o = le ? v[0] | v[1] << 8 : v[0] << 8 | v[1];
  return o >= 1 && o <= 8 ? o : 1;
}

// The code stream's orientation is the one that counts and is applied on decode; an EXIF
// Orientation entry is set to 1 in place so that nothing turns the upright picture again.
void ResetExifOrientation(QByteArray& tiff) {
  bool le = true;
  const size_t at = ExifOrientationAt(tiff, le);
  if (!at) return;
  char* v = tiff.data() + at;
  v[0] = char(le ? 1 : 0);
  v[1] = char(le ? 0 : 1);
}

bool IsJxlSignature(const uint8_t* d, size_t n) {
  return JxlSignatureCheck(d, n) == JXL_SIG_CODESTREAM ||
         JxlSignatureCheck(d, n) == JXL_SIG_CONTAINER;
}

}  // namespace

QString JXLLibraryVersion() {
  const uint32_t v = JxlDecoderVersion();
  return QStringLiteral("libjxl %1.%2.%3").arg(v / 1000000).arg(v / 1000 % 1000).arg(v % 1000);
}

bool ReadJXL(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || !IsJxlSignature(in.data, in.size)) {
    error = QStringLiteral("Not a JPEG XL file");
    return false;
  }
  std::unique_ptr<JxlDecoder, DecoderDeleter> dec(JxlDecoderCreate(nullptr));
  if (!dec) {
    error = QStringLiteral("JPEG XL error: cannot create a decoder");
    return false;
  }
  RunnerPtr runner;
  if (image) {
    runner = MakeRunner();
    if (runner && JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) !=
                      JXL_DEC_SUCCESS) {
      error = QStringLiteral("JPEG XL error: cannot start the decoder's threads");
      return false;
    }
  }
  int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX;
  if (image) events |= JXL_DEC_FULL_IMAGE;
  if (JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), in.data, in.size) != JXL_DEC_SUCCESS) {
    error = QStringLiteral("JPEG XL error: cannot set up the decoder");
    return false;
  }
  JxlDecoderCloseInput(dec.get());

  // Filled aside and handed over on success, so a failed read leaves the params alone.
  ImageParams fresh = params;
  ImageBuffer decoded, alpha;
  OutTarget target;
  JxlBasicInfo info{};
  bool haveInfo = false, frameDone = false;
  BoxSink box;
  bool boxIsExif = false;

  for (;;) {
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_ERROR) {
      error = QStringLiteral("JPEG XL error: invalid or unsupported data");
      return false;
    }
    if (st == JXL_DEC_NEED_MORE_INPUT) {
      if (haveInfo && (!image || frameDone)) break;  // damaged tail after what was needed
      error = QStringLiteral("JPEG XL error: the file is truncated");
      return false;
    }
    if (st == JXL_DEC_SUCCESS) break;
    if (st == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
        error = QStringLiteral("JPEG XL error: invalid header");
        return false;
      }
      int64_t w = info.xsize, h = info.ysize;
      if (info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(w, h);  // shown turned
      if (!CheckDimensions(w, h, error)) return false;
      haveInfo = true;
      fresh.Width = fresh.OriginalWidth = int(w);
      fresh.Height = fresh.OriginalHeight = int(h);
      fresh.BitsPerSample = int(info.bits_per_sample);
      fresh.SamplesPerPixel = int(info.num_color_channels) + (info.alpha_bits > 0 ? 1 : 0);
      target.channels = info.alpha_bits > 0 ? 4 : 3;
    } else if (st == JXL_DEC_COLOR_ENCODING) {
      size_t size = 0;
      // Only a profile stored in the file is kept; a described colour space is not one.
      JxlColorEncoding enc;
      const bool described = JxlDecoderGetColorAsEncodedProfile(
                                 dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &enc) ==
                             JXL_DEC_SUCCESS;
      if (!described &&
          JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                      &size) == JXL_DEC_SUCCESS &&
          size > 0 && size <= kMaxBoxBytes) {
        QByteArray icc(qsizetype(size), Qt::Uninitialized);
        if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                           reinterpret_cast<uint8_t*>(icc.data()),
                                           size) == JXL_DEC_SUCCESS)
          fresh.IccProfile = icc;
      }
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      if (frameDone) break;  // a later animation frame: only the first one is read
      if (!decoded.Allocate(fresh.Width, fresh.Height, PixelFormat::Rgb24) ||
          (target.channels == 4 && !alpha.Allocate(fresh.Width, fresh.Height, PixelFormat::Gray8))) {
        error = QStringLiteral("Not enough memory for a %1 x %2 image")
                    .arg(fresh.Width)
                    .arg(fresh.Height);
        return false;
      }
      target.image = &decoded;
      target.alpha = &alpha;
      const JxlPixelFormat fmt{uint32_t(target.channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
      if (JxlDecoderSetImageOutCallback(dec.get(), &fmt, WritePixels, &target) !=
          JXL_DEC_SUCCESS) {
        error = QStringLiteral("JPEG XL error: unsupported pixel layout");
        return false;
      }
    } else if (st == JXL_DEC_FULL_IMAGE) {
      if (!frameDone) {
        frameDone = true;
        // Later frames are skipped; boxes after the code stream are still read.
        JxlDecoderSkipFrames(dec.get(), size_t(1) << 30);
      }
    } else if (st == JXL_DEC_BOX) {
      FinishBox(dec.get(), box, boxIsExif);
      JxlBoxType type;
      if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) continue;
      boxIsExif = std::memcmp(type, "Exif", 4) == 0;
      const bool isXmp = std::memcmp(type, "xml ", 4) == 0;
      QByteArray* dest = boxIsExif ? &fresh.Exif : isXmp ? &fresh.Xmp : nullptr;
      if (dest && dest->isEmpty()) {  // the first box of each kind
        box.target = dest;
        box.data.resize(64 * 1024);
        JxlDecoderSetBoxBuffer(dec.get(), box.data.data(), box.data.size());
      }
    } else if (st == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
      if (!box.target) continue;
      const size_t unused = JxlDecoderReleaseBoxBuffer(dec.get());
      const size_t used = box.data.size() - std::min(unused, box.data.size());
      if (box.data.size() >= kMaxBoxBytes) {
        // Too big to keep: the rest goes into a scratch area, overwritten each time.
        box.tooLarge = true;
        JxlDecoderSetBoxBuffer(dec.get(), box.data.data(), box.data.size());
        continue;
      }
      box.data.resize(std::min(kMaxBoxBytes, box.data.size() * 2));
      JxlDecoderSetBoxBuffer(dec.get(), box.data.data() + used, box.data.size() - used);
    }
  }
  FinishBox(dec.get(), box, boxIsExif);
  ResetExifOrientation(fresh.Exif);
  if (!haveInfo) {
    error = QStringLiteral("JPEG XL error: the file is truncated");
    return false;
  }
  if (image) {
    if (!frameDone) {
      error = QStringLiteral("JPEG XL error: the file holds no complete frame");
      return false;
    }
    if (target.channels == 4) {
      decoded.SetAlphaChannel(std::move(alpha));
      decoded.SyncAlphaFull();
    }
    image->Swap(decoded);
  }
  params = std::move(fresh);
  return true;
}

bool WriteJXL(const QString& path, const ImageBuffer& source, ImageParams& params,
              QString& error) {
  if (source.IsEmpty()) {
    error = QStringLiteral("JPEG XL error: empty image");
    return false;
  }
  const ImageBuffer* img = &source;
  ImageBuffer converted;
  if (source.Format() != PixelFormat::Rgb24) {
    converted = source;
    converted.ConvertToRgb24();
    img = &converted;
  }
  const int w = img->Width(), h = img->Height();
  const bool withAlpha = source.HasTransparency();
  const int channels = withAlpha ? 4 : 3;
  std::vector<uint8_t> pixels;
  try {
    pixels.resize(size_t(w) * size_t(h) * size_t(channels));
  } catch (const std::bad_alloc&) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(w).arg(h);
    return false;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = img->Row(y);
    uint8_t* d = pixels.data() + size_t(y) * size_t(w) * size_t(channels);
    const uint8_t* a = withAlpha ? source.AlphaIfAny()->Row(y) : nullptr;
    for (int x = 0; x < w; ++x, s += 3, d += channels) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      if (a) d[3] = a[x];
    }
  }

  const bool lossless = params.JXLLossless || params.JXLDistance <= 0;
  const float distance = float(std::clamp(params.JXLDistance, 0, 150)) / 10.0f;
  const int effort = std::clamp(params.JXLEffort, 1, 9);

  std::unique_ptr<JxlEncoder, EncoderDeleter> enc(JxlEncoderCreate(nullptr));
  if (!enc) {
    error = QStringLiteral("JPEG XL error: cannot create an encoder");
    return false;
  }
  RunnerPtr runner = MakeRunner();
  if (runner && JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get()) !=
                    JXL_ENC_SUCCESS) {
    error = QStringLiteral("JPEG XL error: cannot start the encoder's threads");
    return false;
  }
  auto fail = [&error](const char* what) {
    error = QStringLiteral("JPEG XL error: %1").arg(QLatin1String(what));
    return false;
  };

  const bool boxes = !params.Exif.isEmpty() || !params.Xmp.isEmpty();
  if (boxes && JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS)
    return fail("cannot store metadata boxes");

  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = uint32_t(w);
  info.ysize = uint32_t(h);
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  // The pixels are written as stored; the EXIF orientation moves into the code stream, where
  // decoders (which ignore the EXIF entry) apply it.
  info.orientation = JxlOrientation(ExifOrientation(params.Exif));
  if (withAlpha) {
    info.alpha_bits = 8;
    info.num_extra_channels = 1;
  }
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS)
    return fail("the image size or layout is not supported");

  bool profileSet = false;
  if (!params.IccProfile.isEmpty()) {
    profileSet = JxlEncoderSetICCProfile(enc.get(),
                                         reinterpret_cast<const uint8_t*>(params.IccProfile.constData()),
                                         size_t(params.IccProfile.size())) == JXL_ENC_SUCCESS;
  }
  if (!profileSet) {  // no profile, or one libjxl cannot use (grey, CMYK): sRGB
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS)
      return fail("cannot set the colour space");
  }

  if (!params.Exif.isEmpty()) {
    // The box holds the offset of the TIFF header (0 here) before the TIFF block.
    QByteArray exif(4, '\0');
    exif += params.Exif;
    if (JxlEncoderAddBox(enc.get(), "Exif", reinterpret_cast<const uint8_t*>(exif.constData()),
                         size_t(exif.size()), JXL_FALSE) != JXL_ENC_SUCCESS)
      return fail("cannot store the EXIF block");
  }
  if (!params.Xmp.isEmpty() &&
      JxlEncoderAddBox(enc.get(), "xml ", reinterpret_cast<const uint8_t*>(params.Xmp.constData()),
                       size_t(params.Xmp.size()), JXL_FALSE) != JXL_ENC_SUCCESS)
    return fail("cannot store the XMP packet");

  JxlEncoderFrameSettings* fs = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!fs || JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_EFFORT, effort) !=
                 JXL_ENC_SUCCESS)
    return fail("cannot set the effort");
  if (lossless) {
    if (JxlEncoderSetFrameLossless(fs, JXL_TRUE) != JXL_ENC_SUCCESS)
      return fail("cannot set lossless mode");
  } else if (JxlEncoderSetFrameDistance(fs, distance) != JXL_ENC_SUCCESS) {
    return fail("cannot set the distance");
  }
  const JxlPixelFormat fmt{uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(fs, &fmt, pixels.data(), pixels.size()) != JXL_ENC_SUCCESS)
    return fail("the encoder refused the image");
  JxlEncoderCloseInput(enc.get());

  std::vector<uint8_t> out(std::max<size_t>(64 * 1024, pixels.size() / 4));
  uint8_t* next = out.data();
  size_t avail = out.size();
  for (;;) {
    const JxlEncoderStatus st = JxlEncoderProcessOutput(enc.get(), &next, &avail);
    if (st == JXL_ENC_SUCCESS) break;
    if (st != JXL_ENC_NEED_MORE_OUTPUT) return fail("encoding failed");
    const size_t used = size_t(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  out.resize(size_t(next - out.data()));
  pixels = std::vector<uint8_t>();

  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      f.write(reinterpret_cast<const char*>(out.data()), qint64(out.size())) != qint64(out.size())) {
    error = QStringLiteral("Cannot write %1").arg(path);
    return false;
  }
  f.close();
  return f.error() == QFile::NoError;
}

}  // namespace codecs
