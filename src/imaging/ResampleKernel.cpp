// Separable two-pass convolution with the kernel filters: integer weights (x 256) per axis,
// a horizontal pass into an intermediate image and a vertical pass into the result.
//
// Floating-point contraction must stay off for these files (the ISO C++ mode the build uses
// keeps it off): the weights come from double kernel values rounded to integers, and a fused
// multiply-add could move a value across a rounding tie.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PIXMILL_RESAMPLE_X86 1
#endif

#include "imaging/ResampleInternal.h"

namespace resample {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Triangle(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? 1.0 - a : 0.0;
}

double Hermite(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? (2.0 * a - 3.0) * (a * a) + 1.0 : 0.0;
}

double Bell(double x) {
  const double a = std::fabs(x);
  if (a < 0.5) return 0.75 - a * a;
  if (a < 1.5) {
    const double t = a - 1.5;
    return 0.5 * (t * t);
  }
  return 0.0;
}

double BSpline(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return 0.5 * (a * a * a) - a * a + 2.0 / 3.0;
  if (a < 2.0) {
    const double t = 2.0 - a;
    return t * t * t / 6.0;
  }
  return 0.0;
}

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = kPi * x;
  return std::sin(px) / px;
}

double Lanczos3(double x) {
  if (std::fabs(x) < 3.0) return Sinc(x) * Sinc(x / 3.0);
  return 0.0;
}

double Mitchell(double x) {
  const double a = std::fabs(x);
  const double a2 = a * a, a3 = a2 * a;
  if (a < 1.0) return (7.0 * a3 - 12.0 * a2 + 16.0 / 3.0) / 6.0;
  if (a < 2.0) return (-(7.0 / 3.0) * a3 + 12.0 * a2 - 20.0 * a + 32.0 / 3.0) / 6.0;
  return 0.0;
}

double NearestBox(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

double Linear(double x) {
  if (x >= -1.0 && x < 0.0) return 1.0 + x;
  if (x >= 0.0 && x < 1.0) return 1.0 - x;
  return 0.0;
}

struct Kernel {
  double (*f)(double);
  double support;
};

bool KernelOf(ResampleFilter filter, Kernel& k) {
  switch (filter) {
    case ResampleFilter::rfTriangle: k = {Triangle, 1.0}; return true;
    case ResampleFilter::rfHermite: k = {Hermite, 1.0}; return true;
    case ResampleFilter::rfBell: k = {Bell, 1.5}; return true;
    case ResampleFilter::rfBSpline: k = {BSpline, 2.0}; return true;
    case ResampleFilter::rfLanczos3: k = {Lanczos3, 3.0}; return true;
    case ResampleFilter::rfMitchell: k = {Mitchell, 2.0}; return true;
    case ResampleFilter::rfNearest: k = {NearestBox, 1.0}; return true;
    case ResampleFilter::rfLinear: k = {Linear, 1.0}; return true;
    default: return false;
  }
}

// Contributor lists above this many entries (8 bytes each) are refused: only absurd
// reductions of absurd sizes reach it.
constexpr int64_t kMaxEntries = int64_t(1) << 27;

int MapIndex(int64_t j, int n) {
  if (j < 0) j = -j;
  else if (j >= n) j = 2 * int64_t(n) - 1 - j;
  if (j < 0) j = 0;
  if (j > n - 1) j = n - 1;
  return int(j);
}

uint8_t Clamp255(int64_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Truncating division then clamping to 0 .. 255, for |a| < 2^31. A quotient that truncates
// toward zero and then clamps at 0 only survives when a and d have the same sign; then it is
// |a| / |d|, so a is negated with d and negative values go to 0.
inline uint8_t DivClamp32(int32_t a, int32_t d, const Divider& dv) {
  const int32_t sign = d >> 31;  // 0 or -1
  int32_t x = (a ^ sign) - sign;
  x = x > 0 ? x : 0;
  const uint32_t q = dv.Div(uint32_t(x));
  return uint8_t(q > 255 ? 255 : q);
}

inline uint8_t DivClamp64(int64_t a, int32_t d) { return Clamp255(a / d); }

template <int C, bool Wide>
void HorizontalPass(const uint8_t* const* srcRows, uint8_t* const* dstRows, int m,
                    const AxisWeights& aw, int y0, int y1) {
  using Acc = std::conditional_t<Wide, int64_t, int32_t>;
  const int32_t* start = aw.start.data();
  const int32_t* index = aw.index.data();
  const int32_t* weight = aw.weight.data();
  const int32_t* divisor = aw.divisor.data();
  const Divider* divider = aw.divider.data();
  for (int y = y0; y < y1; ++y) {
    const uint8_t* s = srcRows[y];
    uint8_t* o = dstRows[y];
    for (int i = 0; i < m; ++i) {
      Acc a[C] = {};
      const int e = start[i + 1];
      for (int k = start[i]; k < e; ++k) {
        const uint8_t* p = s + index[k];
        const Acc w = weight[k];
        for (int c = 0; c < C; ++c) a[c] += w * Acc(p[c]);
      }
      for (int c = 0; c < C; ++c) {
        if constexpr (Wide)
          o[c] = DivClamp64(a[c], divisor[i]);
        else
          o[c] = DivClamp32(a[c], divisor[i], divider[i]);
      }
      o += C;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Dense horizontal pass. Each source row is split into per-channel int16 planes; every
// target value is then a contiguous dot product of a plane with the target's weights (a
// multiple of 8 of them), which maps onto pmaddwd. The sums are exact 32-bit integers, so
// every instruction set gives the same bytes.

std::atomic<int> g_simdLimit{int(SimdLevel::Best)};

// Splits one row of C-channel pixels into C planes of planeLen int16 each.
template <int C>
void ToPlanesScalar(const uint8_t* s, int n, int16_t* planes, size_t planeLen) {
  for (int x = 0; x < n; ++x)
    for (int c = 0; c < C; ++c) planes[size_t(c) * planeLen + size_t(x)] = s[x * C + c];
}

// Sums of the targets whose window is dense; sums[i * C + c]. The array holds one spare
// value at the end (the vector code stores four lanes at a time).
template <int C>
void DenseDotsScalar(const int16_t* planes, size_t planeLen, const DenseWeights& dw, int m,
                     int32_t* sums) {
  for (int i = 0; i < m; ++i) {
    const int f = dw.first[size_t(i)];
    if (f < 0) continue;
    const int16_t* wt = dw.weight.data() + dw.start[size_t(i)];
    const int len = dw.start[size_t(i) + 1] - dw.start[size_t(i)];
    for (int c = 0; c < C; ++c) {
      const int16_t* p = planes + size_t(c) * planeLen + size_t(f);
      int32_t a = 0;
      for (int k = 0; k < len; ++k) a += int32_t(wt[k]) * int32_t(p[k]);
      sums[i * C + c] = a;
    }
  }
}

#ifdef PIXMILL_RESAMPLE_X86

// Lane sums of up to four vectors, in lanes 0..3 of the result (SSE2 only).
inline __m128i HorizontalSums(__m128i t0, __m128i t1, __m128i t2, __m128i t3) {
  const __m128i v0 = _mm_add_epi32(_mm_unpacklo_epi32(t0, t1), _mm_unpackhi_epi32(t0, t1));
  const __m128i v1 = _mm_add_epi32(_mm_unpacklo_epi32(t2, t3), _mm_unpackhi_epi32(t2, t3));
  return _mm_add_epi32(_mm_unpacklo_epi64(v0, v1), _mm_unpackhi_epi64(v0, v1));
}

template <int C>
void DenseDotsSse2(const int16_t* planes, size_t planeLen, const DenseWeights& dw, int m,
                   int32_t* sums) {
  static_assert(C == 1 || C == 3);
  const int32_t* first = dw.first.data();
  const int32_t* start = dw.start.data();
  const int16_t* weight = dw.weight.data();
  for (int i = 0; i < m; ++i) {
    const int f = first[i];
    if (f < 0) continue;
    const int16_t* wt = weight + start[i];
    const int len = start[i + 1] - start[i];
    const int16_t* p = planes + f;
    __m128i acc[C];
    for (int c = 0; c < C; ++c) acc[c] = _mm_setzero_si128();
    for (int k = 0; k < len; k += 8) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + k));
      for (int c = 0; c < C; ++c) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size_t(c) * planeLen + k));
        acc[c] = _mm_add_epi32(acc[c], _mm_madd_epi16(v, w));
      }
    }
    if constexpr (C == 3) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * i),
                       HorizontalSums(acc[0], acc[1], acc[2], _mm_setzero_si128()));
    } else {
      const __m128i h = _mm_add_epi32(acc[0], _mm_shuffle_epi32(acc[0], 0x4E));
      sums[i] = _mm_cvtsi128_si32(_mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1)));
    }
  }
}

