// The resampling schemes without kernels: nearest pixel, the 17-bit fixed-point linear
// scheme, the box mean for bilevel reductions and the two projections to bilevel.
#include <cstring>

#include "imaging/ResampleInternal.h"

namespace resample {

namespace {

// Fractions are stored as integers 0..131071, the fraction scaled by 2^17 and truncated; for
// example 0.5 becomes 65536.
constexpr double kFracScale = 131072.0;  // 17 bits of fraction
// Means over at most this many pixels fit 31 bits and use the exact reciprocal divider.
constexpr int kSmallCount = 1 << 23;

// Maps any index into 0..n-1, so window ends that fall before the first or past the last pixel use
// the edge pixel.
inline int ClampIndex(int v, int n) { return v < 0 ? 0 : (v > n - 1 ? n - 1 : v); }

// One axis of the fixed-point linear scheme.
struct LinearAxis {
  // Set once per axis by BuildLinearAxis: true when enlarging or when forced, false for a mean
  // over source windows.
  bool interpolate = false;
  // Per target pixel: p0 is the first source index, p1 the second interpolation tap or the last
  // pixel of the mean window, frac the 17-bit weight of p1, and count the window length p1 - p0 +
  // 1.
  std::vector<int32_t> p0, p1, frac, count;  // interpolation: p0, p1, frac; mean: p0, count
  std::vector<Divider> divider;
};

// n source, m target pixels; `extra` is added before truncating the end of a mean window.
void BuildLinearAxis(int n, int m, bool interpolateAlways, double extra, LinearAxis& a) {
  // f is target over source; source position of target i is i / f. Example n=100, m=40: f=0.4, i=3
  // gives q=7.5, x0=7, frac=65536.
  const double f = double(m) / double(n);
  a.interpolate = interpolateAlways || f > 1.0;
  a.p0.resize(size_t(m));
  a.p1.resize(size_t(m));
  a.frac.resize(size_t(m));
  a.count.resize(size_t(m));
  a.divider.resize(size_t(m));
  for (int i = 0; i < m; ++i) {
    const double q = double(i) / f;
    const int x0 = int(q);
    // frac is taken before clamping, so at the right edge both taps clamp to n-1 and the result is
    // that pixel.
    a.frac[size_t(i)] = int32_t((q - double(x0)) * kFracScale);
    const int c0 = ClampIndex(x0, n);
    a.p0[size_t(i)] = c0;
    if (a.interpolate) {
      a.p1[size_t(i)] = ClampIndex(c0 + 1, n);
    } else {
      // The window ends where the next target begins. Continuing the example, i=3 gives
      // x1=int(4/0.4)=10, so pixels 7..10 and count 4; the last target uses its own start, a
      // window of one pixel. The horizontal axis passes 1e-10 here and the vertical 0, so a
      // quotient just below an integer truncates differently on the two axes.
      const int x1 = int(double(std::min(i + 1, m - 1)) / f + extra);
      // The max keeps the window at least one pixel, so count is never 0 and the divider never
      // divides by zero.
      const int c1 = std::max(c0, ClampIndex(x1, n));
      a.p1[size_t(i)] = c1;
      a.count[size_t(i)] = c1 - c0 + 1;
      a.divider[size_t(i)] = Divider::For(uint32_t(c1 - c0 + 1));
    }
  }
}

// Example: v0=10, v1=9, frac=1 gives (-1 * 1) >> 17 = -1, so the result is 9. The product stays
// within int because |255 * 131071| < 2^31.
inline uint8_t Lerp17(int v0, int v1, int frac) {
  // The product is shifted right arithmetically: the fraction rounds toward minus infinity.
  return uint8_t(v0 + (((v1 - v0) * frac) >> 17));
}

// The horizontal pass: each source row y becomes row y of dst, with C interleaved channels handled
// per pixel.
template <int C>
void LinearRows(const ImageBuffer& src, ImageBuffer& dst, const LinearAxis& ax, int y0, int y1) {
  const int m = dst.Width();
  for (int y = y0; y < y1; ++y) {
    const uint8_t* s = src.Row(y);
    uint8_t* o = dst.Row(y);
    if (ax.interpolate) {
      for (int i = 0; i < m; ++i, o += C) {
        const uint8_t* a = s + ax.p0[size_t(i)] * C;
        const uint8_t* b = s + ax.p1[size_t(i)] * C;
        const int fr = ax.frac[size_t(i)];
        for (int c = 0; c < C; ++c) o[c] = Lerp17(a[c], b[c], fr);
      }
    } else {
      for (int i = 0; i < m; ++i, o += C) {
        const uint8_t* p = s + ax.p0[size_t(i)] * C;
        const int cnt = ax.count[size_t(i)];
        // 8388608 pixels of 255 sum to 2139095040, which fits uint32; larger windows sum in 64
        // bits and divide directly.
        if (cnt <= kSmallCount) {
          uint32_t sum[C] = {};
          for (int k = 0; k < cnt; ++k, p += C)
            for (int c = 0; c < C; ++c) sum[c] += p[c];
          for (int c = 0; c < C; ++c) o[c] = uint8_t(ax.divider[size_t(i)].Div(sum[c]));
        } else {
          uint64_t sum[C] = {};
          for (int k = 0; k < cnt; ++k, p += C)
            for (int c = 0; c < C; ++c) sum[c] += p[c];
          for (int c = 0; c < C; ++c) o[c] = uint8_t(sum[c] / uint64_t(cnt));
        }
      }
    }
  }
}

// Sums cnt rows from r0 column by column into the caller's buffer acc of n entries, zeroed here,
// and writes the truncated means to o.
template <typename Acc>
void MeanOfRows(const ImageBuffer& src, int r0, int cnt, uint8_t* o, int n, Acc* acc,
                const Divider& dv) {
  std::memset(acc, 0, sizeof(Acc) * size_t(n));
  for (int r = r0; r < r0 + cnt; ++r) {
    const uint8_t* s = src.Row(r);
    for (int x = 0; x < n; ++x) acc[x] += s[x];
  }
  // The accumulator width picks the divider for 32-bit sums and plain division for 64-bit ones.
  if constexpr (sizeof(Acc) == 4) {
    for (int x = 0; x < n; ++x) o[x] = uint8_t(dv.Div(acc[x]));
  } else {
    for (int x = 0; x < n; ++x) o[x] = uint8_t(acc[x] / Acc(cnt));
  }
}

// The vertical pass treats each row as w * C independent bytes, since every channel is averaged or
// interpolated the same way.
void LinearColumns(const ImageBuffer& src, ImageBuffer& dst, const LinearAxis& ay, int y0,
                   int y1) {
  const int n = dst.Width() * Channels(dst);
  std::vector<uint32_t> acc;
  std::vector<uint64_t> wideAcc;
  for (int y = y0; y < y1; ++y) {
    uint8_t* o = dst.Row(y);
    const uint8_t* a = src.Row(ay.p0[size_t(y)]);
    if (ay.interpolate) {
      const uint8_t* b = src.Row(ay.p1[size_t(y)]);
      const int fr = ay.frac[size_t(y)];
      for (int x = 0; x < n; ++x) o[x] = Lerp17(a[x], b[x], fr);
    } else {
      const int cnt = ay.count[size_t(y)];
      // A one-row window is a copy, skipping the accumulators.
      if (cnt == 1) {
        std::memcpy(o, a, size_t(n));
      } else if (cnt <= kSmallCount) {
        // The buffers keep their size across rows of this band, so they are allocated at most once
        // per call.
        acc.resize(size_t(n));
        MeanOfRows(src, ay.p0[size_t(y)], cnt, o, n, acc.data(), ay.divider[size_t(y)]);
      } else {
        wideAcc.resize(size_t(n));
        MeanOfRows(src, ay.p0[size_t(y)], cnt, o, n, wideAcc.data(), ay.divider[size_t(y)]);
      }
    }
  }
}

}  // namespace

// Resizes in two separable passes: columns first into inter (w by H), then rows into dst. Returns
// false if either buffer cannot be allocated. Any channel count other than 3 takes the
// single-channel path.
bool FastLinear(const ImageBuffer& src, ImageBuffer& dst, int w, int h, bool interpolateAlways) {
  const int C = Channels(src);
  const int W = src.Width(), H = src.Height();
  LinearAxis ax, ay;
  BuildLinearAxis(W, w, interpolateAlways, 1e-10, ax);
  BuildLinearAxis(H, h, interpolateAlways, 0.0, ay);

  ImageBuffer inter;
  if (!inter.Allocate(w, H, src.Format())) return false;
  // Work is estimated per output byte as 2 taps when interpolating, else the mean window W / w
  // plus one. Example H=500, w=100, W=1000, C=3: 500*100*3*11 = 1650000.
  const int64_t hwork =
      int64_t(H) * w * C * (ax.interpolate ? 2 : std::max(1, W / std::max(1, w)) + 1);
  RunBands(H, ThreadsFor(H, hwork), [&](int b, int e) {
    if (C == 3)
      LinearRows<3>(src, inter, ax, b, e);
    else
      LinearRows<1>(src, inter, ax, b, e);
  });

  if (!dst.Allocate(w, h, src.Format())) return false;
  const int64_t vwork =
      int64_t(h) * w * C * (ay.interpolate ? 2 : std::max(1, H / std::max(1, h)) + 1);
  // The vertical pass reads rows of inter written by any band of the first pass.
  RunBands(h, ThreadsFor(h, vwork), [&](int b, int e) { LinearColumns(inter, dst, ay, b, e); });
  return true;
}

// Box mean: the window of target x is centred at x * rx with width about rx. Example W=10, w=4:
// rx=2.5, x=0 covers columns 0..1 (the truncated -1.25 clamps to 0) and x=1 covers 1..3.
bool BoxMean(const ImageBuffer& src, ImageBuffer& dst, int w, int h) {
  const int C = Channels(src);
  const int W = src.Width(), H = src.Height();
  const double rx = double(W) / double(w), ry = double(H) / double(h);
  std::vector<int32_t> xs(static_cast<size_t>(w)), xe(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) {
    const double cx = double(x) * rx;
    xs[size_t(x)] = ClampIndex(int(cx - rx / 2.0), W);
    xe[size_t(x)] = std::max(xs[size_t(x)], ClampIndex(int(rx / 2.0 + cx), W));
  }
  if (!dst.Allocate(w, h, src.Format())) return false;
  // The row window end uses the truncated ratio: for ry=2.5 it reaches cy + 1.0, while the start
  // reaches back cy - 1.25.
  const double halfRows = double(int(ry)) / 2.0;
  RunBands(h, ThreadsFor(h, int64_t(H) * W * C), [&](int b, int e) {
    // Per band, the rows of the window are summed into 64-bit column totals first; each target
    // then adds the totals across its column window.
    std::vector<uint64_t> col(size_t(W) * C);
    for (int y = b; y < e; ++y) {
      const double cy = double(y) * ry;
      const int ys = ClampIndex(int(cy - ry / 2.0), H);
      const int ye = std::max(ys, ClampIndex(int(halfRows + cy), H));
      std::fill(col.begin(), col.end(), 0);
      for (int r = ys; r <= ye; ++r) {
        const uint8_t* s = src.Row(r);
        for (int x = 0; x < W * C; ++x) col[size_t(x)] += s[x];
      }
      uint8_t* o = dst.Row(y);
      for (int x = 0; x < w; ++x) {
        const uint64_t cnt = uint64_t(ye - ys + 1) * uint64_t(xe[size_t(x)] - xs[size_t(x)] + 1);
        for (int c = 0; c < C; ++c) {
          uint64_t sum = 0;
          for (int k = xs[size_t(x)]; k <= xe[size_t(x)]; ++k) sum += col[size_t(k) * C + c];
          o[x * C + c] = uint8_t(sum / cnt);
        }
      }
    }
  });
  return true;
}

// Nearest pixel: source index is trunc(x * rx). Example W=10, w=4 samples columns 0, 2, 5, 7.
bool Nearest(const ImageBuffer& src, ImageBuffer& dst, int w, int h) {
  const int W = src.Width(), H = src.Height();
  const PixelFormat fmt = src.Format();
  const double rx = double(W) / double(w), ry = double(H) / double(h);
  std::vector<int32_t> sx(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) sx[size_t(x)] = ClampIndex(int(double(x) * rx), W);
  if (!dst.Allocate(w, h, fmt)) return false;
  RunBands(h, ThreadsFor(h, int64_t(w) * h), [&](int b, int e) {
    for (int y = b; y < e; ++y) {
      const uint8_t* s = src.Row(ClampIndex(int(double(y) * ry), H));
      uint8_t* o = dst.Row(y);
      // Any format other than these three leaves the output row unwritten.
      switch (fmt) {
        case PixelFormat::Rgb24:
          for (int x = 0; x < w; ++x) {
            const uint8_t* p = s + 3 * sx[size_t(x)];
            o[3 * x] = p[0];
            o[3 * x + 1] = p[1];
            o[3 * x + 2] = p[2];
          }
          break;
        case PixelFormat::Gray8:
          for (int x = 0; x < w; ++x) o[x] = s[sx[size_t(x)]];
          break;
        case PixelFormat::Bw1:
          // The row is cleared because pixels are only ORed in; pixel k is bit 7 - (k & 7) of byte
          // k >> 3.
          std::memset(o, 0, size_t(dst.RowBytes()));
          for (int x = 0; x < w; ++x) {
            const int k = sx[size_t(x)];
            if ((s[k >> 3] >> (7 - (k & 7))) & 1) o[x >> 3] |= uint8_t(0x80 >> (x & 7));
          }
          break;
        default: break;
      }
    }
  });
  return true;
}

// Reduces to bilevel: a target is decided by whether any pixel in its window qualifies. Bw1
// sources are read as bits, any other as three bytes per pixel.
bool Project(const ImageBuffer& src, ImageBuffer& dst, int w, int h, bool darkWins) {
  const int W = src.Width(), H = src.Height();
  const bool bw = src.Format() == PixelFormat::Bw1;
  const double ry = double(H) / double(h);
  // Column window of target i: X(i - 1) .. X(i), X(k) = trunc(k * W / w); column 0 alone for i = 0.
  std::vector<int32_t> c0(static_cast<size_t>(w)), c1(static_cast<size_t>(w));
  for (int i = 0; i < w; ++i) {
    // The 64-bit product keeps k * W from overflowing. Example W=10, w=4: target 2 looks at
    // columns X(1)=2 .. X(2)=5.
    auto X = [&](int k) { return ClampIndex(int(int64_t(k) * W / w), W); };
    c0[size_t(i)] = i == 0 ? 0 : X(i - 1);
    c1[size_t(i)] = i == 0 ? 0 : std::max(c0[size_t(i)], X(i));
  }
  if (!dst.Allocate(w, h, PixelFormat::Bw1)) return false;
  RunBands(h, ThreadsFor(h, int64_t(W) * (H + h)), [&](int b, int e) {
    // hit[x] records whether column x held a qualifying pixel anywhere in the row window.
    std::vector<uint8_t> hit(static_cast<size_t>(W));
    for (int y = b; y < e; ++y) {
      int r0 = 0, r1 = 0;
      if (y > 0) {
        r0 = ClampIndex(int(double(y - 1) * ry), H);
        r1 = std::max(r0, ClampIndex(int(double(y) * ry), H));
      }
      std::fill(hit.begin(), hit.end(), 0);
      for (int r = r0; r <= r1; ++r) {
        const uint8_t* s = src.Row(r);
        if (bw) {
          for (int x = 0; x < W; ++x) {
            const bool white = (s[x >> 3] >> (7 - (x & 7))) & 1;
            hit[size_t(x)] |= uint8_t(darkWins ? !white : white);
          }
        } else if (darkWins) {
          // Dark means all three channels below 128 and light all above 128, so a channel of
          // exactly 128 counts as neither.
          for (int x = 0; x < W; ++x, s += 3)
            hit[size_t(x)] |= uint8_t(s[0] < 128 && s[1] < 128 && s[2] < 128);
        } else {
          for (int x = 0; x < W; ++x, s += 3)
            hit[size_t(x)] |= uint8_t(s[0] > 128 && s[1] > 128 && s[2] > 128);
        }
      }
      uint8_t* o = dst.Row(y);
      // Cleared first because output bits are only ORed in.
      std::memset(o, 0, size_t(dst.RowBytes()));
      for (int i = 0; i < w; ++i) {
        bool any = false;
        // The scan stops at the first column with a hit.
        for (int k = c0[size_t(i)]; k <= c1[size_t(i)] && !any; ++k) any = hit[size_t(k)] != 0;
        // darkWins: white unless a dark pixel was found; otherwise black unless a light one.
        if (any != darkWins) o[i >> 3] |= uint8_t(0x80 >> (i & 7));
      }
    }
  });
  return true;
}

}  // namespace resample
