// Camera RAW reader through LibRaw (thread-safe build). The sensor data is unpacked and
// interpolated with fixed settings; the embedded preview is never used.
#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/RawIdentify.h"

#include <QFile>

namespace codecs {
namespace {

// Resolution tags seen while LibRaw parses the TIFF structure: slot 0 for the first
// IFD (the main image's), slot 1 for the first seen elsewhere.
struct ExifResolution {
  double x[2] = {0, 0}, y[2] = {0, 0};
  int unit[2] = {2, 2};  // 2 inch, 3 centimetre
};

// LibRaw reports each TIFF tag with the IFD number (plus one) in bits 20 and up and the
// stream positioned at the value.
void OnExifTag(void* context, int tag, int type, int len, unsigned int order, void* ifp, INT64) {
  auto* res = static_cast<ExifResolution*>(context);
  auto* s = static_cast<LibRaw_abstract_datastream*>(ifp);
  const int id = tag & 0xFFFF;
  const int slot = ((tag >> 20) & 0xFFF) == 1 ? 0 : 1;
  if (!s || len < 1) return;
  if ((id == 0x011A || id == 0x011B) && type == 5) {
    double& target = id == 0x011A ? res->x[slot] : res->y[slot];
    if (target > 0) return;
    uint8_t b[8];
    if (s->read(b, 1, 8) != 8) return;
    const bool le = order != 0x4D4D;
    const uint32_t num = Load32(b, le), den = Load32(b + 4, le);
    const double v = den ? double(num) / den : 0;
    if (v > 0 && v < 1e6) target = v;
  } else if (id == 0x0128 && type == 3) {
    uint8_t b[2];
    if (s->read(b, 1, 2) != 2) return;
    res->unit[slot] = Load16(b, order != 0x4D4D);
  }
}

void ApplyFixedSettings(libraw_output_params_t& p) {
  p.user_qual = 0;        // linear (fast) interpolation
  p.use_auto_wb = 0;      // no automatic white balance
  p.use_camera_wb = 0;    // no camera white balance
  // Red and blue multipliers of 1.0 relative to daylight: LibRaw then uses the camera's
  // daylight multipliers, which is what an unset user_mul (all zero) selects.
  for (float& m : p.user_mul) m = 0;
  p.bright = 1.0f;
  // Gamma 0.6 as the classic converters define it: the output is the linear value raised
  // to the power 0.6, with no linear toe. LibRaw's gamm[0] is that exponent (its
  // default 0.45 is the 1/2.222 of BT.709) and gamm[1] the toe slope, 0 for a pure power.
  p.gamm[0] = 0.6;
  p.gamm[1] = 0.0;
  p.four_color_rgb = 0;   // three-colour output
  p.half_size = 0;
  p.output_bps = 8;
  p.output_color = 1;     // sRGB
  p.user_flip = 0;        // delivered as stored: no rotation from the camera orientation
}

}  // namespace

bool IdentifyRaw(const QString& path) {
  if (path.isEmpty()) return false;
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  raw->set_dataerror_handler([](void*, const char*, const int) {}, nullptr);
  if (raw->open_file(QFile::encodeName(path).constData()) != LIBRAW_SUCCESS) return false;
  const libraw_image_sizes_t& sz = raw->imgdata.sizes;
  QString error;
  return CheckDimensions(sz.width, sz.height, error) && CheckDimensions(sz.raw_width, sz.raw_height, error);
}

bool ReadRaw(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size < 16) {
    error = QStringLiteral("Not a camera raw file");
    return false;
  }
  // The LibRaw object holds large tables; it lives on the heap.
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  ExifResolution res;
  raw->set_exifparser_handler(OnExifTag, &res);
  // LibRaw reports data errors (such as a truncated file) on stderr by default; they
  // reach the caller through the result codes instead.
  raw->set_dataerror_handler([](void*, const char*, const int) {}, nullptr);
  ApplyFixedSettings(raw->imgdata.params);

  // open_buffer takes a non-const pointer but only reads.
  int rc = raw->open_buffer(const_cast<uint8_t*>(in.data), in.size);
  if (rc != LIBRAW_SUCCESS) {
    error = rc == LIBRAW_FILE_UNSUPPORTED ? QStringLiteral("Unknown camera or not a raw file")
                                          : QString::fromUtf8(libraw_strerror(rc));
    return false;
  }
  const libraw_image_sizes_t& sz = raw->imgdata.sizes;
  if (!CheckDimensions(sz.width, sz.height, error) ||
      !CheckDimensions(sz.raw_width, sz.raw_height, error))
    return false;

