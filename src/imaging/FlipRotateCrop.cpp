// Geometric operations that move pixels without changing them: mirror, quarter turns and
// crop. All three formats are handled natively (Bw1 bits move one by one) and the alpha
// channel follows the same move.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/ImageOps.h"
#include "imaging/RowParallel.h"

namespace {

constexpr std::array<uint8_t, 256> MakeBitReverse() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    t[size_t(i)] = uint8_t(r);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kBitReverse = MakeBitReverse();

// Mirrors one row of `width` 1-bit pixels in place; `tmp` holds at least the row's bytes.
// Bits past the last pixel come out clear.
void MirrorBwRow(uint8_t* row, int width, uint8_t* tmp) {
  const int nb = (width + 7) / 8;
  const int pad = nb * 8 - width;
  // The bits past the last pixel carry nothing; they are masked off before the lookup.
  tmp[0] = kBitReverse[row[nb - 1] & uint8_t(0xFF << pad)];
  for (int i = 1; i < nb; ++i) tmp[i] = kBitReverse[row[nb - 1 - i]];
  // tmp now holds pixel x at bit position nb*8-1-x; moving everything left by `pad` bits
  // puts it at width-1-x.
  if (pad == 0) {
    std::memcpy(row, tmp, size_t(nb));
    return;
  }
  for (int i = 0; i < nb - 1; ++i) row[i] = uint8_t((tmp[i] << pad) | (tmp[i + 1] >> (8 - pad)));
  row[nb - 1] = uint8_t(tmp[nb - 1] << pad);
}

void MirrorRows(ImageBuffer& b) {
  const int w = b.Width(), h = b.Height();
  switch (b.Format()) {
    case PixelFormat::Rgb24:
      for (int y = 0; y < h; ++y) {
        uint8_t* l = b.Row(y);
        uint8_t* r = l + 3 * (w - 1);
        for (; l < r; l += 3, r -= 3) {
          std::swap(l[0], r[0]);
          std::swap(l[1], r[1]);
          std::swap(l[2], r[2]);
        }
      }
      break;
    case PixelFormat::Gray8:
      for (int y = 0; y < h; ++y) std::reverse(b.Row(y), b.Row(y) + w);
      break;
    case PixelFormat::Bw1: {
      std::vector<uint8_t> tmp(size_t(b.RowBytes()));
      for (int y = 0; y < h; ++y) MirrorBwRow(b.Row(y), w, tmp.data());
      break;
    }
    default: break;
  }
}

void SwapRowsTopBottom(ImageBuffer& b) {
  const int h = b.Height();
  const size_t n = size_t(b.RowBytes());
  for (int y = 0; y < h / 2; ++y) std::swap_ranges(b.Row(y), b.Row(y) + n, b.Row(h - 1 - y));
}

void FlipBuffer(ImageBuffer& b, FlipDirection direction) {
  if (b.IsEmpty()) return;
  if (direction == FlipDirection::Horizontal)
    MirrorRows(b);
  else
    SwapRowsTopBottom(b);
}

// Quarter turn of `src` into `dst` (already allocated H wide, W high, same format).
// Counter-clockwise: source (x, y) goes to (y, W-1-x); clockwise: to (H-1-y, x).
// Walks the destination in square tiles so that the column-wise reads stay in cache.
// Only destination rows rowBegin..rowEnd-1 are written.
template <int Bpp>
void QuarterTurnBytes(const ImageBuffer& src, ImageBuffer& dst, bool ccw, int rowBegin,
                      int rowEnd) {
  const int w = src.Width(), h = src.Height();
  const uint8_t* sbase = src.Bits();
  const ptrdiff_t sstride = src.RowBytes();
  constexpr int kTile = 64;
  for (int y0 = rowBegin; y0 < rowEnd; y0 += kTile) {
    const int y1 = std::min(rowEnd, y0 + kTile);
    for (int x0 = 0; x0 < h; x0 += kTile) {
      const int x1 = std::min(h, x0 + kTile);
      for (int Y = y0; Y < y1; ++Y) {
        uint8_t* d = dst.Row(Y) + ptrdiff_t(x0) * Bpp;
        const int sx = ccw ? w - 1 - Y : Y;
        const uint8_t* s = sbase + ptrdiff_t(sx) * Bpp;
        for (int X = x0; X < x1; ++X, d += Bpp) {
          // Destination column X reads source row X (ccw) or H-1-X (cw).
          const uint8_t* p = s + ptrdiff_t(ccw ? X : h - 1 - X) * sstride;
          d[0] = p[0];
          if constexpr (Bpp == 3) {
            d[1] = p[1];
            d[2] = p[2];
          }
        }
      }
    }
  }
}

void QuarterTurnBits(const ImageBuffer& src, ImageBuffer& dst, bool ccw, int rowBegin,
                     int rowEnd) {
  const int h = src.Height(), w = src.Width();
  std::memset(dst.Row(rowBegin), 0, size_t(dst.RowBytes()) * size_t(rowEnd - rowBegin));
  constexpr int kTile = 64;
  for (int y0 = rowBegin; y0 < rowEnd; y0 += kTile) {
    const int y1 = std::min(rowEnd, y0 + kTile);
    for (int x0 = 0; x0 < h; x0 += kTile) {
      const int x1 = std::min(h, x0 + kTile);
      for (int Y = y0; Y < y1; ++Y) {
        uint8_t* d = dst.Row(Y);
        const int sx = ccw ? w - 1 - Y : Y;
        const int sbyte = sx >> 3;
        const int sshift = 7 - (sx & 7);
        for (int X = x0; X < x1; ++X) {
          const int sy = ccw ? X : h - 1 - X;
          if ((src.Row(sy)[sbyte] >> sshift) & 1) d[X >> 3] |= uint8_t(0x80 >> (X & 7));
        }
      }
    }
  }
}

bool QuarterTurn(const ImageBuffer& src, ImageBuffer& dst, bool ccw) {
  const PixelFormat f = src.Format();
  if (f != PixelFormat::Rgb24 && f != PixelFormat::Gray8 && f != PixelFormat::Bw1) return false;
  if (!dst.Allocate(src.Height(), src.Width(), f)) return false;
  imaging_detail::ZeroRowPadding(dst);
  // Threads take disjoint bands of destination rows.
  imaging_detail::ParallelRows(dst.Height(), dst.RowBytes(), [&](int y0, int y1) {
    if (f == PixelFormat::Rgb24)
      QuarterTurnBytes<3>(src, dst, ccw, y0, y1);
    else if (f == PixelFormat::Gray8)
      QuarterTurnBytes<1>(src, dst, ccw, y0, y1);
    else
      QuarterTurnBits(src, dst, ccw, y0, y1);
  });
  return true;
}

}  // namespace

