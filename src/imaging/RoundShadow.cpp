// Operations that work through the alpha channel: rounded (transparent) corners and a soft
// drop shadow laid under the picture.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/ImageOps.h"
#include "imaging/RowParallel.h"

namespace {

// One point of a cubic Bezier curve, each coordinate rounded to nearest (ties to even).
struct CurvePoint {
  int64_t x, y;
};

CurvePoint Bezier(double t, const double (&px)[4], const double (&py)[4]) {
  const double mt = 1 - t;
  const double b0 = mt * mt * mt;
  const double b1 = 3 * t * mt * mt;
  const double b2 = 3 * t * t * mt;
  const double b3 = t * t * t;
  const double x = px[0] * b0 + px[1] * b1 + px[2] * b2 + px[3] * b3;
  const double y = py[0] * b0 + py[1] * b1 + py[2] * b2 + py[3] * b3;
  return {int64_t(std::nearbyint(x)), int64_t(std::nearbyint(y))};
}

// Integer Gaussian of standard deviation `radius` over taps -100..100, weights summing to
// about 65536, trimmed to the reach beyond which all weights are 0.
struct GaussKernel {
  int weights[201];  // index k + 100
  int reach;

  explicit GaussKernel(double radius) {
    double w[201];
    double sum = 0;
    for (int k = -100; k <= 100; ++k) {
      const double q = k / radius;
      w[k + 100] = std::exp(-(q * q) / 2);
      sum += w[k + 100];
    }
    for (int i = 0; i < 201; ++i) weights[i] = int(std::nearbyint(w[i] * 65536 / sum));
    reach = 100;
    while (reach > 1 && weights[100 + reach] == 0 && weights[100 - reach] == 0) --reach;
  }
};

// acc[x] = w0 * c[x] + sum over k = 1..r of wk * (c[x - k] + c[x + k]), for x in 0..n-1.
// `c` must be readable from index -r to n-1+r. The kernel is symmetric, so taps k and -k
// share one multiplication.
PIXMILL_ROW_KERNEL void ConvolveSymmetric(const uint8_t* c, int n, const int* weights, int r,
                                          int32_t* acc) {
  const int32_t w0 = weights[100];
  for (int x = 0; x < n; ++x) acc[x] = w0 * c[x];
  for (int k = 1; k <= r; ++k) {
    const int32_t wk = weights[100 + k];
    if (wk == 0) continue;
    const uint8_t* lo = c - k;
    const uint8_t* hi = c + k;
    for (int x = 0; x < n; ++x) acc[x] += wk * (lo[x] + hi[x]);
  }
}

// The same down a column: rows[k] is the row at distance k - r from the output row.
PIXMILL_ROW_KERNEL void ConvolveRowsSymmetric(const uint8_t* const* rows, int n,
                                              const int* weights, int r, int32_t* acc) {
  const int32_t w0 = weights[100];
  const uint8_t* c = rows[r];
  for (int x = 0; x < n; ++x) acc[x] = w0 * c[x];
  for (int k = 1; k <= r; ++k) {
    const int32_t wk = weights[100 + k];
    if (wk == 0) continue;
    const uint8_t* lo = rows[r - k];
    const uint8_t* hi = rows[r + k];
    for (int x = 0; x < n; ++x) acc[x] += wk * (lo[x] + hi[x]);
  }
}

PIXMILL_ROW_KERNEL void Fixed16Row(const int32_t* acc, int n, uint8_t* out) {
  for (int x = 0; x < n; ++x) out[x] = uint8_t(std::min((acc[x] + 32768) >> 16, 255));
}

// Blurs `src` (rows first, then columns) and moves the result by (dx, dy) into `dst`:
// output position (x, y) holds the blurred value of (x - dx, y - dy), or 0 where that lies
// outside. Without a kernel the values are only moved.
// Each thread keeps the row-blurred rows its output rows need in a ring of 2r + 1 rows, so
// the horizontal result never exists as a whole picture; a row is blurred once per thread.
void BlurAndMove(const ImageBuffer& src, ImageBuffer& dst, const GaussKernel* g, int64_t dx,
                 int64_t dy) {
  const int w = src.Width(), h = src.Height();
  const int r = g ? g->reach : 0;
  const int ringSize = 2 * r + 1;
  // Columns of the output that receive a value, and the source column they start at.
  const int64_t tx0 = std::clamp<int64_t>(dx, 0, w), tx1 = std::clamp<int64_t>(w + dx, 0, w);
  const int n = int(tx1 - tx0);
  const int64_t sx0 = tx0 - dx;  // used only when n > 0, then within 0..w
  imaging_detail::ParallelRows(h, int64_t(w) * 2 * (r + 1), [&](int y0, int y1) {
    std::vector<uint8_t> padded(g ? size_t(w) + 2 * size_t(r) : 0);
    std::vector<int32_t> acc(g ? size_t(std::max(n, 0)) : 0);
    std::vector<uint8_t> ring(g ? size_t(ringSize) * size_t(std::max(n, 0)) : 0);
    std::vector<int> ringRow(size_t(ringSize), -1);  // source row held by each slot
    std::vector<const uint8_t*> rows(static_cast<size_t>(ringSize));
    // The row-blurred values of source row j, columns sx0 .. sx0 + n - 1.
    auto blurredRow = [&](int j) -> const uint8_t* {
      const size_t slot = size_t(j % ringSize);
      uint8_t* out = ring.data() + slot * size_t(n);
      if (ringRow[slot] != j) {
        const uint8_t* s = src.Row(j);
        uint8_t* p = padded.data();
        // Positions beyond the row take the edge value.
        std::memset(p, s[0], size_t(r));
        std::memcpy(p + r, s, size_t(w));
        std::memset(p + r + w, s[w - 1], size_t(r));
        ConvolveSymmetric(p + r + sx0, n, g->weights, r, acc.data());
        Fixed16Row(acc.data(), n, out);
        ringRow[slot] = j;
      }
      return out;
    };
    for (int y = y0; y < y1; ++y) {
      uint8_t* d = dst.Row(y);
      const int64_t sy = y - dy;
      if (sy < 0 || sy >= h || n <= 0) {
        std::memset(d, 0, size_t(w));
        continue;
      }
      std::memset(d, 0, size_t(tx0));
      std::memset(d + tx1, 0, size_t(w - tx1));
      if (!g) {
        std::memcpy(d + tx0, src.Row(int(sy)) + sx0, size_t(n));
        continue;
      }
      // Rows beyond the top or bottom take the edge row; consecutive rows never share a
      // slot of the ring.
      const int yc = int(sy);
      for (int k = -r; k <= r; ++k)
        rows[size_t(k + r)] = blurredRow(std::clamp(yc + k, 0, h - 1));
      ConvolveRowsSymmetric(rows.data(), n, g->weights, r, acc.data());
      Fixed16Row(acc.data(), n, d + tx0);
    }
  });
}

}  // namespace

