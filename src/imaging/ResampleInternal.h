#pragma once
// Building blocks of ImageOps::Resample, shared by its source files and its tests.
// Every scheme reads a Gray8 (one channel) or Rgb24 (three channels) source and allocates
// its own result; a false return means an allocation failed.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageOps.h"
#include "imaging/RowParallel.h"

namespace resample {

inline int Channels(const ImageBuffer& b) { return b.Format() == PixelFormat::Rgb24 ? 3 : 1; }

// Threads worth starting for `units` independent pieces of roughly `work` operations in all.
// Never more than the thread budget; small jobs stay on the calling thread.
int ThreadsFor(int units, int64_t work);

using imaging_detail::RunBands;

// Exact truncating division of a non-negative 31-bit dividend by a fixed divisor d > 0:
// q = (a * mul) >> shift with mul = ceil(2^(31 + D) / d), 2^D >= d. Exact because the
// rounding error of mul times any a < 2^31 stays below 2^shift.
struct Divider {
  uint32_t mul = 1u << 31;
  uint32_t shift = 31;
  static Divider For(uint32_t d);
  uint32_t Div(uint32_t a) const { return uint32_t((uint64_t(a) * mul) >> shift); }
};

// The kernel filters' weights for one axis: for target index i, the entries start[i] ..
// start[i + 1] - 1 of `index` (source index times `stride`) and `weight`.
struct AxisWeights {
  std::vector<int32_t> start;
  std::vector<int32_t> index;
  std::vector<int32_t> weight;
  std::vector<int32_t> divisor;   // sum of the weights, or 256 when that sum is 0
  std::vector<Divider> divider;   // for |divisor|
  bool wide = false;              // some sum may leave 32 bits: accumulate in 64
  bool identity = false;          // every target takes exactly its own source index
};

// The same weights laid out densely for the horizontal pass: target i multiplies the
// contiguous source pixels first[i] .. first[i] + len - 1 by weight[start[i] ..], where len
// = start[i + 1] - start[i] is a multiple of 8 (padded with zero weights) and weights that
// mirroring put on the same pixel are added. first[i] = -1: the sparse list is used.
// The rest is derived once for the vector row code: per-target division constants as
// 32-bit lanes, which groups of 8 consecutive targets are all dense with a positive divisor
// (`whole`), which of those have windows of exactly eight taps (`eightTaps`: two targets
// share one vector), and whether any target is sparse or has a divisor below 1.
struct DenseWeights {
  static constexpr int kBlock = 8;
  std::vector<int32_t> first;
  std::vector<int32_t> start;
  std::vector<int16_t> weight;
  std::vector<int32_t> mul, shift;
  std::vector<uint8_t> whole, eightTaps;
  bool anyOther = false;
};

// The instruction sets the kernel passes may use: the best the processor has, SSE2 at most,
// or plain C++. For checking that every path gives the same bytes.
enum class SimdLevel { Best, Sse2, Plain };
void LimitSimd(SimdLevel level);

bool IsKernelFilter(ResampleFilter f);
// Builds the weights of one axis (n source, m target pixels); false when the lists would be
// unreasonably large for the memory they need.
bool BuildAxisWeights(int n, int m, ResampleFilter filter, int stride, AxisWeights& out);
// The same for a source that is a picture of fullLength pixels decoded at 1/factor of its
// size (pixel j averaging the full-size pixels factor j .. factor j + factor - 1): the m
// targets are placed where BuildAxisWeights puts them on the full-size picture.
bool BuildReducedAxisWeights(int n, int m, ResampleFilter filter, int stride, int fullLength,
                             int factor, AxisWeights& out);

// Dense layout of weights built with `stride`; false when it does not pay off.
bool BuildDenseWeights(const AxisWeights& aw, int n, int stride, DenseWeights& out);

// The row addresses of an image, for the passes below (which take row tables so that they
// also run on rows that are not one image's, such as a window of a picture being decoded).
inline std::vector<const uint8_t*> RowTable(const ImageBuffer& b) {
  std::vector<const uint8_t*> rows(size_t(b.Height()));
  for (int y = 0; y < b.Height(); ++y) rows[size_t(y)] = b.Row(y);
  return rows;
}
inline std::vector<uint8_t*> RowTable(ImageBuffer& b) {
  std::vector<uint8_t*> rows(size_t(b.Height()));
  for (int y = 0; y < b.Height(); ++y) rows[size_t(y)] = b.Row(y);
  return rows;
}

// The horizontal pass of the kernel filters for one source and target width: the weights and
// the choice between the dense and the sparse layout, made once. Run resamples the rows
// y0 .. y1 - 1 of the tables (srcRows[y]: n pixels, dstRows[y]: m pixels), splitting them
// over the calling thread's budget.
struct HorizontalPlan {
  AxisWeights aw;
  DenseWeights dense;
  bool useDense = false;
  int n = 0, m = 0, C = 3;
  bool Build(AxisWeights&& weights, int sourceWidth, int targetWidth, int channels);
  void Run(const uint8_t* const* srcRows, uint8_t* const* dstRows, int y0, int y1) const;
};

// The vertical pass for the target rows y0 .. y1 - 1: target row y weighs the rows
// interRows[vy.index[k]] of its window; n is the bytes per row (width x channels).
void VerticalRows(const AxisWeights& vy, const uint8_t* const* interRows,
                  uint8_t* const* dstRows, int n, int y0, int y1);

// The area-weighted walk for one source and target size, built once: Run makes the target
// rows j0 .. j1 - 1 from the source rows SourceRowsOf says they read (alpha rows only for
// the alpha-aware bilinear rule), splitting them over the calling thread's budget.
class AreaPlan {
 public:
  AreaPlan();
  ~AreaPlan();
  AreaPlan(const AreaPlan&) = delete;
  AreaPlan& operator=(const AreaPlan&) = delete;
  // `aware`: an alpha channel is given (the rule applies when both axes are enlarged);
  // `direct`: every cell sampled directly (the reference).
  bool Build(int W, int H, int w, int h, int C, bool bicubic, bool aware, bool direct);
  // The first and the last source row target row j reads.
  void SourceRowsOf(int j, int& lo, int& hi) const;
  void Run(const uint8_t* const* srcRows, uint8_t* const* dstRows,
           const uint8_t* const* alphaRows, int j0, int j1) const;
  bool AlphaAware() const { return aware_; }

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  int C_ = 3, w_ = 0, h_ = 0;
  bool aware_ = false;
};

// The schemes. `src` is Gray8 or Rgb24 and at least 2 pixels in all (1 x 1 is handled by the
// caller); `dst` receives a w x h image of the same format.
bool KernelResample(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                    ResampleFilter filter);
// Straightforward per-pixel version of KernelResample (one thread, 64-bit sums, plain
// division); kept as the reference the fast passes are checked against.
bool KernelResampleReference(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                             ResampleFilter filter);
// Fixed-point linear scheme; `interpolateAlways` uses the enlarging rule on both axes.
bool FastLinear(const ImageBuffer& src, ImageBuffer& dst, int w, int h, bool interpolateAlways);
// Area-weighted walk (bilinear or Keys bicubic). `alpha`, when given, is the source's alpha
// channel and turns on the alpha-aware bilinear rule.
bool AreaResample(const ImageBuffer& src, ImageBuffer& dst, int w, int h, bool bicubic,
                  const ImageBuffer* alpha);
// AreaResample sampling every cell directly, without the per-row reuse of the enlarging
// path; the reference for it.
bool AreaResampleReference(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                           bool bicubic);
// Truncated mean of a box window, for reducing a 0/255 image on both axes.
bool BoxMean(const ImageBuffer& src, ImageBuffer& dst, int w, int h);
// Nearest pixel by truncation; any format, the result keeps it.
bool Nearest(const ImageBuffer& src, ImageBuffer& dst, int w, int h);
// Projection of an Rgb24 or Bw1 source to a Bw1 result. `darkWins` true: black where any
// pixel of the window is dark; false: white where any pixel is light.
bool Project(const ImageBuffer& src, ImageBuffer& dst, int w, int h, bool darkWins);

}  // namespace resample
