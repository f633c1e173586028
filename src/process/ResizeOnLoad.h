#pragma once
// The resize of a run's image made while the image is decoded, so that the full-size
// picture is never held (a 24 MP photo is 72 MB; its window of rows a few hundred KB).
//
// The Resize step comes first among the image operations, so when it is checked, the only
// thing before it is the auto-orient turn: an image that turn would change is decoded as
// usual. Exact mode takes the filters whose passes work row by row (the kernel filters,
// Bilinear and Bicubic; see StreamResample.h) and gives the bytes the Resize step gives.
// Fast decode lets the reader decode at a reduced size where that still leaves at least the
// target size, and the resampler (any filter) makes the target size from it: not the same
// bytes, much less work for large reductions, and visually the same picture (SSIM at least
// 0.99 against the exact mode on photos). The kernel filters place every target where the
// full-size resample puts it: without that, a picture decoded at 1/4 would be shifted by up
// to a third of a target pixel at its edges, which alone costs more of that likeness than
// the reduced decode.
//
// One per pipeline (a batch worker): the resampler's buffers serve every image it loads.
#include "imagefiles/RowSink.h"
#include "imaging/StreamResample.h"
#include "tasks/TaskSettings.h"

class ResizeOnLoad : public RowSink {
 public:
  ResizeOnLoad(const TaskSettings& settings, bool autoOrient, bool fastDecode)
      : settings_(settings), autoOrient_(autoOrient), fastDecode_(fastDecode) {}

  // Forgets the previous image; called before every load.
  void Reset() { took_ = false; }
  // Whether the last load delivered the resized picture (then the Resize step is done).
  bool Took() const { return took_; }

  Plan PlanFor(const ImageParams& params) override;
  bool Begin(int width, int height, PixelFormat format) override;
  bool Rows(const uint8_t* rows, size_t stride, int count) override;
  bool Finish(ImageBuffer& image) override;
  void Abandon() override;

 private:
  const TaskSettings& settings_;
  bool autoOrient_;
  bool fastDecode_;
  StreamResampler resampler_;
  int targetWidth_ = 0, targetHeight_ = 0;
  int sourceWidth_ = 0, sourceHeight_ = 0;
  int requestedWidth_ = 0, requestedHeight_ = 0;  // the Resize step's request (-1, 0, ...)
  ResampleFilter filter_ = ResampleFilter::rfLanczos3;
  bool took_ = false;
};