__attribute__((target("avx2"))) void ToPlanes3Avx2(const uint8_t* s, int n, int16_t* planes,
                                                   size_t planeLen) {
  // 16 pixels (48 bytes) per step: byte shuffles gather each channel from the three
  // 16-byte pieces, then widen to int16.
  const __m128i a0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i c0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i a1 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i c1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m128i a2 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m128i c2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  int16_t* p0 = planes;
  int16_t* p1 = planes + planeLen;
  int16_t* p2 = planes + 2 * planeLen;
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const uint8_t* q = s + 3 * x;
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32));
    const __m128i ch0 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, a0), _mm_shuffle_epi8(vb, b0)),
                                     _mm_shuffle_epi8(vc, c0));
    const __m128i ch1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, a1), _mm_shuffle_epi8(vb, b1)),
                                     _mm_shuffle_epi8(vc, c1));
    const __m128i ch2 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, a2), _mm_shuffle_epi8(vb, b2)),
                                     _mm_shuffle_epi8(vc, c2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p0 + x), _mm256_cvtepu8_epi16(ch0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p1 + x), _mm256_cvtepu8_epi16(ch1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p2 + x), _mm256_cvtepu8_epi16(ch2));
  }
  for (; x < n; ++x) {
    p0[x] = s[3 * x];
    p1[x] = s[3 * x + 1];
    p2[x] = s[3 * x + 2];
  }
}

template <int C>
__attribute__((target("avx2"))) void DenseDotsAvx2(const int16_t* planes, size_t planeLen,
                                                   const DenseWeights& dw, int m, int32_t* sums) {
  static_assert(C == 1 || C == 3);
  const int32_t* first = dw.first.data();
  const int32_t* start = dw.start.data();
  const int16_t* weight = dw.weight.data();
  for (int i = 0; i < m; ++i) {
    const int f = first[i];
    if (f < 0) continue;
    const int16_t* wt = weight + start[i];
    const int len = start[i + 1] - start[i];
    const int16_t* p = planes + f;
    __m256i acc[C];
    for (int c = 0; c < C; ++c) acc[c] = _mm256_setzero_si256();
    int k = 0;
    for (; k + 16 <= len; k += 16) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt + k));
      for (int c = 0; c < C; ++c) {
        const __m256i v =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + size_t(c) * planeLen + k));
        acc[c] = _mm256_add_epi32(acc[c], _mm256_madd_epi16(v, w));
      }
    }
    __m128i lo[C];
    for (int c = 0; c < C; ++c)
      lo[c] = _mm_add_epi32(_mm256_castsi256_si128(acc[c]), _mm256_extracti128_si256(acc[c], 1));
    if (k < len) {  // one block of 8 left
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + k));
      for (int c = 0; c < C; ++c) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size_t(c) * planeLen + k));
        lo[c] = _mm_add_epi32(lo[c], _mm_madd_epi16(v, w));
      }
    }
    if constexpr (C == 3) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * i),
                       HorizontalSums(lo[0], lo[1], lo[2], _mm_setzero_si128()));
    } else {
      const __m128i h = _mm_add_epi32(lo[0], _mm_shuffle_epi32(lo[0], 0x4E));
      sums[i] = _mm_cvtsi128_si32(_mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1)));
    }
  }
}

