#include "process/ResizeOnLoad.h"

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
  sourceWidth_ = W;
  sourceHeight_ = H;
  requestedWidth_ = rc.width;
  requestedHeight_ = rc.height;
  filter_ = rc.filter;
  Plan plan;
  plan.take = true;
  // A reduced decode still leaves at least the target size; Begin keeps the targets where
  // the full-size resample puts them.
  plan.minWidth = fastDecode_ ? targetWidth_ : W;
  plan.minHeight = fastDecode_ ? targetHeight_ : H;
  plan.rowsPerCall = StreamResampler::PreferredRows();
  return plan;
}

bool ResizeOnLoad::Begin(int width, int height, PixelFormat format) {
  // A reduced decode (JPEG: 1/2, 1/4 or 1/8, the size rounded up): the factor that gives
  // this size, so that the targets keep their places on the full-size picture.
  StreamResampler::Reduced reduced;
  if (fastDecode_ && (width != sourceWidth_ || height != sourceHeight_) && width > 0 &&
      height > 0) {
    for (int factor : {2, 4, 8}) {
      if ((sourceWidth_ + factor - 1) / factor == width &&
          (sourceHeight_ + factor - 1) / factor == height)
        reduced = {factor, sourceWidth_, sourceHeight_};
    }
  }
  int targetWidth = targetWidth_, targetHeight = targetHeight_;
  if (reduced.factor == 1 && (width != sourceWidth_ || height != sourceHeight_)) {
    // Not the size the header promised (a camera raw's processing may stretch it): the
    // target follows from the decoded size, as the Resize step would take it.
    int64_t w = 0, h = 0;
    if (!ImageOps::ResampleTargetSize(width, height, requestedWidth_, requestedHeight_, w, h)) {
      w = width;
      h = height;
    }
    if (w > ImageBuffer::MaxPixels || h > ImageBuffer::MaxPixels) return false;
    targetWidth = int(w);
    targetHeight = int(h);
  }
  // What does not stream is gathered and resampled whole (PlanFor takes such filters only
  // for a reduced decode, whose picture is small).
  return resampler_.Begin(width, height, format, targetWidth, targetHeight, filter_,
                          /*collect=*/true, &reduced);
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
