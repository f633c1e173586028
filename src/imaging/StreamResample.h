#pragma once
// Resizing a picture while it is decoded, so that the full-size picture is never held.
//
// StreamResampler takes the source rows top to bottom, in groups of any size, as a decoder
// delivers them. With a kernel filter each row is resampled horizontally as it arrives and
// each target row is made as soon as every source row its window weighs is in; only a
// window of horizontally resampled rows is kept (a few dozen rows of the target's width).
// The result is byte for byte what ImageOps::Resample gives for the same picture, size and
// filter: the same weights and the same integer passes run on the same rows, only sooner.
//
// The area-weighted schemes (Bilinear, Bicubic) stream too: their walk makes each target
// row from a few consecutive source rows, which a ring keeps as they came. The remaining
// filters (the fast linear scheme, the nearest pixel, the projections) have no row-local
// form here: with `collect` the rows are gathered into a whole picture and ImageOps::
// Resample runs when the last one is in (for a picture that was already decoded at a
// reduced size, so the memory is still small).
//
// One resampler serves one image at a time; its buffers are kept and reused by the next
// image (a batch worker holds one for all of its images).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageOps.h"

class StreamResampler {
 public:
  StreamResampler();
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // True when Begin can stream this filter without gathering the whole picture.
  static bool Streams(ResampleFilter filter);

  // A source that is a picture decoded at 1/factor of its fullWidth x fullHeight (a JPEG's
  // DCT scaling: each source pixel stands for a factor x factor square of the full size).
  struct Reduced {
    int factor = 1;
    int fullWidth = 0;
    int fullHeight = 0;
  };

  // Prepares for a width x height source of `format` (Rgb24 or Gray8) resized to
  // targetWidth x targetHeight (both at least 1). With a filter that does not stream, Begin
  // fails unless `collect` is set. False also when a size is out of range or memory is
  // lacking; the resampler is then idle. With `reduced` (factor above 1) the kernel filters
  // place every target where a resample of the full-size picture puts it, so the reduced
  // decode does not shift the picture by up to half a reduced pixel.
  bool Begin(int width, int height, PixelFormat format, int targetWidth, int targetHeight,
             ResampleFilter filter, bool collect = false, const Reduced* reduced = nullptr);
  // The next `count` source rows: row i starts at rows + i x stride and holds width pixels.
  // False when more rows come than the source has, or memory is lacking.
  bool Push(const uint8_t* rows, size_t stride, int count);
  // Once every source row was pushed, moves the resized picture into `out` and returns
  // true; otherwise (rows missing, memory lacking) `out` is left as it was.
  bool Finish(ImageBuffer& out);
  // Drops the image in progress (a failed decode); the buffers stay for the next one.
  void Abandon();

  bool Active() const { return active_; }
  // Rows worth pushing at a time on the calling thread's budget (more rows per push only
  // cost memory; fewer cost speed when threads share the work).
  static int PreferredRows();

 private:
  struct Plan;
  void EmitReady();
  // The kernel filters' weights of both axes, and the source rows each target row weighs.
  static bool BuildKernel(Plan& p, ResampleFilter filter, const Reduced& geometry,
                          std::vector<int>& first, std::vector<int>& last);

  std::unique_ptr<Plan> plan_;
  bool active_ = false;
};