// The dense three-channel targets of one row with a positive divisor, written straight to
// the output row `o` (m pixels): dot products, then the truncating division by multiply and
// shift and the clamp of DivClamp32, four lanes at a time. Other targets are left to the
// caller, which writes them afterwards.
__attribute__((target("avx2"))) void DenseRange3Avx2(const int16_t* planes, size_t planeLen,
                                                     const DenseWeights& dw, int i0, int i1,
                                                     int m, const int32_t* divisor,
                                                     const Divider* divider, uint8_t* o) {
  const int32_t* first = dw.first.data();
  const int32_t* start = dw.start.data();
  const int16_t* weight = dw.weight.data();
  const __m128i zero = _mm_setzero_si128();
  const __m128i max255 = _mm_set1_epi32(255);
  for (int i = i0; i < i1; ++i) {
    const int f = first[i];
    if (f < 0 || divisor[i] <= 0) continue;
    const int16_t* wt = weight + start[i];
    const int len = start[i + 1] - start[i];
    const int16_t* p0 = planes + f;
    const int16_t* p1 = p0 + planeLen;
    const int16_t* p2 = p1 + planeLen;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0;
    int k = 0;
    for (; k + 16 <= len; k += 16) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt + k));
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + k)), w));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + k)), w));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + k)), w));
    }
    __m128i l0 = _mm_add_epi32(_mm256_castsi256_si128(a0), _mm256_extracti128_si256(a0, 1));
    __m128i l1 = _mm_add_epi32(_mm256_castsi256_si128(a1), _mm256_extracti128_si256(a1, 1));
    __m128i l2 = _mm_add_epi32(_mm256_castsi256_si128(a2), _mm256_extracti128_si256(a2, 1));
    if (k < len) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + k));
      l0 = _mm_add_epi32(l0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + k)), w));
      l1 = _mm_add_epi32(l1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + k)), w));
      l2 = _mm_add_epi32(l2, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + k)), w));
    }
    // Negative sums clamp to 0 (the divisor is positive), then q = (v * mul) >> shift.
    const __m128i v = _mm_max_epi32(HorizontalSums(l0, l1, l2, zero), zero);
    const __m128i mul = _mm_set1_epi32(int32_t(divider[i].mul));
    const __m128i count = _mm_cvtsi32_si128(int(divider[i].shift));
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(v, mul), count);
    const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(v, 32), mul), count);
    __m128i q = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
    q = _mm_min_epu32(q, max255);
    const uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(q, zero), zero)));
    uint8_t* out = o + 3 * size_t(i);
    if (i + 1 < m) {
      std::memcpy(out, &bytes, 4);  // the fourth byte belongs to the next target, written later
    } else {
      out[0] = uint8_t(bytes);
      out[1] = uint8_t(bytes >> 8);
      out[2] = uint8_t(bytes >> 16);
    }
  }
}

// Eight lane sums of eight vectors: lane j holds the sum of v[j]'s lanes.
__attribute__((target("avx2"))) inline __m256i Reduce8(const __m256i* v) {
  const __m256i h0 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
  const __m256i h1 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(h0, h1, 0x20),
                          _mm256_permute2x128_si256(h0, h1, 0x31));
}

