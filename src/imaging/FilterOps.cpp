// 3 x 3 convolution on Rgb24 with the nine fixed presets. Each channel's response is
// |sum| div divisor, clamped to 0..255, so negative responses (edges, emboss) come out
// bright. Pixels beyond the border repeat the edge pixel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "imaging/ImageOps.h"
#include "imaging/RowParallel.h"

namespace {

// In the order the Effects editor lists them.
const FilterPreset kPresets[9] = {
    {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1},           // None
    {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9},           // Blur
    {{1, 1, 1, 1, -8, 1, 1, 1, 1}, 1},          // Edge
    {{-1, 0, 1, -1, 1, 1, -1, 0, 1}, 1},        // Emboss
    {{0, -1, 0, -1, 5, -1, 0, -1, 0}, 1},       // HighPass1
    {{-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1},   // HighPass2
    {{1, -2, 1, -2, 5, -2, 1, -2, 1}, 1},       // HighPass3
    {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 10},          // LowPass1
    {{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16},          // LowPass2
};

// Largest |sum| for which the division is replaced by a table.
constexpr int64_t kMaxTable = int64_t(1) << 16;

struct Plan {
  int k[9];
  int divisor;
  int64_t maxAbs;            // bound of |sum| over all inputs
  std::vector<uint8_t> lut;  // |sum| -> output byte, when maxAbs <= kMaxTable
  // For a positive divisor, |sum| div divisor = (|sum| * magic) >> shift over the whole
  // range of |sum| (checked when the plan is built); 0 when no such pair was found.
  uint32_t magic = 0;
  int shift = 0;

  explicit Plan(const FilterPreset& p) {
    divisor = p.divisor == 0 ? 1 : p.divisor;
    maxAbs = 0;
    for (int i = 0; i < 9; ++i) {
      k[i] = p.k[i];
      maxAbs += std::abs(int64_t(p.k[i])) * 255;
    }
    if (maxAbs <= kMaxTable) {
      lut.resize(size_t(maxAbs) + 1);
      for (int64_t v = 0; v <= maxAbs; ++v) lut[size_t(v)] = Map(v);
      if (divisor > 1) FindMagic();
    }
  }
  void FindMagic() {
    for (int sh = 0; sh < 32; ++sh) {
      const uint64_t m = ((uint64_t(1) << sh) + uint64_t(divisor) - 1) / uint64_t(divisor);
      if (m > UINT32_MAX || uint64_t(maxAbs) * m > UINT32_MAX) break;
      bool exact = true;
      for (int64_t v = 0; v <= maxAbs && exact; ++v)
        exact = int64_t((uint64_t(v) * m) >> sh) == v / divisor;
      if (exact) {
        magic = uint32_t(m);
        shift = sh;
        return;
      }
    }
  }
  // |sum| div divisor, clamped; `a` is already non-negative.
  uint8_t Map(int64_t a) const { return uint8_t(std::clamp<int64_t>(a / divisor, 0, 255)); }
};

// Sum over the 3 x 3 neighbourhood of one channel byte; l, c, r are the byte offsets of the
// left, centre and right neighbour in rows a (above), b (own) and d (below).
template <class Acc>
inline Acc Sum9(const int* k, const uint8_t* a, const uint8_t* b, const uint8_t* d, int l, int c,
                int r) {
  return Acc(k[0]) * a[l] + Acc(k[1]) * a[c] + Acc(k[2]) * a[r] + Acc(k[3]) * b[l] +
         Acc(k[4]) * b[c] + Acc(k[5]) * b[r] + Acc(k[6]) * d[l] + Acc(k[7]) * d[c] +
         Acc(k[8]) * d[r];
}

// One output row when every sum fits in 32 bits. The interior is a straight loop over the
// bytes of the row (neighbours 3 bytes apart) that the compiler vectorises.
PIXMILL_ROW_KERNEL void FilterRow32(const Plan& pl, const uint8_t* a, const uint8_t* b,
                                    const uint8_t* d, uint8_t* out, int w, int32_t* acc) {
  const int n = 3 * w;
  const int k0 = pl.k[0], k1 = pl.k[1], k2 = pl.k[2], k3 = pl.k[3], k4 = pl.k[4],
            k5 = pl.k[5], k6 = pl.k[6], k7 = pl.k[7], k8 = pl.k[8];
  for (int i = 3; i < n - 3; ++i)
    acc[i] = k0 * a[i - 3] + k1 * a[i] + k2 * a[i + 3] + k3 * b[i - 3] + k4 * b[i] +
             k5 * b[i + 3] + k6 * d[i - 3] + k7 * d[i] + k8 * d[i + 3];
  // First and last pixel: the missing neighbour repeats the pixel itself.
  const int last = 3 * (w - 1);
  const int right0 = w > 1 ? 3 : 0;
  const int leftLast = w > 1 ? last - 3 : 0;
  for (int ch = 0; ch < 3; ++ch) {
    acc[ch] = Sum9<int32_t>(pl.k, a, b, d, ch, ch, right0 + ch);
    if (w > 1) acc[last + ch] = Sum9<int32_t>(pl.k, a, b, d, leftLast + ch, last + ch, last + ch);
  }
  if (pl.divisor == 1) {
    for (int i = 0; i < n; ++i) out[i] = uint8_t(std::min(std::abs(acc[i]), 255));
  } else if (pl.magic != 0) {
    const uint32_t m = pl.magic;
    const int sh = pl.shift;
    for (int i = 0; i < n; ++i)
      out[i] = uint8_t(std::min((uint32_t(std::abs(acc[i])) * m) >> sh, 255u));
  } else if (!pl.lut.empty()) {
    const uint8_t* lut = pl.lut.data();
    for (int i = 0; i < n; ++i) out[i] = lut[std::abs(acc[i])];
  } else {
    for (int i = 0; i < n; ++i) out[i] = pl.Map(std::abs(acc[i]));
  }
}

// Any weights: 64-bit sums, one byte at a time.
void FilterRow64(const Plan& pl, const uint8_t* a, const uint8_t* b, const uint8_t* d,
                 uint8_t* out, int w) {
  for (int x = 0; x < w; ++x) {
    const int l = 3 * std::max(x - 1, 0), c = 3 * x, r = 3 * std::min(x + 1, w - 1);
    for (int ch = 0; ch < 3; ++ch) {
      const int64_t s = Sum9<int64_t>(pl.k, a, b, d, l + ch, c + ch, r + ch);
      out[c + ch] = pl.Map(s < 0 ? -s : s);
    }
  }
}

}  // namespace

namespace ImageOps {

const FilterPreset& FilterPresetAt(int index) {
  return kPresets[std::clamp(index, 0, 8)];
}

void ApplyFilterPreset(ImageBuffer& image, int index) {
  // Callers pass 0..8; anything else is treated as None rather than read out of range.
  if (index < 0 || index > 8) index = 0;
  ApplyFilter(image, kPresets[index]);
}

void ApplyFilter(ImageBuffer& image, const FilterPreset& preset) {
  if (image.IsEmpty()) return;
  if (!imaging_detail::ToRgb24(image)) return;
  const int w = image.Width(), h = image.Height();

  const Plan plan(preset);
  const bool narrow = plan.maxAbs <= std::numeric_limits<int32_t>::max();

  // Every output pixel is computed from the unchanged source.
  ImageBuffer out;
  if (!out.Allocate(w, h, PixelFormat::Rgb24)) {
    image.Clear();
    return;
  }
  imaging_detail::ZeroRowPadding(out);
  const ImageBuffer& src = image;
  imaging_detail::ParallelRows(h, int64_t(w) * 27, [&](int y0, int y1) {
    std::vector<int32_t> acc(narrow ? size_t(3) * size_t(w) : 0);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* a = src.Row(std::max(y - 1, 0));
      const uint8_t* b = src.Row(y);
      const uint8_t* d = src.Row(std::min(y + 1, h - 1));
      if (narrow)
        FilterRow32(plan, a, b, d, out.Row(y), w, acc.data());
      else
        FilterRow64(plan, a, b, d, out.Row(y), w);
    }
  });

  // The alpha channel is not touched: it moves over unchanged.
  if (image.HasAlpha()) out.SetAlphaChannel(std::move(image.Alpha()));
  image.Swap(out);
}

}  // namespace ImageOps