namespace ImageOps {

void Flip(ImageBuffer& image, FlipDirection direction) {
  if (image.IsEmpty()) return;
  FlipBuffer(image, direction);
  if (image.HasAlpha()) FlipBuffer(image.Alpha(), direction);
}

void Rotate(ImageBuffer& image, double angle, bool antialias, Color background) {
  if (image.IsEmpty() || angle == 0 || !std::isfinite(angle)) return;
  // Only whole multiples of 90 degrees are supported; they move pixels without
  // recomputing them, so antialias and background do not matter.
  if (angle != std::trunc(angle)) return;
  const double m = std::fmod(angle, 360.0);  // exact, keeps the sign of the angle
  int quarter;                               // counter-clockwise quarter turns, 0..3
  if (m == 0)
    return;
  else if (m == 90 || m == -270)
    quarter = 1;
  else if (m == 180 || m == -180)
    quarter = 2;
  else if (m == 270 || m == -90)
    quarter = 3;
  else
    return;

  if (quarter == 2) {
    Flip(image, FlipDirection::Horizontal);
    Flip(image, FlipDirection::Vertical);
    return;
  }
  const bool ccw = quarter == 1;
  ImageBuffer out;
  if (!QuarterTurn(image, out, ccw)) {
    // Without memory for the turned picture the image is dropped rather than passed on
    // unturned, so the failure shows up when it is saved.
    image.Clear();
    return;
  }
  if (const ImageBuffer* alpha = image.AlphaIfAny(); alpha && !alpha->IsEmpty()) {
    ImageBuffer turned;
    if (!QuarterTurn(*alpha, turned, ccw)) {
      image.Clear();
      return;
    }
    turned.SetAlphaFull(alpha->AlphaFull());
    out.SetAlphaChannel(std::move(turned));
  }
  image.Swap(out);
}

void Crop(ImageBuffer& image, int x1, int y1, int x2, int y2) {
  if (image.IsEmpty()) return;
  const int w = image.Width(), h = image.Height();
  if (x1 == 0 && y1 == 0 && x2 == w - 1 && y2 == h - 1) return;
  const int64_t nw = int64_t(x2) - x1 + 1;
  const int64_t nh = int64_t(y2) - y1 + 1;
  ImageBuffer out;
  if (nw < 1 || nh < 1 || nw > std::numeric_limits<int>::max() ||
      nh > std::numeric_limits<int>::max() || !out.Allocate(int(nw), int(nh), image.Format())) {
    image.Clear();
    return;
  }
  // Overlap of the rectangle with the picture, in source coordinates.
  const int64_t ox0 = std::max<int64_t>(x1, 0), ox1 = std::min<int64_t>(x2, w - 1);
  const int64_t oy0 = std::max<int64_t>(y1, 0), oy1 = std::min<int64_t>(y2, h - 1);
  const bool overlap = ox0 <= ox1 && oy0 <= oy1;
  // The part of the rectangle outside the picture is black (transparent with alpha).
  // (Bw1 rows are always cleared: the copy sets bits one by one.)
  const bool inside = x1 >= 0 && y1 >= 0 && x2 < w && y2 < h;
  if (!inside || image.Format() == PixelFormat::Bw1)
    out.FillBuffer(0);
  else
    imaging_detail::ZeroRowPadding(out);
  auto copy = [&](const ImageBuffer& src, ImageBuffer& dst) {
    if (overlap)
      ImageBuffer::CopyRect(src, dst, int(ox0), int(oy0), int(ox0 - x1), int(oy0 - y1),
                            int(ox1 - ox0 + 1), int(oy1 - oy0 + 1));
  };
  copy(image, out);
  if (const ImageBuffer* alpha = image.AlphaIfAny(); alpha && !alpha->IsEmpty()) {
    ImageBuffer na;
    if (!na.Allocate(int(nw), int(nh), PixelFormat::Gray8)) {
      image.Clear();
      return;
    }
    if (!inside)
      na.FillBuffer(0);
    else
      imaging_detail::ZeroRowPadding(na);
    copy(*alpha, na);
    out.SetAlphaChannel(std::move(na));
    out.SyncAlphaFull();
  }
  image.Swap(out);
}

}  // namespace ImageOps