// The row's dense three-channel targets with a positive divisor (others are left to the
// caller): groups of 8 targets, their sums reduced together per channel, divided
// in eight lanes by multiply and shift (DivClamp32 for a positive divisor) and interleaved
// back to pixels; targets outside whole groups one at a time.
__attribute__((target("avx2"))) void DenseRow3Avx2(const int16_t* planes, size_t planeLen,
                                                   const DenseWeights& dw,
                                                   int m, const int32_t* divisor,
                                                   const Divider* divider, uint8_t* o) {
  const int32_t* first = dw.first.data();
  const int32_t* start = dw.start.data();
  const int16_t* weight = dw.weight.data();
  const __m256i zero = _mm256_setzero_si256();
  const __m256i max255 = _mm256_set1_epi32(255);
  const __m256i lowMask = _mm256_set1_epi64x(0xFFFFFFFF);
  // Per 128-bit lane: 4 pixels stored as 4 B, 4 G, 4 R bytes become B G R B G R ...
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                              0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
  int i = 0;
  for (; i + 8 <= m; i += 8) {
    if (!dw.whole[size_t(i / 8)]) {
      DenseRange3Avx2(planes, planeLen, dw, i, i + 8, m, divisor, divider, o);
      continue;
    }
    const __m256i mul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dw.mul.data() + i));
    const __m256i shift = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dw.shift.data() + i));
    const __m256i shiftEven = _mm256_and_si256(shift, lowMask);
    const __m256i shiftOdd = _mm256_srli_epi64(shift, 32);
    const __m256i mulOdd = _mm256_srli_epi64(mul, 32);
    __m256i sums[3];
    if (dw.eightTaps[size_t(i / 8)]) {
      // Eight taps per window: targets t and t + 1 share a vector (low and high half), their
      // weights lying next to each other; the four lane sums of each half are added by two
      // rounds of hadd, which leave the targets in the order 0 2 4 6 | 1 3 5 7.
      __m256i pair[3][4];
      for (int j = 0; j < 4; ++j) {
        const int t = i + 2 * j;
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + start[t]));
        for (int c = 0; c < 3; ++c) {
          const int16_t* plane = planes + size_t(c) * planeLen;
          const __m256i px = _mm256_inserti128_si256(
              _mm256_castsi128_si256(
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + first[t]))),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + first[t + 1])), 1);
          pair[c][j] = _mm256_madd_epi16(px, w);
        }
      }
      const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      for (int c = 0; c < 3; ++c) {
        const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(pair[c][0], pair[c][1]),
                                            _mm256_hadd_epi32(pair[c][2], pair[c][3]));
        sums[c] = _mm256_permutevar8x32_epi32(h, order);
      }
    } else {
    // All three channels of one target at a time (one weight load serves three products);
    // the lane sums wait in acc[channel][target] for the reduction.
    __m256i acc[3][8];
    for (int j = 0; j < 8; ++j) {
      const int t = i + j;
      const int16_t* wt = weight + start[t];
      const int len = start[t + 1] - start[t];
      const int16_t* p0 = planes + first[t];
      const int16_t* p1 = p0 + planeLen;
      const int16_t* p2 = p1 + planeLen;
      __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0;
      int k = 0;
      for (; k + 16 <= len; k += 16) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt + k));
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + k)), w));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + k)), w));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + k)), w));
      }
      if (k < len) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + k));
        a0 = _mm256_add_epi32(a0, _mm256_zextsi128_si256(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + k)), w)));
        a1 = _mm256_add_epi32(a1, _mm256_zextsi128_si256(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + k)), w)));
        a2 = _mm256_add_epi32(a2, _mm256_zextsi128_si256(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + k)), w)));
      }
      acc[0][j] = a0;
      acc[1][j] = a1;
      acc[2][j] = a2;
    }
    for (int c = 0; c < 3; ++c) sums[c] = Reduce8(acc[c]);
    }
    __m256i q[3];
    for (int c = 0; c < 3; ++c) {
      // Negative sums clamp to 0 (the divisor is positive), then (v * mul) >> shift.
      const __m256i v = _mm256_max_epi32(sums[c], zero);
      const __m256i even = _mm256_srlv_epi64(_mm256_mul_epu32(v, mul), shiftEven);
      const __m256i odd =
          _mm256_srlv_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), mulOdd), shiftOdd);
      q[c] = _mm256_min_epu32(_mm256_or_si256(even, _mm256_slli_epi64(odd, 32)), max255);
    }
    // Lanes hold pixels 0-3 and 4-7: bytes B0-3 G0-3 R0-3 per lane, then interleaved.
    const __m256i bytes = _mm256_shuffle_epi8(
        _mm256_packus_epi16(_mm256_packus_epi32(q[0], q[1]), _mm256_packus_epi32(q[2], zero)),
        interleave);
    uint8_t* out = o + 3 * size_t(i);
    if (i + 10 <= m) {
      // 16-byte stores; the 4 bytes past each half belong to targets written afterwards.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(bytes, 1));
    } else {
      alignas(32) uint8_t tmp[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), bytes);
      std::memcpy(out, tmp, 12);
      std::memcpy(out + 12, tmp + 16, 12);
    }
  }
  DenseRange3Avx2(planes, planeLen, dw, i, m, m, divisor, divider, o);
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && g_simdLimit.load(std::memory_order_relaxed) == int(SimdLevel::Best);
}

#endif  // PIXMILL_RESAMPLE_X86

template <int C>
void ToPlanes(const uint8_t* s, int n, int16_t* planes, size_t planeLen) {
#ifdef PIXMILL_RESAMPLE_X86
  if constexpr (C == 3) {
    if (HaveAvx2()) return ToPlanes3Avx2(s, n, planes, planeLen);
  }
#endif
  ToPlanesScalar<C>(s, n, planes, planeLen);
}

template <int C>
void DenseDots(const int16_t* planes, size_t planeLen, const DenseWeights& dw, int m,
               int32_t* sums) {
#ifdef PIXMILL_RESAMPLE_X86
  if (HaveAvx2()) return DenseDotsAvx2<C>(planes, planeLen, dw, m, sums);
  if (g_simdLimit.load(std::memory_order_relaxed) != int(SimdLevel::Plain))
    return DenseDotsSse2<C>(planes, planeLen, dw, m, sums);
#endif
  DenseDotsScalar<C>(planes, planeLen, dw, m, sums);
}

