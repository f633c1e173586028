// StreamResampler: the resampling passes run on rows as a decoder delivers them.
//
// Kernel filters: the horizontal pass writes each source row into a ring of `ringRows` rows
// of the target's width. Area filters: the ring keeps the source rows as they came, at the
// source's width, and the area walk reads them. Target row y weighs the source rows lo(y) .. hi(y) of its window (mirrored at the
// edges, so not always in order); it is made once every row up to reach(y) = max(hi(0 ..
// y)) is in, in target order. Rows are taken in pieces of at most `piece`, so when target y
// is made the newest row is below reach(y) + piece; the ring keeps reach(y) + piece - lo(y)
// rows for every y, so the rows a window needs are never overwritten before it is made.
#include "imaging/StreamResample.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "imaging/ResampleInternal.h"

namespace {

// Source rows horizontally resampled at a time: on one thread a few (the window stays
// small and in cache), with more threads enough work to be worth starting them.
constexpr int kPiece = 32;
constexpr int kThreadedPiece = 128;

}  // namespace

struct StreamResampler::Plan {
  int W = 0, H = 0, w = 0, h = 0, C = 3;
  PixelFormat format = PixelFormat::Rgb24;
  ResampleFilter filter = ResampleFilter::rfLanczos3;
  bool collect = false;
  bool area = false;      // the area walk: the ring keeps source rows as they came
  bool copyRows = false;  // the horizontal weights take every pixel as it is

  resample::HorizontalPlan horizontal;
  resample::AxisWeights vertical;
  resample::AreaPlan areaPlan;
  std::vector<int> reach;  // reach[y]: the newest source row target rows 0 .. y need

  std::vector<uint8_t> ring;
  size_t ringStride = 0;
  std::vector<const uint8_t*> sourceRows;  // by source row: where the decoder's row is
  std::vector<uint8_t*> ringRows;          // by source row: its slot in the ring
  std::vector<uint8_t*> targetRows;
  ImageBuffer target;
  ImageBuffer whole;  // collecting: the picture as it arrives

  int rowsIn = 0;
  int rowsOut = 0;
  int piece = kPiece;
  StreamResampler::Reduced reduced;  // factor 1: the source is the full-size picture
  bool built = false;  // the weights and the ring match W, H, w, h, C, filter and piece
};

StreamResampler::StreamResampler() : plan_(std::make_unique<Plan>()) {}
StreamResampler::~StreamResampler() = default;

bool StreamResampler::Streams(ResampleFilter filter) {
  return resample::IsKernelFilter(filter) || filter == ResampleFilter::rfBilinear ||
         filter == ResampleFilter::rfBicubic;
}

int StreamResampler::PreferredRows() {
  return ImageOps::ThreadBudget() > 1 ? kThreadedPiece : 16;
}

void StreamResampler::Abandon() {
  active_ = false;
  plan_->target.Clear();
  plan_->whole.Clear();
}

bool StreamResampler::Begin(int width, int height, PixelFormat format, int targetWidth,
                            int targetHeight, ResampleFilter filter, bool collect,
                            const Reduced* reduced) {
  Abandon();
  Plan& p = *plan_;
  if (width < 1 || height < 1 || targetWidth < 1 || targetHeight < 1) return false;
  if (format != PixelFormat::Rgb24 && format != PixelFormat::Gray8) return false;
  if (!ImageBuffer::SizeAllowed(targetWidth, targetHeight, format)) return false;
  // A one-pixel source is filled rather than filtered; it is gathered like other filters.
  const bool gather = !Streams(filter) || int64_t(width) * height < 2;
  if (gather && !collect) return false;
  // A batch's images often share one size: the weights of the last one serve again.
  const int piece = ImageOps::ThreadBudget() > 1 ? kThreadedPiece : kPiece;
  Reduced geometry;
  if (reduced && reduced->factor > 1) {
    if (reduced->fullWidth < width || reduced->fullHeight < height) return false;
    geometry = *reduced;
  }
  const bool sameSize = p.built && p.W == width && p.H == height && p.w == targetWidth &&
                        p.h == targetHeight && p.format == format && p.filter == filter &&
                        p.piece == piece && p.reduced.factor == geometry.factor &&
                        p.reduced.fullWidth == geometry.fullWidth &&
                        p.reduced.fullHeight == geometry.fullHeight;
  p.piece = piece;
  p.reduced = geometry;
  p.W = width;
  p.H = height;
  p.w = targetWidth;
  p.h = targetHeight;
  p.format = format;
  p.filter = filter;
  p.C = format == PixelFormat::Rgb24 ? 3 : 1;
  p.rowsIn = p.rowsOut = 0;
  p.collect = gather;
  try {
    if (p.collect) {
      p.built = false;
      if (!p.whole.Allocate(width, height, format)) return false;
      active_ = true;
      return true;
    }
    if (sameSize) {
      if (!p.target.Allocate(targetWidth, targetHeight, format)) return false;
      p.targetRows = resample::RowTable(p.target);
      active_ = true;
      return true;
    }
    p.built = false;
    p.area = !resample::IsKernelFilter(filter);
    // The first and the last source row each target row reads.
    std::vector<int> first(static_cast<size_t>(targetHeight)), last(first);
    if (p.area) {
      // The area walk maps cells to cells, so a reduced decode (each pixel a square of the
      // full size) needs no further placing.
      if (!p.areaPlan.Build(width, height, targetWidth, targetHeight, p.C,
                            filter == ResampleFilter::rfBicubic, false, false))
        return false;
      for (int y = 0; y < targetHeight; ++y)
        p.areaPlan.SourceRowsOf(y, first[size_t(y)], last[size_t(y)]);
    } else if (!BuildKernel(p, filter, geometry, first, last)) {
      return false;
    }

    // How far each target row reaches, and the ring that keeps every window whole.
    p.reach.assign(size_t(targetHeight), 0);
    int64_t ringRows = 1;
    int reach = -1;
    for (int y = 0; y < targetHeight; ++y) {
      // A window without rows (never built, but harmless) needs nothing kept.
      const int hi = last[size_t(y)];
      const int lo = hi < 0 ? std::max(reach, 0) : first[size_t(y)];
      reach = std::max(reach, hi);
      p.reach[size_t(y)] = reach;
      ringRows = std::max<int64_t>(ringRows, int64_t(reach) + piece - lo);
    }
    ringRows = std::min<int64_t>(ringRows, height);
    const size_t ringWidth = size_t(p.area ? width : targetWidth);
    p.ringStride = (ringWidth * size_t(p.C) + 31) & ~size_t(31);
    p.ring.resize(p.ringStride * size_t(ringRows));
    p.sourceRows.assign(size_t(height), nullptr);
    p.ringRows.resize(size_t(height));
    for (int r = 0; r < height; ++r)
      p.ringRows[size_t(r)] = p.ring.data() + size_t(r % ringRows) * p.ringStride;
    p.built = true;
    if (!p.target.Allocate(targetWidth, targetHeight, format)) return false;
    p.targetRows = resample::RowTable(p.target);
  } catch (const std::bad_alloc&) {
    p.built = false;
    p.target.Clear();
    return false;
  }
  active_ = true;
  return true;
}

