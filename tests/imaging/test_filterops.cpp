/*
 * Checks the 3x3 convolution filters of ImageOps against hand-worked values and against Reference,
 * a plain per-pixel loop, for both the numbered presets and custom weight sets. Most inputs are
 * grey, so Reds, which reads one channel, sees the whole result. Noise supplies seeded
 * pseudo-random images for the comparisons. The tests cover edge repetition at borders, mirroring
 * of negative sums, sums past 32 bits, Bw1 conversion, alpha, indices outside the presets and the
 * thread budget, which the changing tests set back to 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "imaging/ImageOps.h"

namespace {

ImageBuffer Uniform(int w, int h, uint8_t v) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  b.FillBuffer(MakeColor(v, v, v));
  return b;
}

// Grey image from values given row by row.
ImageBuffer GreyImage(int w, int h, const std::vector<int>& v) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.Row(y) + 3 * x;
      // v must hold at least w * h values. Each value goes into all three channel bytes.
      p[0] = p[1] = p[2] = uint8_t(v[size_t(y * w + x)]);
    }
  return b;
}

// Reads byte 2 of each Rgb24 pixel, the red channel, row by row. For grey images it stands for the
// whole pixel.
std::vector<int> Reds(const ImageBuffer& b) {
  std::vector<int> r;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) r.push_back(b.Row(y)[3 * x + 2]);
  return r;
}

ImageBuffer Noise(int w, int h, uint32_t seed) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < 3 * w; ++i) {
      // A linear congruential step whose state bits 16 to 23 become the byte, so the same seed
      // always gives the same image.
      seed = seed * 1103515245u + 12345u;
      b.Row(y)[i] = uint8_t(seed >> 16);
    }
  return b;
}

// Straightforward per-pixel convolution, for comparison with the optimised rows.
ImageBuffer Reference(const ImageBuffer& src, const FilterPreset& f) {
  ImageBuffer out = src;
  const int w = src.Width(), h = src.Height();
  // Divisor 0 is treated as 1, matching the divisor-0 case in CustomWeightsAndDivisors.
  const int div = f.divisor == 0 ? 1 : f.divisor;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        long long sum = 0;
        for (int j = 0; j < 9; ++j) {
          // Weight j applies at column offset j % 3 - 1 and row offset j / 3 - 1, so k runs row by
          // row from the top left. Coordinates past a border are clamped, which repeats the edge
          // pixels.
          const int sx = std::clamp(x + j % 3 - 1, 0, w - 1);
          const int sy = std::clamp(y + j / 3 - 1, 0, h - 1);
          sum += (long long)f.k[j] * src.Row(sy)[3 * sx + ch];
        }
        // The sum is taken in 64 bits and mirrored by llabs before the integer division, then
        // clamped. For example, centre weight -3, divisor 2 and value 51 give |-153| / 2 = 76.
        out.Row(y)[3 * x + ch] = uint8_t(std::clamp<long long>(std::llabs(sum) / div, 0, 255));
      }
  return out;
}

// Compares only the three colour bytes per pixel, so it ignores alpha and format.
bool SamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y)
    if (!std::equal(a.Row(y), a.Row(y) + 3 * a.Width(), b.Row(y))) return false;
  return true;
}

}  // namespace

TEST(FilterPresets, UniformImages) {
  // Index, input value, expected output value everywhere.
  const struct {
    int index, in, out;
  } cases[] = {
      {0, 200, 200}, {1, 200, 200}, {2, 200, 0},   {3, 200, 200}, {4, 200, 200},
      {5, 200, 200}, {6, 200, 200}, {7, 200, 180}, {7, 255, 229}, {8, 200, 200},
  };
  // On a uniform image every window holds the same value, so the output is the value times the
  // weight sum divided by the divisor. Preset 2 gives 0, and preset 7 fits a factor of 0.9 with
  // truncation: 255 gives 229.5, which becomes 229.
  for (const auto& c : cases) {
    ImageBuffer b = Uniform(5, 4, uint8_t(c.in));
    ImageOps::ApplyFilterPreset(b, c.index);
    EXPECT_EQ(Reds(b), std::vector<int>(20, c.out)) << "preset " << c.index;
  }
}

// The bright centre pixel lies in its own window and in the window of each of its eight
// neighbours, so those nine pixels saturate to 255 and every other pixel stays 0.
TEST(FilterPresets, EdgeOfSinglePixel) {
  std::vector<int> v(25, 0);
  v[12] = 255;
  ImageBuffer b = GreyImage(5, 5, v);
  ImageOps::ApplyFilterPreset(b, 2);
  std::vector<int> expect(25, 0);
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x) expect[size_t(y * 5 + x)] = 255;
  EXPECT_EQ(Reds(b), expect);
}

TEST(FilterPresets, NegativeResponseIsMirroredAndEdgesRepeat) {
  // Emboss on one row: -3 L + C + 3 R, the row itself standing in above and below.
  ImageBuffer b = GreyImage(4, 1, {50, 50, 0, 0});
  // At x = 2 the window has L 50, C 0 and R 0, so the sum is -150, mirrored to 150. At x = 3 the
  // clamped right neighbour is 0 as well, so the result is 0.
  ImageOps::ApplyFilterPreset(b, 3);
  EXPECT_EQ(Reds(b), (std::vector<int>{50, 100, 150, 0}));

  // One column: Blur sees each row three times.
  b = GreyImage(1, 3, {0, 90, 0});
  // After clamping, each output window holds the 90 exactly once (the top pixel sees rows 0, 0,
  // 1), so all three pixels get the same 30.
  ImageOps::ApplyFilterPreset(b, 1);
  EXPECT_EQ(Reds(b), (std::vector<int>{30, 30, 30}));

  // A single pixel is all nine positions.
  const struct {
    int index, in, out;
  } single[] = {{7, 100, 90}, {8, 100, 100}, {2, 100, 0}, {5, 100, 100}};
  for (const auto& c : single) {
    b = GreyImage(1, 1, {c.in});
    ImageOps::ApplyFilterPreset(b, c.index);
    EXPECT_EQ(Reds(b), std::vector<int>{c.out}) << c.index;
  }
}

TEST(FilterPresets, MatchPerPixelConvolution) {
  const ImageBuffer src = Noise(37, 23, 7);
  for (int i = 0; i < 9; ++i) {
    ImageBuffer b = src;
    ImageOps::ApplyFilterPreset(b, i);
    EXPECT_TRUE(SamePixels(b, Reference(src, ImageOps::FilterPresetAt(i)))) << "preset " << i;
  }
  // Two-pixel-wide and -high images have no interior.
  for (auto [w, h] : {std::pair{2, 5}, std::pair{5, 2}, std::pair{1, 4}}) {
    // Every pixel of these sizes lies on a border, so each one goes through the clamped path.
    const ImageBuffer s = Noise(w, h, 99);
    ImageBuffer b = s;
    ImageOps::ApplyFilterPreset(b, 3);
    EXPECT_TRUE(SamePixels(b, Reference(s, ImageOps::FilterPresetAt(3)))) << w << "x" << h;
  }
}

TEST(Filter, CustomWeightsAndDivisors) {
  const struct {
    FilterPreset f;
    int in, out;
  } cases[] = {
      {{{0, 0, 0, 0, 3, 0, 0, 0, 0}, 0}, 50, 150},   // divisor 0 is taken as 1
      {{{0, 0, 0, 0, -3, 0, 0, 0, 0}, 2}, 51, 76},   // |-153| div 2
      {{{0, 0, 0, 0, 1, 0, 0, 0, 0}, -1}, 80, 0},    // a negative quotient clamps to 0
      // Weights whose sums do not fit in 32 bits.
      {{{0, 0, 0, 0, INT_MAX, 0, 0, 0, 0}, INT_MAX}, 255, 255},
      {{{INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN}, INT_MAX},
       200, 255},
  };
  // The INT_MIN case sums 9 × 200 × INT_MIN, which does not fit in 32 bits. Its magnitude divided
  // by INT_MAX is about 1800, which clamps to 255.
  for (const auto& c : cases) {
    ImageBuffer b = Uniform(4, 3, uint8_t(c.in));
    ImageOps::ApplyFilter(b, c.f);
    EXPECT_EQ(Reds(b), std::vector<int>(12, c.out)) << c.f.k[4] << "/" << c.f.divisor;
  }
  // Large weights on a varied image agree with 64-bit arithmetic.
  const FilterPreset big{{INT_MAX, -5, 0, 1 << 30, 7, -(1 << 30), 0, 0, INT_MIN}, 1 << 28};
  const ImageBuffer src = Noise(9, 6, 3);
  ImageBuffer b = src;
  ImageOps::ApplyFilter(b, big);
  EXPECT_TRUE(SamePixels(b, Reference(src, big)));
}

TEST(Filter, KeepsAlphaAndConvertsBw1) {
  ImageBuffer b;
  ASSERT_TRUE(b.Allocate(3, 1, PixelFormat::Bw1));
  b.Row(0)[0] = 0x40;  // black, white, black
  b.SetAlpha(2, 0, 9);
  // Bit 0x40 makes pixel 1 white. After edge clamping, each of the three windows holds one white
  // column, so every pixel becomes 255 / 3 = 85. Alpha is carried through unfiltered.
  ImageOps::ApplyFilterPreset(b, 1);
  ASSERT_EQ(b.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(Reds(b), (std::vector<int>{85, 85, 85}));
  EXPECT_EQ(b.AlphaAt(2, 0), 9);
  EXPECT_FALSE(b.Alpha().AlphaFull());
}

TEST(Filter, IndexOutsidePresetsChangesNothing) {
  const ImageBuffer src = Noise(6, 4, 5);
  // Only indices 0 to 8 name presets. Any other index leaves the image as it was.
  for (int index : {-1, 9, 12}) {
    ImageBuffer b = src;
    ImageOps::ApplyFilterPreset(b, index);
    EXPECT_TRUE(SamePixels(b, src)) << index;
  }
}

TEST(Filter, ResultDoesNotDependOnThreads) {
  const ImageBuffer src = Noise(611, 409, 11);
  ImageOps::SetThreadBudget(1);
  ImageBuffer one = src;
  ImageOps::ApplyFilterPreset(one, 6);
  ImageOps::SetThreadBudget(3);
  ImageBuffer three = src;
  ImageOps::ApplyFilterPreset(three, 6);
  // Set back to 0 because the budget outlives this test.
  ImageOps::SetThreadBudget(0);
  EXPECT_TRUE(SamePixels(one, three));
  EXPECT_TRUE(SamePixels(one, Reference(src, ImageOps::FilterPresetAt(6))));
}