namespace ImageOps {

void RoundImage(ImageBuffer& image, int roundWidth, int roundHeight) {
  // Negative extents (only from a hand-edited settings file) are treated like 0.
  if (image.IsEmpty() || roundWidth <= 0 || roundHeight <= 0) return;
  const int w = image.Width(), h = image.Height();
  // The curve is walked in roundWidth + roundHeight steps. The editor's fields stop at
  // 9999; a larger stored value (hand-edited settings, command line) is cut to 9999 or twice
  // the longer side, whichever is more, so that a value like 2147483647 cannot keep the
  // walk busy for minutes. Corners that large clear the image either way.
  const int maxExtent = int(std::max<int64_t>(9999, 2 * int64_t(std::max(w, h))));
  roundWidth = std::min(roundWidth, maxExtent);
  roundHeight = std::min(roundHeight, maxExtent);
  const double a = roundWidth, b = roundHeight;
  // One curve point per step; t advances by repeated addition of 1 / steps.
  const int64_t steps = int64_t(roundWidth) + roundHeight;

  // The corner curves clear rectangles anchored at the image's corners. Their union is a
  // staircase: topReach[y] is the last cleared column of row y in the top-left corner,
  // bottomStart[y] the first cleared column of row y in the bottom-right corner. The two
  // other corners are their mirror images.
  std::vector<int> topReach(size_t(h), -1);
  std::vector<int> bottomStart(size_t(h), w);
  const double topX[4] = {0, 0, a, a}, topY[4] = {b, 0, 0, 0};
  const double botX[4] = {double(w), double(w), w - a, w - a};
  const double botY[4] = {h - b, double(h), double(h), double(h)};
  const double dt = 1.0 / double(steps);
  double t = 0;
  for (int64_t i = 0; i < steps; ++i) {
    t += dt;
    const CurvePoint top = Bezier(t, topX, topY);
    if (top.x >= 0 && top.y >= 0) {
      const int x = int(std::min<int64_t>(top.x, w - 1));
      const int y = int(std::min<int64_t>(top.y, h - 1));
      topReach[size_t(y)] = std::max(topReach[size_t(y)], x);
    }
    const CurvePoint bot = Bezier(t, botX, botY);
    const int x = int(std::clamp<int64_t>(bot.x, 1, w));
    const int y = int(std::clamp<int64_t>(bot.y, 1, h));
    bottomStart[size_t(y - 1)] = std::min(bottomStart[size_t(y - 1)], x - 1);
  }
  // A top rectangle covers every row above its point, a bottom one every row below.
  for (int y = h - 2; y >= 0; --y)
    topReach[size_t(y)] = std::max(topReach[size_t(y)], topReach[size_t(y + 1)]);
  for (int y = 1; y < h; ++y)
    bottomStart[size_t(y)] = std::min(bottomStart[size_t(y)], bottomStart[size_t(y - 1)]);

  ImageBuffer& alpha = image.Alpha();
  if (alpha.IsEmpty()) {
    // No memory for the alpha channel: the picture is dropped rather than passed on with
    // square corners, so the failure shows up when it is saved.
    image.Clear();
    return;
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* row = alpha.Row(y);
    const int reach = topReach[size_t(y)];
    if (reach >= 0) {
      std::memset(row, 0, size_t(reach) + 1);
      std::memset(row + (w - 1 - reach), 0, size_t(reach) + 1);
    }
    const int start = bottomStart[size_t(y)];
    if (start < w) {
      std::memset(row + start, 0, size_t(w - start));
      std::memset(row, 0, size_t(w - start));
    }
  }
  image.SyncAlphaFull();
}

void AddSoftShadow(ImageBuffer& image, double radius, int offsetX, int offsetY, bool growCanvas,
                   Color color, int intensity) {
  if (image.IsEmpty()) return;
  image.EnsureFormat({PixelFormat::Rgb24, PixelFormat::Bw1});
  if (std::isnan(radius)) radius = 0;
  // Without memory for the conversion, the alpha channel or the grown canvas the picture
  // is dropped rather than passed on without its shadow, so the failure shows up when it
  // is saved.
  if ((image.Format() != PixelFormat::Rgb24 && image.Format() != PixelFormat::Bw1) ||
      image.Alpha().IsEmpty()) {
    image.Clear();
    return;
  }
  image.Alpha().SetAlphaFull(false);

  const int64_t ox = offsetX, oy = offsetY;
  if (growCanvas) {
    // Room for the offset on both sides plus the blur's spread; the picture stays centred.
    constexpr double kIntMax = std::numeric_limits<int>::max();
    const double spread = std::clamp(radius * 5, -kIntMax, kIntMax);
    const int64_t d =
        std::max<int64_t>(2 * std::max(std::abs(ox), std::abs(oy)) + int64_t(spread), 1);
    const int64_t nw = image.Width() + d, nh = image.Height() + d;
    if (nw <= std::numeric_limits<int>::max() && nh <= std::numeric_limits<int>::max()) {
      image.ResizeCanvas(int(nw), int(nh), 1, 1, 0, 0);
      if (image.Width() != nw || image.Height() != nh) {
        image.Clear();
        return;
      }
    }
  }
  ImageBuffer& alpha = image.Alpha();
  alpha.SetAlphaFull(false);
  const int w = image.Width(), h = image.Height();

  // The picture's own alpha (A0) stays in the image until the compositing below; the
  // blurred and moved copy goes into `shadow`.
  ImageBuffer shadow;
  if (!shadow.Allocate(w, h, PixelFormat::Gray8)) {
    image.Clear();
    return;
  }
  if (radius > 0) {
    const GaussKernel kernel(radius);
    BlurAndMove(alpha, shadow, &kernel, ox, oy);
  } else {
    BlurAndMove(alpha, shadow, nullptr, ox, oy);
  }

  intensity = std::clamp(intensity, 0, 100);
  const double g = 3 - intensity / 100.0 * 2;
  // alpha under a transparent place: s, weakened by g when the intensity is below 100.
  uint8_t weakened[256];
  for (int s = 0; s < 256; ++s) weakened[s] = g != 1 ? uint8_t(int(s / g)) : uint8_t(s);

  const bool bw = image.Format() == PixelFormat::Bw1;
  const int cb = ColorBlue(color), cg = ColorGreen(color), cr = ColorRed(color);
  imaging_detail::ParallelRows(h, int64_t(w) * 5, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      uint8_t* al = alpha.Row(y);
      const uint8_t* sh = shadow.Row(y);
      uint8_t* px = image.Row(y);
      for (int x = 0; x < w; ++x) {
        const int a0 = al[x], s = sh[x];
        if (a0 == 0 && s != 0) {
          // Shadow under a transparent place.
          if (bw) {
            px[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          } else {
            uint8_t* p = px + 3 * x;
            p[0] = uint8_t(cb);
            p[1] = uint8_t(cg);
            p[2] = uint8_t(cr);
          }
          al[x] = weakened[s];
        } else if (a0 > 0 && a0 < 255 && !bw) {
          // A partly transparent picture pixel over the shadow: the shadow is mixed into the
          // colour first, then the picture over that mixture.
          const double l = s / 255.0, A = a0 / 255.0;
          uint8_t* p = px + 3 * x;
          const int c[3] = {cb, cg, cr};
          for (int ch = 0; ch < 3; ++ch) {
            const int m = int(c[ch] * l + (1 - l) * p[ch]);
            p[ch] = uint8_t(int(A * p[ch] + (1 - A) * m));
          }
          al[x] = uint8_t(int((A + l * (1 - A)) * 255));
        }
        // Otherwise the pixel keeps its colour and its alpha a0.
      }
    }
  });
}

}  // namespace ImageOps
