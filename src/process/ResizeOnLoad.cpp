#include "process/ResizeOnLoad.h"

#include <algorithm>

#include "process/AutoOrient.h"
#include "process/Pipeline.h"

RowSink::Plan ResizeOnLoad::PlanFor(const ImageParams& params) {
  took_ = false;
  const int W = params.Width, H = params.Height;
  if (autoOrient_ && ExifOrientationOf(params) > 1) return {};
  const ResizeCall rc = ComputeResize(settings_, params.OriginalWidth, params.OriginalHeight);
  if (!rc.resize) return {};
  int64_t w = 0, h = 0;
  if (!ImageOps::ResampleTargetSize(W, H, rc.width, rc.height, w, h)) return {};
  // A size no picture may have is refused by the Resize step, with its message.
  if (w > ImageBuffer::MaxPixels || h > ImageBuffer::MaxPixels ||
      !ImageBuffer::SizeAllowed(int(w), int(h), PixelFormat::Rgb24))
    return {};
  const bool streams = StreamResampler::Streams(rc.filter) && int64_t(W) * H >= 2;
  if (!fastDecode_ && !streams) return {};
  targetWidth_ = int(w);
  targetHeight_ = int(h);
  filter_ = rc.filter;
  Plan plan;
  plan.take = true;
  // A reduced decode keeps at least one and a half times the target size: from there the
  // resampler's filter still does the final reduction, and the result stays visually the
  // exact one (a decode down to the target size itself shows the coarse scaling).
  auto keep = [](int target, int full) {
    return int(std::min<int64_t>(full, (3 * int64_t(target) + 1) / 2));
  };
  plan.minWidth = fastDecode_ ? keep(targetWidth_, W) : W;
  plan.minHeight = fastDecode_ ? keep(targetHeight_, H) : H;
  plan.rowsPerCall = StreamResampler::PreferredRows();
  return plan;
}

bool ResizeOnLoad::Begin(int width, int height, PixelFormat format) {
  return resampler_.Begin(width, height, format, targetWidth_, targetHeight_, filter_,
                          fastDecode_);
}

bool ResizeOnLoad::Rows(const uint8_t* rows, size_t stride, int count) {
  return resampler_.Push(rows, stride, count);
}

bool ResizeOnLoad::Finish(ImageBuffer& image) {
  took_ = resampler_.Finish(image);
  return took_;
}

void ResizeOnLoad::Abandon() {
  resampler_.Abandon();
  took_ = false;
}