template <int C>
void HorizontalPassDense(const uint8_t* const* srcRows, uint8_t* const* dstRows, int n, int m,
                         const AxisWeights& aw, const DenseWeights& dw, int y0, int y1) {
  // Padding after each plane: a window may run up to one block past the last pixel (those
  // weights are 0) and the planes must stay readable there.
  const size_t planeLen = size_t(n) + 2 * DenseWeights::kBlock;
  std::vector<int16_t> planes(planeLen * C, 0);
  std::vector<int32_t> sums(size_t(m) * C + 1, 0);
  const int32_t* first = dw.first.data();
  const int32_t* divisor = aw.divisor.data();
  const Divider* divider = aw.divider.data();
  // Whether some target is sparse or has a divisor below 1 (the vector row skips those).
  const bool anyOther = dw.anyOther;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* s = srcRows[y];
    ToPlanes<C>(s, n, planes.data(), planeLen);
    uint8_t* o = dstRows[y];
    bool denseWritten = false;
#ifdef PIXMILL_RESAMPLE_X86
    if constexpr (C == 3) {
      if (HaveAvx2()) {
        DenseRow3Avx2(planes.data(), planeLen, dw, m, divisor, divider, o);
        denseWritten = true;
      }
    }
#endif
    if (denseWritten && !anyOther) continue;
    if (!denseWritten) DenseDots<C>(planes.data(), planeLen, dw, m, sums.data());
    const int32_t* a = sums.data();
    for (int i = 0; i < m; ++i, o += C, a += C) {
      const int32_t d = divisor[i];
      if (d > 0 && first[i] >= 0) {
        if (denseWritten) continue;
        // The usual case, DivClamp32 with a positive divisor.
        const uint64_t mul = divider[i].mul;
        const uint32_t shift = divider[i].shift;
        for (int c = 0; c < C; ++c) {
          const uint32_t v = a[c] > 0 ? uint32_t(a[c]) : 0u;
          const uint32_t q = uint32_t((uint64_t(v) * mul) >> shift);
          o[c] = uint8_t(q > 255 ? 255 : q);
        }
        continue;
      }
      if (first[i] < 0 || denseWritten) {
        int32_t sparse[C] = {};
        for (int k = aw.start[size_t(i)]; k < aw.start[size_t(i) + 1]; ++k) {
          const uint8_t* p = s + aw.index[size_t(k)];
          for (int c = 0; c < C; ++c) sparse[c] += aw.weight[size_t(k)] * int32_t(p[c]);
        }
        for (int c = 0; c < C; ++c)
          o[c] = DivClamp32(sparse[c], aw.divisor[size_t(i)], aw.divider[size_t(i)]);
        continue;
      }
      for (int c = 0; c < C; ++c)
        o[c] = DivClamp32(a[c], aw.divisor[size_t(i)], aw.divider[size_t(i)]);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Vertical pass, one target row: rows[k] weighted by w[k] (16-bit weights, 32-bit sums). The
// vector versions keep 16 columns' sums in registers over all taps and pair the taps for
// pmaddwd; the sums are the same integers in any order.

void VerticalRowScalar(const uint8_t* const* rows, const int16_t* w, int taps, int x0, int n,
                       int32_t d, const Divider& dv, uint8_t* o) {
  for (int x = x0; x < n; ++x) {
    int32_t a = 0;
    for (int k = 0; k < taps; ++k) a += int32_t(w[k]) * int32_t(rows[k][x]);
    o[x] = DivClamp32(a, d, dv);
  }
}

#ifdef PIXMILL_RESAMPLE_X86

// Two taps' weights as one pmaddwd operand: the low half multiplies the first row.
inline int32_t PairWeights(int16_t w0, int16_t w1) {
  return int32_t(uint32_t(uint16_t(w0)) | (uint32_t(uint16_t(w1)) << 16));
}

void VerticalRowSse2(const uint8_t* const* rows, const int16_t* w, int taps, int n, int32_t d,
                     const Divider& dv, uint8_t* o) {
  const __m128i zero = _mm_setzero_si128();
  alignas(16) int32_t t[16];
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i acc[4] = {zero, zero, zero, zero};
    for (int k = 0; k < taps; k += 2) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      const __m128i r1 = k + 1 < taps
                             ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x))
                             : zero;
      const __m128i ww = _mm_set1_epi32(PairWeights(w[k], k + 1 < taps ? w[k + 1] : 0));
      const __m128i il = _mm_unpacklo_epi8(r0, r1), ih = _mm_unpackhi_epi8(r0, r1);
      acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(il, zero), ww));
      acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(il, zero), ww));
      acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(ih, zero), ww));
      acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(ih, zero), ww));
    }
    for (int j = 0; j < 4; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(t + 4 * j), acc[j]);
    for (int j = 0; j < 16; ++j) o[x + j] = DivClamp32(t[j], d, dv);
  }
  VerticalRowScalar(rows, w, taps, x, n, d, dv, o);
}

__attribute__((target("avx2"))) void VerticalRowAvx2(const uint8_t* const* rows,
                                                     const int16_t* w, int taps, int n,
                                                     int32_t d, const Divider& dv, uint8_t* o) {
  const __m128i zero = _mm_setzero_si128();
  const __m256i zero256 = _mm256_setzero_si256();
  const __m256i max255 = _mm256_set1_epi32(255);
  const __m256i mul = _mm256_set1_epi32(int32_t(dv.mul));
  const __m128i count = _mm_cvtsi32_si128(int(dv.shift));
  alignas(32) int32_t t[32];
  int x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    for (int k = 0; k < taps; k += 2) {
      const bool pair = k + 1 < taps;
      const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x + 16));
      const __m128i b0 =
          pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x)) : zero;
      const __m128i b1 =
          pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x + 16)) : zero;
      const __m256i ww = _mm256_set1_epi32(PairWeights(w[k], pair ? w[k + 1] : 0));
      acc[0] = _mm256_add_epi32(
          acc[0], _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a0, b0)), ww));
      acc[1] = _mm256_add_epi32(
          acc[1], _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a0, b0)), ww));
      acc[2] = _mm256_add_epi32(
          acc[2], _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a1, b1)), ww));
      acc[3] = _mm256_add_epi32(
          acc[3], _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a1, b1)), ww));
    }
    if (d > 0) {
      // DivClamp32 with a positive divisor in eight lanes: max(v, 0) * mul >> shift, then
      // at most 255; packing puts the 32 bytes back in column order.
      __m256i q[4];
      for (int j = 0; j < 4; ++j) {
        const __m256i v = _mm256_max_epi32(acc[j], zero256);
        const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(v, mul), count);
        const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), mul), count);
        q[j] = _mm256_min_epu32(_mm256_or_si256(even, _mm256_slli_epi64(odd, 32)), max255);
      }
      const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(q[0], q[1]),
                                                _mm256_packus_epi32(q[2], q[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x),
                          _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
      continue;
    }
    for (int j = 0; j < 4; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(t + 8 * j), acc[j]);
    for (int j = 0; j < 32; ++j) o[x + j] = DivClamp32(t[j], d, dv);
  }
  VerticalRowScalar(rows, w, taps, x, n, d, dv, o);
}

#endif  // PIXMILL_RESAMPLE_X86

