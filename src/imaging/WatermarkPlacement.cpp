/*
 * Computes a watermark item's top-left corner from a position 0..8, split into a column (position
 * % 3) and a row (position / 3); sums are done in 64 bits, then wrapped back to 32.
 */
#include "imaging/WatermarkPlacement.h"

namespace {
// Two's-complement wrap to 32 bits (well defined since C++20).
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
}  // namespace

std::optional<PlacementPoint> WatermarkPlacement(int position, int32_t marginX, int32_t marginY,
                                                 int32_t frameWidth, int32_t frameHeight,
                                                 int32_t itemWidth, int32_t itemHeight) {
  if (position < 0 || position > 8) return std::nullopt;
  const int64_t mx = marginX, my = marginY;
  const int64_t fw = frameWidth, fh = frameHeight, iw = itemWidth, ih = itemHeight;
  // Column 0 left, 1 centre, 2 right; row likewise.
  const int col = position % 3, row = position / 3;
  int64_t x = 0, y = 0;
  // Centre example: frame 100, item 30, margin 5 gives 50 - (15 + 5) = 30; the margin shifts left.
  switch (col) {
    case 0: x = mx; break;
    case 1: x = fw / 2 - (iw / 2 + mx); break;
    default: x = fw - (iw + mx); break;
  }
  switch (row) {
    case 0: y = my; break;
    case 1: y = fh / 2 - (ih / 2 + my); break;
    default: y = fh - (ih + my); break;
  }
  // A result beyond int32 wraps, e.g. 2^31 becomes -2^31.
  return PlacementPoint{Wrap(x), Wrap(y)};
}