bool StreamResampler::BuildKernel(Plan& p, ResampleFilter filter, const Reduced& geometry,
                                  std::vector<int>& first, std::vector<int>& last) {
  const int width = p.W, height = p.H, targetWidth = p.w, targetHeight = p.h;
  resample::AxisWeights hx;
  const bool built =
        geometry.factor > 1
            ? resample::BuildReducedAxisWeights(width, targetWidth, filter, p.C,
                                                geometry.fullWidth, geometry.factor, hx) &&
                  resample::BuildReducedAxisWeights(height, targetHeight, filter, 1,
                                                    geometry.fullHeight, geometry.factor,
                                                    p.vertical)
            : resample::BuildAxisWeights(width, targetWidth, filter, p.C, hx) &&
                  resample::BuildAxisWeights(height, targetHeight, filter, 1, p.vertical);
  if (!built) return false;
  p.copyRows = hx.identity;
  if (!p.copyRows && !p.horizontal.Build(std::move(hx), width, targetWidth, p.C)) return false;
  const resample::AxisWeights& vy = p.vertical;
  for (int y = 0; y < targetHeight; ++y) {
    int lo = height, hi = -1;
    for (int k = vy.start[size_t(y)]; k < vy.start[size_t(y) + 1]; ++k) {
      lo = std::min(lo, vy.index[size_t(k)]);
      hi = std::max(hi, vy.index[size_t(k)]);
    }
    first[size_t(y)] = lo;
    last[size_t(y)] = hi;
  }
  return true;
}

void StreamResampler::EmitReady() {
  Plan& p = *plan_;
  int y1 = p.rowsOut;
  while (y1 < p.h && p.reach[size_t(y1)] < p.rowsIn) ++y1;
  if (y1 == p.rowsOut) return;
  if (p.area)
    p.areaPlan.Run(p.ringRows.data(), p.targetRows.data(), nullptr, p.rowsOut, y1);
  else
    resample::VerticalRows(p.vertical, p.ringRows.data(), p.targetRows.data(), p.w * p.C,
                           p.rowsOut, y1);
  p.rowsOut = y1;
}

bool StreamResampler::Push(const uint8_t* rows, size_t stride, int count) {
  Plan& p = *plan_;
  if (!active_ || count < 0 || count > p.H - p.rowsIn) return false;
  try {
    if (p.collect) {
      const size_t bytes = size_t(p.W) * size_t(p.C);
      for (int i = 0; i < count; ++i)
        std::memcpy(p.whole.Row(p.rowsIn + i), rows + size_t(i) * stride, bytes);
      p.rowsIn += count;
      return true;
    }
    while (count > 0) {
      const int n = std::min(count, p.piece);
      const int r0 = p.rowsIn, r1 = r0 + n;
      for (int i = 0; i < n; ++i) p.sourceRows[size_t(r0 + i)] = rows + size_t(i) * stride;
      if (p.area || p.copyRows) {
        // The ring keeps the rows as they came (copyRows: the target's width is theirs).
        const size_t bytes = size_t(p.W) * size_t(p.C);
        for (int r = r0; r < r1; ++r) std::memcpy(p.ringRows[size_t(r)], p.sourceRows[size_t(r)], bytes);
      } else {
        p.horizontal.Run(p.sourceRows.data(), p.ringRows.data(), r0, r1);
      }
      p.rowsIn = r1;
      EmitReady();
      rows += size_t(n) * stride;
      count -= n;
    }
  } catch (const std::bad_alloc&) {
    Abandon();
    return false;
  }
  return true;
}

bool StreamResampler::Finish(ImageBuffer& out) {
  Plan& p = *plan_;
  if (!active_ || p.rowsIn != p.H) return false;
  active_ = false;
  if (p.collect) {
    ImageOps::Resample(p.whole, p.w, p.h, p.filter);
    if (p.whole.IsEmpty() || p.whole.Width() != p.w || p.whole.Height() != p.h) {
      p.whole.Clear();
      return false;
    }
    out.Swap(p.whole);
    p.whole.Clear();
    return true;
  }
  if (p.rowsOut != p.h) return false;
  out.Swap(p.target);
  p.target.Clear();
  return true;
}