// The 32-bit vertical pass through the vector row functions; false when only plain C++ may
// be used.
bool VerticalPassSimd(const uint8_t* const* interRows, uint8_t* const* dstRows, int n,
                      const AxisWeights& aw, int y0, int y1) {
#ifdef PIXMILL_RESAMPLE_X86
  if (g_simdLimit.load(std::memory_order_relaxed) == int(SimdLevel::Plain)) return false;
  const bool avx2 = HaveAvx2();
  std::vector<const uint8_t*> rows;
  std::vector<int16_t> w;
  for (int y = y0; y < y1; ++y) {
    const int b = aw.start[size_t(y)], e = aw.start[size_t(y) + 1];
    uint8_t* o = dstRows[y];
    if (b == e) {
      std::memset(o, 0, size_t(n));
      continue;
    }
    rows.clear();
    w.clear();
    for (int k = b; k < e; ++k) {
      rows.push_back(interRows[aw.index[size_t(k)]]);
      w.push_back(int16_t(aw.weight[size_t(k)]));
    }
    const int32_t d = aw.divisor[size_t(y)];
    const Divider& dv = aw.divider[size_t(y)];
    if (avx2)
      VerticalRowAvx2(rows.data(), w.data(), e - b, n, d, dv, o);
    else
      VerticalRowSse2(rows.data(), w.data(), e - b, n, d, dv, o);
  }
  return true;
#else
  (void)interRows, (void)dstRows, (void)n, (void)aw, (void)y0, (void)y1;
  return false;
#endif
}

template <bool Wide>
void VerticalPass(const uint8_t* const* interRows, uint8_t* const* dstRows, int n,
                  const AxisWeights& aw, int y0, int y1) {
  using Acc = std::conditional_t<Wide, int64_t, int32_t>;
  std::vector<Acc> acc(static_cast<size_t>(n));
  Acc* a = acc.data();
  for (int y = y0; y < y1; ++y) {
    const int b = aw.start[size_t(y)], e = aw.start[size_t(y) + 1];
    uint8_t* o = dstRows[y];
    if (b == e) {
      std::memset(o, 0, size_t(n));
      continue;
    }
    if constexpr (Wide) {
      for (int x = 0; x < n; ++x) a[x] = 0;
      for (int k = b; k < e; ++k) {
        const uint8_t* r = interRows[aw.index[size_t(k)]];
        const Acc w = aw.weight[size_t(k)];
        for (int x = 0; x < n; ++x) a[x] += w * Acc(r[x]);
      }
    } else {
      // Weights of 32-bit sums fit 16 bits (at most 256 in magnitude): 16 x 16 -> 32-bit
      // products, two rows per sweep of the accumulator row.
      int k = b;
      if ((e - b) & 1) {
        const uint8_t* r = interRows[aw.index[size_t(k)]];
        const int16_t w = int16_t(aw.weight[size_t(k)]);
        for (int x = 0; x < n; ++x) a[x] = int32_t(w) * int32_t(int16_t(r[x]));
        ++k;
      } else {
        for (int x = 0; x < n; ++x) a[x] = 0;
      }
      for (; k < e; k += 2) {
        const uint8_t* r0 = interRows[aw.index[size_t(k)]];
        const uint8_t* r1 = interRows[aw.index[size_t(k) + 1]];
        const int16_t w0 = int16_t(aw.weight[size_t(k)]);
        const int16_t w1 = int16_t(aw.weight[size_t(k) + 1]);
        for (int x = 0; x < n; ++x)
          a[x] += int32_t(w0) * int32_t(int16_t(r0[x])) + int32_t(w1) * int32_t(int16_t(r1[x]));
      }
    }
    const int32_t d = aw.divisor[size_t(y)];
    if constexpr (Wide) {
      for (int x = 0; x < n; ++x) o[x] = DivClamp64(a[x], d);
    } else if (d > 0) {
      const uint64_t mul = aw.divider[size_t(y)].mul;
      const uint32_t shift = aw.divider[size_t(y)].shift;
      for (int x = 0; x < n; ++x) {
        const uint32_t v = a[x] > 0 ? uint32_t(a[x]) : 0u;
        const uint32_t q = uint32_t((uint64_t(v) * mul) >> shift);
        o[x] = uint8_t(q > 255 ? 255 : q);
      }
    } else {
      for (int x = 0; x < n; ++x) o[x] = DivClamp32(a[x], d, aw.divider[size_t(y)]);
    }
  }
}

void CopyRows(const ImageBuffer& src, ImageBuffer& dst) {
  const size_t bytes = size_t(src.Width()) * size_t(Channels(src));
  for (int y = 0; y < src.Height(); ++y) std::memcpy(dst.Row(y), src.Row(y), bytes);
}

}  // namespace

bool HorizontalPlan::Build(AxisWeights&& weights, int sourceWidth, int targetWidth,
                           int channels) {
  aw = std::move(weights);
  n = sourceWidth;
  m = targetWidth;
  C = channels;
  // Short windows (enlarging with a small support) run faster on the sparse lists than
  // padded to blocks of 8.
  useDense = aw.start.back() >= 5 * int64_t(m) && BuildDenseWeights(aw, n, C, dense);
  return true;
}

void HorizontalPlan::Run(const uint8_t* const* srcRows, uint8_t* const* dstRows, int y0,
                         int y1) const {
  const int rows = y1 - y0;
  const int64_t work = int64_t(rows) * C * aw.start.back();
  const int threads = ThreadsFor(rows, work);
  RunBands(rows, threads, [&](int b, int e) {
    b += y0;
    e += y0;
    if (useDense)
      C == 3 ? HorizontalPassDense<3>(srcRows, dstRows, n, m, aw, dense, b, e)
             : HorizontalPassDense<1>(srcRows, dstRows, n, m, aw, dense, b, e);
    else if (C == 3)
      aw.wide ? HorizontalPass<3, true>(srcRows, dstRows, m, aw, b, e)
              : HorizontalPass<3, false>(srcRows, dstRows, m, aw, b, e);
    else
      aw.wide ? HorizontalPass<1, true>(srcRows, dstRows, m, aw, b, e)
              : HorizontalPass<1, false>(srcRows, dstRows, m, aw, b, e);
  });
}