  params.Width = params.OriginalWidth = sz.width;
  params.Height = params.OriginalHeight = sz.height;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.ColorMap.clear();
  const int slot = res.x[0] > 0 ? 0 : 1;
  if (res.x[slot] > 0) {
    const double f = res.unit[slot] == 3 ? 2.54 : 1.0;
    const double y = res.y[slot] > 0 ? res.y[slot] : res.x[slot];
    params.DpiX = std::max(1, int(std::lround(res.x[slot] * f)));
    params.DpiY = std::max(1, int(std::lround(y * f)));
  }
  if (!image) return true;

  // A row sink (a resize made while decoding) takes the rows of the processed picture, and
  // one that allows a reduced size of at most half each way gets LibRaw's half-size
  // decode: one pixel per 2 x 2 square of the sensor, with no interpolation.
  RowSink::Plan plan;
  if (in.sink) plan = in.sink->PlanFor(params);
  if (plan.take && 2 * int64_t(plan.minWidth) <= sz.width && 2 * int64_t(plan.minHeight) <= sz.height)
    raw->imgdata.params.half_size = 1;

  // OpenMP inside LibRaw would start one thread per core for every decode, on top of the
  // program's own threads. The thread count set here applies only to this thread's
  // parallel regions, so concurrent decodes each stay on their own thread.
  omp_set_num_threads(1);

  if ((rc = raw->unpack()) != LIBRAW_SUCCESS || (rc = raw->dcraw_process()) != LIBRAW_SUCCESS) {
    error = QString::fromUtf8(libraw_strerror(rc));
    return false;
  }
  int err = 0;
  libraw_processed_image_t* mem = raw->dcraw_make_mem_image(&err);
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> guard(
      mem, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
  if (!mem || err != LIBRAW_SUCCESS) {
    error = QString::fromUtf8(libraw_strerror(err ? err : LIBRAW_UNSPECIFIED_ERROR));
    return false;
  }
  if (mem->type != LIBRAW_IMAGE_BITMAP || mem->bits != 8 || (mem->colors != 3 && mem->colors != 1) ||
      !CheckDimensions(mem->width, mem->height, error) ||
      uint64_t(mem->width) * mem->height * mem->colors > mem->data_size) {
    if (error.isEmpty()) error = QStringLiteral("Unexpected raw decoder output");
    return false;
  }
  const int colors = mem->colors;
  // LibRaw's RGB (or grey) samples as the BGR bytes of one row.
  auto toBgr = [&](int y, uint8_t* dst) {
    const uint8_t* src = mem->data + size_t(y) * mem->width * colors;
    for (int x = 0; x < mem->width; ++x, src += colors, dst += 3) {
      dst[0] = src[colors == 3 ? 2 : 0];
      dst[1] = src[colors == 3 ? 1 : 0];
      dst[2] = src[0];
    }
  };
  if (plan.take) {
    constexpr int kGroup = 16;
    const size_t stride = size_t(mem->width) * 3;
    std::vector<uint8_t> rows(stride * kGroup);
    bool ok = in.sink->Begin(mem->width, mem->height, PixelFormat::Rgb24);
    for (int y = 0; ok && y < mem->height; y += kGroup) {
      const int count = std::min(kGroup, mem->height - y);
      for (int i = 0; i < count; ++i) toBgr(y + i, rows.data() + size_t(i) * stride);
      ok = in.sink->Rows(rows.data(), stride, count);
    }
    if (ok && in.sink->Finish(*image)) return true;
    in.sink->Abandon();
    error = QStringLiteral("Not enough memory");
    return false;
  }
  ImageBuffer out;
  if (!out.Allocate(mem->width, mem->height, PixelFormat::Rgb24)) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(mem->width).arg(mem->height);
    return false;
  }
  for (int y = 0; y < mem->height; ++y) toBgr(y, out.Row(y));
  params.Width = mem->width;
  params.Height = mem->height;
  image->Swap(out);
  return true;
}

}  // namespace codecs
