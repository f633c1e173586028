// Area-weighted resampling (bilinear and Keys bicubic): the source and target grids are
// walked together and every target pixel accumulates the source cells it overlaps, weighted
// by the overlap area. A reduced direction averages; an enlarged one interpolates, sampling
// at the far edge of each cell.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "imaging/ResampleInternal.h"

namespace resample {

namespace {

// A boundary of the target grid within this distance before a source boundary wins.
constexpr double kBoundarySlack = 0.0001;

struct Segment {
  int32_t src;  // source column (row) index
  double len;   // length in source pixels
  double frac;  // sampling fraction at the far edge
};

struct AreaAxis {
  double factor = 1.0;  // source / target
  bool enlarged = false;
  std::vector<int32_t> start;  // segments of target i: start[i] .. start[i + 1] - 1
  std::vector<Segment> segs;
};

// Walks from 0 with a source boundary after every whole source pixel and a target boundary
// after every `factor`; each step ends at the nearer boundary and stores one segment. A
// target boundary may win while lying up to the slack past the next source boundary; that
// source boundary then still ends a step of its own, whose segment (of zero or slightly
// negative length) opens the next target pixel. Its weight is tiny, but it decides exact
// .5 ties, so it is kept rather than merged into the neighbouring segment. A segment of
// exactly zero length adds exactly zero to every sum, so it is left out: where the grids
// share boundaries (integer factors) that saves a segment per shared boundary.
void BuildAreaAxis(int n, int m, AreaAxis& a) {
  a.factor = double(n) / double(m);
  a.enlarged = a.factor < 1.0;
  a.start.assign(size_t(m) + 1, 0);
  a.segs.clear();
  a.segs.reserve(size_t(n) + size_t(m) + 2);
  double pos = 0.0;
  int col = 0;
  for (int t = 1; t <= m;) {
    const double nextSrc = double(col + 1);
    const double nextTgt = double(t) * a.factor;
    if (nextSrc + kBoundarySlack >= nextTgt) {
      a.segs.push_back({std::min(col, n - 1), nextTgt - pos, nextTgt - double(col)});
      pos = nextTgt;
      a.start[size_t(t)] = int32_t(a.segs.size());
      ++t;
    } else {
      if (nextSrc != pos) a.segs.push_back({std::min(col, n - 1), nextSrc - pos, 1.0});
      pos = nextSrc;
      ++col;
    }
  }
}

// Keys' cubic convolution weights (a = -1) of the four samples around fraction t.
void KeysWeights(double t, double k[4]) {
  const double u = std::fabs(t + 1.0), v = std::fabs(t), w = std::fabs(t - 1.0),
               z = std::fabs(t - 2.0);
  k[0] = 5.0 * u * u - u * u * u - 8.0 * u + 4.0;
  k[1] = v * v * v - 2.0 * v * v + 1.0;
  k[2] = w * w * w - 2.0 * w * w + 1.0;
  k[3] = 5.0 * z * z - z * z * z - 8.0 * z + 4.0;
}

// Clamps to 0 .. 255 and rounds to nearest, ties to even (the default rounding mode),
// without a library call: adding and removing 1.5 * 2^52 leaves no fraction bits. Clamping
// first gives the same result as clamping the rounded value, the bounds being integers.
inline uint8_t RoundClamp255(double v) {
  constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
  v = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
  return uint8_t((v + kMagic) - kMagic);
}

inline double Keys(double a, double b, double c, double d, const double k[4]) {
  const double s = a * k[0] + b * k[1] + c * k[2] + d * k[3];
  return s < 0.0 ? 0.0 : (s > 255.0 ? 255.0 : s);
}

// Per-segment data of the horizontal axis: byte offsets of columns col - 1 .. col + 2
// (clamped) and the sampling weights.
struct ColSeg {
  int32_t om1, o0, o1, o2;  // byte offsets
  int32_t c0, c1;           // column indexes (alpha lookups)
  double len, fx, gx;       // gx = 1 - fx
  double k[4];
};

struct RowSeg {
  int32_t rm1, r0, r1, r2;
  double len, fy, gy;
  double k[4];
};

inline int ClampIndex(int v, int n) { return v < 0 ? 0 : (v > n - 1 ? n - 1 : v); }

// One run of target rows: the source rows (by source row index), the target rows (by
// target row index) and, for the alpha-aware rule, the alpha rows.
struct AreaJob {
  const uint8_t* const* src;
  uint8_t* const* dst;
  int w;
  const AreaAxis* ax;
  const AreaAxis* ay;
  const std::vector<ColSeg>* cols;
  const std::vector<RowSeg>* rows;
  const uint8_t* const* alpha;
  double scale;
};

// Both directions enlarged: the horizontal part of a sample depends only on the source row
// and the column segment, so it is computed once per source row and kept while target rows
// still need it. Bicubic keeps the rounded row values, bilinear the unrounded ones.
template <int C, bool Cubic>
void AreaRowsBothEnlarged(const AreaJob& job, int j0, int j1) {
  using Cell = std::conditional_t<Cubic, uint8_t, double>;
  const uint8_t* const* src = job.src;
  const int w = job.w;
  const int32_t* xs = job.ax->start.data();
  const int32_t* ys = job.ay->start.data();
  const ColSeg* cs = job.cols->data();
  const RowSeg* rs = job.rows->data();
  const size_t nseg = job.cols->size();
  constexpr int kSlots = 8;  // rows row - 1 .. row + 2 never share a slot
  std::vector<Cell> cache(nseg * C * kSlots);
  int tag[kSlots];
  std::fill(tag, tag + kSlots, -1);
  auto rowValues = [&](int row) -> const Cell* {
    const int slot = row & (kSlots - 1);
    Cell* out = cache.data() + size_t(slot) * nseg * C;
    if (tag[slot] == row) return out;
    tag[slot] = row;
    const uint8_t* p = src[row];
    for (size_t s = 0; s < nseg; ++s) {
      const ColSeg& S = cs[s];
      for (int c = 0; c < C; ++c) {
        if constexpr (Cubic)
          out[s * C + c] =
              RoundClamp255(Keys(p[S.om1 + c], p[S.o0 + c], p[S.o1 + c], p[S.o2 + c], S.k));
        else
          out[s * C + c] = S.gx * double(p[S.o0 + c]) + S.fx * double(p[S.o1 + c]);
      }
    }
    return out;
  };
  // Per row segment: first the weighted value of every column segment, in one contiguous
  // loop, then the values added into their target pixels in segment order.
  const size_t nval = nseg * C;
  std::vector<double> segLen(nval), vals(nval);
  for (size_t q = 0; q < nval; ++q) segLen[q] = cs[q / C].len;
  std::vector<double> accStore(size_t(w) * C);
  double* acc = accStore.data();
  for (int j = j0; j < j1; ++j) {
    std::fill(accStore.begin(), accStore.end(), 0.0);
    for (int r = ys[j]; r < ys[j + 1]; ++r) {
      const RowSeg& R = rs[r];
      const Cell* h0 = rowValues(R.r0);
      const Cell* h1 = rowValues(R.r1);
      const Cell* hm = Cubic ? rowValues(R.rm1) : h0;
      const Cell* h2 = Cubic ? rowValues(R.r2) : h1;
      const double rl = R.len, gy = R.gy, fy = R.fy;
      const double k[4] = {R.k[0], R.k[1], R.k[2], R.k[3]};
      const double* len = segLen.data();
      double* val = vals.data();
      for (size_t q = 0; q < nval; ++q) {
        double v;
        if constexpr (Cubic)
          v = Keys(hm[q], h0[q], h1[q], h2[q], k);
        else
          v = gy * h0[q] + fy * h1[q];
        val[q] = (len[q] * rl) * v;
      }
      double* a = acc;
      for (int i = 0; i < w; ++i, a += C)
        for (int s = xs[i]; s < xs[i + 1]; ++s)
          for (int c = 0; c < C; ++c) a[c] += val[size_t(s) * C + c];
    }
    uint8_t* o = job.dst[j];
    for (int x = 0; x < w * C; ++x) o[x] = RoundClamp255(acc[x] * job.scale);
  }
}

template <int C, bool EX, bool EY, bool Cubic, bool Aware>
void AreaRows(const AreaJob& job, int j0, int j1) {
  const uint8_t* const* src = job.src;
  const int w = job.w;
  const int32_t* xs = job.ax->start.data();
  const int32_t* ys = job.ay->start.data();
  const ColSeg* cs = job.cols->data();
  const RowSeg* rs = job.rows->data();
  std::vector<double> accStore(size_t(w) * C);
  double* acc = accStore.data();
  for (int j = j0; j < j1; ++j) {
    std::fill(accStore.begin(), accStore.end(), 0.0);
    for (int r = ys[j]; r < ys[j + 1]; ++r) {
      const RowSeg& R = rs[r];
      const uint8_t* pm = src[R.rm1];
      const uint8_t* p0 = src[R.r0];
      const uint8_t* p1 = src[R.r1];
      const uint8_t* p2 = src[R.r2];
      const uint8_t* a0 = nullptr;
      const uint8_t* a1 = nullptr;
      if constexpr (Aware) {
        a0 = job.alpha[R.r0];
        a1 = job.alpha[R.r1];
      }
      double* a = acc;
      for (int i = 0; i < w; ++i, a += C) {
        for (int s = xs[i]; s < xs[i + 1]; ++s) {
          const ColSeg& S = cs[s];
          const double area = S.len * R.len;
          if constexpr (!EX && !EY) {
            const uint8_t* p = p0 + S.o0;
            for (int c = 0; c < C; ++c) a[c] += area * double(p[c]);
          } else if constexpr (EX && !EY) {
            for (int c = 0; c < C; ++c) {
              double v;
              if constexpr (Cubic)
                v = Keys(p0[S.om1 + c], p0[S.o0 + c], p0[S.o1 + c], p0[S.o2 + c], S.k);
              else
                v = S.gx * double(p0[S.o0 + c]) + S.fx * double(p0[S.o1 + c]);
              a[c] += area * v;
            }
          } else if constexpr (!EX && EY) {
            for (int c = 0; c < C; ++c) {
              double v;
              if constexpr (Cubic)
                v = Keys(pm[S.o0 + c], p0[S.o0 + c], p1[S.o0 + c], p2[S.o0 + c], R.k);
              else
                v = R.gy * double(p0[S.o0 + c]) + R.fy * double(p1[S.o0 + c]);
              a[c] += area * v;
            }
          } else if constexpr (Cubic) {
            for (int c = 0; c < C; ++c) {
              const uint8_t* rowsK[4] = {pm, p0, p1, p2};
              double t[4];
              for (int q = 0; q < 4; ++q) {
                const uint8_t* p = rowsK[q];
                t[q] = RoundClamp255(
                    Keys(p[S.om1 + c], p[S.o0 + c], p[S.o1 + c], p[S.o2 + c], S.k));
              }
              a[c] += area * Keys(t[0], t[1], t[2], t[3], R.k);
            }
          } else {
            const uint8_t* q00 = p0 + S.o0;
            const uint8_t* q10 = p0 + S.o1;
            const uint8_t* q01 = p1 + S.o0;
            const uint8_t* q11 = p1 + S.o1;
            if constexpr (Aware) {
              // Neighbours of differing transparency: interpolate the colour of the last
              // of them that is more opaque than the most transparent one, so that the
              // colour of transparent pixels does not bleed in.
              const uint8_t al[4] = {a0[S.c0], a0[S.c1], a1[S.c0], a1[S.c1]};
              if (!(al[0] == al[1] && al[1] == al[2] && al[2] == al[3])) {
                const uint8_t mn = std::min(std::min(al[0], al[1]), std::min(al[2], al[3]));
                const uint8_t* pick[4] = {q00, q10, q01, q11};
                const uint8_t* chosen = q00;
                for (int k = 0; k < 4; ++k)
                  if (al[k] > mn) chosen = pick[k];
                q00 = q10 = q01 = q11 = chosen;
              }
            }
            for (int c = 0; c < C; ++c) {
              const double v = R.gy * (S.gx * double(q00[c]) + S.fx * double(q10[c])) +
                               R.fy * (S.gx * double(q01[c]) + S.fx * double(q11[c]));
              a[c] += area * v;
            }
          }
        }
      }
    }
    uint8_t* o = job.dst[j];
    for (int x = 0; x < w * C; ++x) o[x] = RoundClamp255(acc[x] * job.scale);
  }
}

using AreaFn = void (*)(const AreaJob&, int, int);

template <int C, bool Cubic, bool Aware>
AreaFn PickByState(bool ex, bool ey, bool direct) {
  if (ex && ey) {
    if (Aware || direct)
      return &AreaRows<C, true, true, Cubic, Aware>;
    else
      return &AreaRowsBothEnlarged<C, Cubic>;
  }
  if (ex) return &AreaRows<C, true, false, Cubic, false>;
  if (ey) return &AreaRows<C, false, true, Cubic, false>;
  return &AreaRows<C, false, false, Cubic, false>;
}

}  // namespace

struct AreaPlan::Parts {
  AreaAxis ax, ay;
  std::vector<ColSeg> cols;
  std::vector<RowSeg> rows;
  AreaFn fn = nullptr;
  bool bicubic = false;
  double scale = 1.0;
};

AreaPlan::AreaPlan() : parts_(std::make_unique<Parts>()) {}
AreaPlan::~AreaPlan() = default;

bool AreaPlan::Build(int W, int H, int w, int h, int C, bool bicubic, bool aware,
                     bool direct) {
  Parts& p = *parts_;
  C_ = C;
  w_ = w;
  h_ = h;
  p.bicubic = bicubic;
  BuildAreaAxis(W, w, p.ax);
  BuildAreaAxis(H, h, p.ay);

  p.cols.resize(p.ax.segs.size());
  for (size_t s = 0; s < p.cols.size(); ++s) {
    const Segment& g = p.ax.segs[s];
    ColSeg& c = p.cols[s];
    c.c0 = g.src;
    c.c1 = ClampIndex(g.src + 1, W);
    c.om1 = ClampIndex(g.src - 1, W) * C;
    c.o0 = c.c0 * C;
    c.o1 = c.c1 * C;
    c.o2 = ClampIndex(g.src + 2, W) * C;
    c.len = g.len;
    c.fx = g.frac;
    c.gx = 1.0 - g.frac;
    KeysWeights(g.frac, c.k);
  }
  p.rows.resize(p.ay.segs.size());
  for (size_t s = 0; s < p.rows.size(); ++s) {
    const Segment& g = p.ay.segs[s];
    RowSeg& r = p.rows[s];
    r.rm1 = ClampIndex(g.src - 1, H);
    r.r0 = g.src;
    r.r1 = ClampIndex(g.src + 1, H);
    r.r2 = ClampIndex(g.src + 2, H);
    r.len = g.len;
    r.fy = g.frac;
    r.gy = 1.0 - g.frac;
    KeysWeights(g.frac, r.k);
  }
  aware_ = aware && !bicubic && C == 3 && p.ax.enlarged && p.ay.enlarged;
  if (C == 3) {
    if (bicubic)
      p.fn = PickByState<3, true, false>(p.ax.enlarged, p.ay.enlarged, direct);
    else if (aware_)
      p.fn = PickByState<3, false, true>(p.ax.enlarged, p.ay.enlarged, direct);
    else
      p.fn = PickByState<3, false, false>(p.ax.enlarged, p.ay.enlarged, direct);
  } else {
    p.fn = bicubic ? PickByState<1, true, false>(p.ax.enlarged, p.ay.enlarged, direct)
                   : PickByState<1, false, false>(p.ax.enlarged, p.ay.enlarged, direct);
  }
  p.scale = 1.0 / (p.ax.factor * p.ay.factor);
  return true;
}

void AreaPlan::SourceRowsOf(int j, int& lo, int& hi) const {
  const Parts& p = *parts_;
  lo = INT32_MAX;
  hi = -1;
  for (int32_t r = p.ay.start[size_t(j)]; r < p.ay.start[size_t(j) + 1]; ++r) {
    const RowSeg& R = p.rows[size_t(r)];
    const bool cubic = p.bicubic;
    lo = std::min({lo, R.r0, R.r1, cubic ? R.rm1 : R.r0});
    hi = std::max({hi, R.r0, R.r1, cubic ? R.r2 : R.r1});
  }
}

void AreaPlan::Run(const uint8_t* const* srcRows, uint8_t* const* dstRows,
                   const uint8_t* const* alphaRows, int j0, int j1) const {
  const Parts& p = *parts_;
  const AreaJob job{srcRows, dstRows, w_, &p.ax, &p.ay, &p.cols, &p.rows,
                    aware_ ? alphaRows : nullptr, p.scale};
  int64_t segs = 0;
  for (int j = j0; j < j1; ++j) segs += p.ay.start[size_t(j) + 1] - p.ay.start[size_t(j)];
  const int64_t work = segs * int64_t(p.ax.segs.size()) * C_ *
                       (p.bicubic && p.ax.enlarged && p.ay.enlarged ? 20 : 2);
  RunBands(j1 - j0, ThreadsFor(j1 - j0, work),
           [&](int b, int e) { p.fn(job, j0 + b, j0 + e); });
}

namespace {

bool AreaResampleImpl(const ImageBuffer& src, ImageBuffer& dst, int w, int h, bool bicubic,
                      const ImageBuffer* alpha, bool direct) {
  const int W = src.Width(), H = src.Height();
  const bool withAlpha = alpha && alpha->Width() == W && alpha->Height() == H;
  AreaPlan plan;
  if (!plan.Build(W, H, w, h, Channels(src), bicubic, withAlpha, direct)) return false;
  if (!dst.Allocate(w, h, src.Format())) return false;
  const std::vector<const uint8_t*> srcRows = RowTable(src);
  const std::vector<uint8_t*> dstRows = RowTable(dst);
  const std::vector<const uint8_t*> alphaRows =
      withAlpha ? RowTable(*alpha) : std::vector<const uint8_t*>();
  plan.Run(srcRows.data(), dstRows.data(), withAlpha ? alphaRows.data() : nullptr, 0, h);
  return true;
}

}  // namespace

bool AreaResample(const ImageBuffer& src, ImageBuffer& dst, int w, int h, bool bicubic,
                  const ImageBuffer* alpha) {
  return AreaResampleImpl(src, dst, w, h, bicubic, alpha, false);
}

bool AreaResampleReference(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                           bool bicubic) {
  return AreaResampleImpl(src, dst, w, h, bicubic, nullptr, true);
}

}  // namespace resample