void VerticalRows(const AxisWeights& vy, const uint8_t* const* interRows,
                  uint8_t* const* dstRows, int n, int y0, int y1) {
  const int rows = y1 - y0;
  const int64_t work = int64_t(n) * (vy.start[size_t(y1)] - vy.start[size_t(y0)]);
  const int threads = ThreadsFor(rows, work);
  RunBands(rows, threads, [&](int b, int e) {
    b += y0;
    e += y0;
    if (vy.wide)
      VerticalPass<true>(interRows, dstRows, n, vy, b, e);
    else if (!VerticalPassSimd(interRows, dstRows, n, vy, b, e))
      VerticalPass<false>(interRows, dstRows, n, vy, b, e);
  });
}

void LimitSimd(SimdLevel level) { g_simdLimit.store(int(level)); }

Divider Divider::For(uint32_t d) {
  Divider dv;
  if (d == 0) return dv;
  const uint32_t D = uint32_t(std::bit_width(d - 1));  // 2^D >= d
  dv.shift = 31 + D;
  dv.mul = uint32_t(((uint64_t(1) << dv.shift) + d - 1) / d);
  return dv;
}

int ThreadsFor(int units, int64_t work) {
  if (units <= 1) return 1;
  // Below about a quarter of a million operations a thread costs more than it saves.
  const int64_t byWork = 1 + work / (int64_t(1) << 18);
  return int(std::max<int64_t>(1, std::min<int64_t>({int64_t(ImageOps::ThreadBudget()),
                                                      int64_t(units), byWork})));
}

bool IsKernelFilter(ResampleFilter f) {
  Kernel k;
  return KernelOf(f, k);
}

namespace {

// The weights of one axis whose target i is centred on the source position centre(i), with
// `s` target pixels per source pixel deciding the kernel's width.
template <class Centre>
bool BuildWeights(int n, int m, ResampleFilter filter, int stride, double s, Centre centre,
                  AxisWeights& out) {
  Kernel k;
  if (!KernelOf(filter, k) || n < 1 || m < 1 || !(s > 0.0)) return false;
  const bool enlarge = s >= 1.0;
  const double d = 1.0 / s;
  const double hw = enlarge ? k.support : k.support / s;

  // The window of target i runs from floor(c - hw) to ceil(c + hw) with c = centre(i).
  auto windowOf = [&](int i, int64_t& lo, int64_t& hi) {
    const double c = centre(i);
    lo = int64_t(std::floor(c - hw));
    hi = int64_t(std::ceil(c + hw));
  };
  int64_t total = 0;
  for (int i = 0; i < m; ++i) {
    int64_t lo, hi;
    windowOf(i, lo, hi);
    total += hi - lo + 1;
    if (total > kMaxEntries) return false;
  }

  out = AxisWeights{};
  out.start.resize(size_t(m) + 1);
  out.index.reserve(size_t(total));
  out.weight.reserve(size_t(total));
  out.divisor.resize(size_t(m));
  out.divider.resize(size_t(m));
  bool identity = (n == m);
  for (int i = 0; i < m; ++i) {
    out.start[size_t(i)] = int32_t(out.index.size());
    const double c = centre(i);
    int64_t lo, hi;
    windowOf(i, lo, hi);
    int64_t sum = 0, pos = 0, neg = 0;
    for (int64_t j = lo; j <= hi; ++j) {
      const double x = double(c - double(j));
      const double v = enlarge ? k.f(x) * 256.0 : k.f(x / d) * 256.0 / d;
      const int32_t w = int32_t(std::nearbyint(v));
      if (w == 0) continue;
      if (w > INT16_MAX || w < INT16_MIN) out.wide = true;  // the 32-bit passes use 16-bit weights
      out.index.push_back(MapIndex(j, n) * stride);
      out.weight.push_back(w);
      sum += w;
      (w > 0 ? pos : neg) += w;
    }
    if (int64_t(out.index.size()) == out.start[size_t(i)]) {
      // A reduction so strong that every weight of the window rounds to 0: rather than a
      // black pixel, take the plain mean of the window.
      for (int64_t j = lo; j <= hi; ++j) {
        out.index.push_back(MapIndex(j, n) * stride);
        out.weight.push_back(1);
      }
      sum = pos = hi - lo + 1;
    }
    const int64_t div = sum != 0 ? sum : 256;
    out.divisor[size_t(i)] = int32_t(div);
    out.divider[size_t(i)] = Divider::For(uint32_t(div < 0 ? -div : div));
    if (255 * std::max(pos, -neg) > int64_t(std::numeric_limits<int32_t>::max()) ||
        div > std::numeric_limits<int32_t>::max())
      out.wide = true;
    const int b = out.start[size_t(i)];
    if (identity && !(int(out.index.size()) - b == 1 && out.index[size_t(b)] == i * stride &&
                      out.weight[size_t(b)] == div))
      identity = false;
  }
  out.start[size_t(m)] = int32_t(out.index.size());
  out.identity = identity;
  return true;
}

}  // namespace

bool BuildAxisWeights(int n, int m, ResampleFilter filter, int stride, AxisWeights& out) {
  if (n < 1 || m < 1) return false;
  // The first and the last pixels of source and target coincide.
  const double s = (n == 1 || m == 1) ? double(m) / double(n) : double(m - 1) / double(n - 1);
  return BuildWeights(n, m, filter, stride, s, [s](int i) { return double(i) / s; }, out);
}

bool BuildReducedAxisWeights(int n, int m, ResampleFilter filter, int stride, int fullLength,
                             int factor, AxisWeights& out) {
  if (n < 1 || m < 1 || fullLength < 1 || factor < 1) return false;
  // Target i sits where the full-size resample puts it, i (N - 1) / (m - 1) in full-size
  // pixels; reduced pixel j covers the full-size pixels factor j .. factor j + factor - 1,
  // so its centre is factor j + (factor - 1) / 2.
  const double full = fullLength;
  const double step = (fullLength == 1 || m == 1) ? full / double(m) : (full - 1.0) / double(m - 1);
  const double f = factor;
  const double s = f / step;  // target pixels per reduced pixel
  return BuildWeights(n, m, filter, stride, s,
                      [=](int i) { return (double(i) * step - (f - 1.0) / 2.0) / f; }, out);
}

bool BuildDenseWeights(const AxisWeights& aw, int n, int stride, DenseWeights& out) {
  if (aw.wide) return false;
  const int m = int(aw.start.size()) - 1;
  constexpr int B = DenseWeights::kBlock;
  out.first.assign(size_t(m), -1);
  out.start.assign(size_t(m) + 1, 0);
  out.weight.clear();
  std::vector<int32_t> merged;
  for (int i = 0; i < m; ++i) {
    out.start[size_t(i)] = int32_t(out.weight.size());
    const int b = aw.start[size_t(i)], e = aw.start[size_t(i) + 1];
    if (b == e) continue;
    int lo = n, hi = -1;
    for (int k = b; k < e; ++k) {
      const int j = aw.index[size_t(k)] / stride;
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
    const int len = (hi - lo + 1 + B - 1) / B * B;
    // A window spread far wider than its entries (clamped extremes) stays sparse.
    if (len > 2 * (e - b) + 2 * B) continue;
    merged.assign(size_t(len), 0);
    for (int k = b; k < e; ++k) merged[size_t(aw.index[size_t(k)] / stride - lo)] += aw.weight[size_t(k)];
    bool fits = true;
    for (int32_t v : merged) fits = fits && v >= INT16_MIN && v <= INT16_MAX;
    if (!fits) continue;
    out.first[size_t(i)] = lo;
    for (int32_t v : merged) out.weight.push_back(int16_t(v));
  }
  out.start[size_t(m)] = int32_t(out.weight.size());

  out.mul.assign(size_t(m), 0);
  out.shift.assign(size_t(m), 0);
  out.anyOther = false;
  for (int i = 0; i < m; ++i) {
    out.mul[size_t(i)] = int32_t(aw.divider[size_t(i)].mul);
    out.shift[size_t(i)] = int32_t(aw.divider[size_t(i)].shift);
    out.anyOther = out.anyOther || out.first[size_t(i)] < 0 || aw.divisor[size_t(i)] <= 0;
  }
  out.whole.assign(size_t(m / 8), 0);
  out.eightTaps.assign(size_t(m / 8), 0);
  for (int g = 0; g < m / 8; ++g) {
    bool all = true, eight = true;
    for (int i = 8 * g; i < 8 * g + 8; ++i) {
      all = all && out.first[size_t(i)] >= 0 && aw.divisor[size_t(i)] > 0;
      eight = eight && out.start[size_t(i) + 1] - out.start[size_t(i)] == 8;
    }
    out.whole[size_t(g)] = all;
    out.eightTaps[size_t(g)] = all && eight;
  }
  return true;
}

bool KernelResample(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                    ResampleFilter filter) {
  const int C = Channels(src);
  const int W = src.Width(), H = src.Height();
  AxisWeights hx, vy;
  if (!BuildAxisWeights(W, w, filter, C, hx) || !BuildAxisWeights(H, h, filter, 1, vy))
    return false;

  ImageBuffer inter;
  if (!inter.Allocate(w, H, src.Format())) return false;
  const std::vector<const uint8_t*> srcRows = RowTable(src);
  const std::vector<const uint8_t*> interIn = RowTable(std::as_const(inter));
  if (hx.identity) {
    CopyRows(src, inter);
  } else {
    const std::vector<uint8_t*> interOut = RowTable(inter);
    HorizontalPlan plan;
    if (!plan.Build(std::move(hx), W, w, C)) return false;
    plan.Run(srcRows.data(), interOut.data(), 0, H);
  }

  if (!dst.Allocate(w, h, src.Format())) return false;
  if (vy.identity) {
    CopyRows(inter, dst);
  } else {
    const std::vector<uint8_t*> dstRows = RowTable(dst);
    VerticalRows(vy, interIn.data(), dstRows.data(), w * C, 0, h);
  }
  return true;
}

bool KernelResampleReference(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                             ResampleFilter filter) {
  const int C = Channels(src);
  const int W = src.Width(), H = src.Height();
  AxisWeights hx, vy;
  if (!BuildAxisWeights(W, w, filter, 1, hx) || !BuildAxisWeights(H, h, filter, 1, vy))
    return false;
  auto out = [](int64_t sum, int32_t divisor) { return Clamp255(sum / divisor); };
  ImageBuffer inter;
  if (!inter.Allocate(w, H, src.Format())) return false;
  for (int y = 0; y < H; ++y)
    for (int i = 0; i < w; ++i)
      for (int c = 0; c < C; ++c) {
        int64_t sum = 0;
        for (int k = hx.start[size_t(i)]; k < hx.start[size_t(i) + 1]; ++k)
          sum += int64_t(hx.weight[size_t(k)]) * src.Row(y)[hx.index[size_t(k)] * C + c];
        inter.Row(y)[i * C + c] = out(sum, hx.divisor[size_t(i)]);
      }
  if (!dst.Allocate(w, h, src.Format())) return false;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * C; ++x) {
      int64_t sum = 0;
      for (int k = vy.start[size_t(y)]; k < vy.start[size_t(y) + 1]; ++k)
        sum += int64_t(vy.weight[size_t(k)]) * inter.Row(vy.index[size_t(k)])[x];
      dst.Row(y)[x] = out(sum, vy.divisor[size_t(y)]);
    }
  return true;
}

}  // namespace resample
