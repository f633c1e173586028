#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

#include "imaging/ImageOps.h"

namespace {

using Rgb = std::array<int, 3>;  // red, green, blue

// One row of pixels, given as (R, G, B).
ImageBuffer MakeRow(const std::vector<Rgb>& px) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(int(px.size()), 1, PixelFormat::Rgb24));
  for (size_t i = 0; i < px.size(); ++i) {
    uint8_t* p = b.Row(0) + 3 * i;
    p[0] = uint8_t(px[i][2]);
    p[1] = uint8_t(px[i][1]);
    p[2] = uint8_t(px[i][0]);
  }
  return b;
}

Rgb At(const ImageBuffer& b, int x, int y = 0) {
  const uint8_t* p = b.Row(y) + 3 * x;
  return {p[2], p[1], p[0]};
}

Rgb Grey(int v) { return {v, v, v}; }

Rgb Colorized(const Rgb& in, int hue, int sat, double lum) {
  ImageBuffer b = MakeRow({in});
  ImageOps::Colorize(b, hue, sat, lum);
  return At(b, 0);
}

Rgb Adjusted(const Rgb& in, int brightness, int contrast, int saturation) {
  ImageBuffer b = MakeRow({in});
  ImageOps::AdjustBrightnessContrastSaturation(b, brightness, contrast, saturation);
  return At(b, 0);
}

}  // namespace

TEST(Colorize, WorkedExamples) {
  const struct {
    Rgb in;
    int hue, sat;
    double lum;
    Rgb out;
  } cases[] = {
      // Saturation 0 gives grey: white 99 -> 255, grey 128 has L = 50 -> 129.
      {Grey(255), 0, 0, 1, Grey(255)},
      {Grey(0), 0, 0, 1, Grey(0)},
      {Grey(128), 0, 0, 1, Grey(129)},
      // Hue 120, full saturation on white: pure green.
      {Grey(255), 120, 99, 1, {0, 255, 0}},
      // Hue 30, saturation 50 on white: V 99, p 49, t 74.
      {Grey(255), 30, 50, 1, {255, 191, 126}},
      // Hue outside 0..359 wraps around; 360 is 0 (red sector).
      {Grey(255), -240, 99, 1, {0, 255, 0}},
      {Grey(255), 480, 99, 1, {0, 255, 0}},
      {Grey(255), 360, 99, 1, {255, 0, 0}},
      // Values further out are reduced fully: -1000 is 80 (sector 1, q = 66).
      {Grey(255), -1000, 99, 1, {170, 255, 0}},
      // Saturation and value are clamped to 0..99.
      {Grey(255), 120, 500, 1, {0, 255, 0}},
      {Grey(255), 120, -5, 1, Grey(255)},
      // Luminosity 10 lifts any L >= 10 to the full value; grey 26 has L = 10, grey 25 L = 9.
      {Grey(26), 0, 0, 10, Grey(255)},
      {Grey(25), 0, 0, 10, Grey(232)},
      {Grey(255), 0, 0, -1, Grey(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Colorized(c.in, c.hue, c.sat, c.lum), c.out)
        << "hue " << c.hue << " sat " << c.sat << " lum " << c.lum;
  }
}

TEST(Colorize, ConvertsBw1AndKeepsAlpha) {
  ImageBuffer b;
  ASSERT_TRUE(b.Allocate(9, 1, PixelFormat::Bw1));
  b.Row(0)[0] = 0x80;
  b.Row(0)[1] = 0x00;
  b.SetAlpha(1, 0, 33);
  ImageOps::Colorize(b, 120, 99, 1);
  ASSERT_EQ(b.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(At(b, 0), (Rgb{0, 255, 0}));
  EXPECT_EQ(At(b, 1), Grey(0));
  EXPECT_EQ(b.AlphaAt(1, 0), 33);
  EXPECT_EQ(b.AlphaAt(0, 0), 255);
}

TEST(Adjust, NeutralSettingsKeepEveryValue) {
  std::vector<Rgb> px;
  for (int v = 0; v < 256; ++v) px.push_back({v, (v * 37) & 255, 255 - v});
  const ImageBuffer src = MakeRow(px);
  ImageBuffer b = src;
  ImageOps::AdjustBrightnessContrastSaturation(b, 0, 0, 0);
  for (int x = 0; x < 256; ++x) ASSERT_EQ(At(b, x), At(src, x)) << x;
}

TEST(Adjust, WorkedExamples) {
  const struct {
    Rgb in;
    int brightness, contrast, saturation;
    Rgb out;
  } cases[] = {
      // Brightness -100: every pixel becomes T[1] = C[1] = 1.
      {{200, 30, 255}, -100, 0, 0, Grey(1)},
      {Grey(0), -100, 0, 0, Grey(1)},
      // Brightness 50: bf 384; j 100 -> 149, j 0 -> 0, j 255 -> 255.
      {{100, 0, 255}, 50, 0, 0, {149, 0, 255}},
      // Contrast 100 is taken as 99: pivot 170, k about 63.66.
      {{172, 171, 167}, 100, 0, 0, {255, 255, 255}},  // brightness 100 moves them first
      {{172, 171, 167}, 0, 100, 0, {255, 234, 0}},
      {{168, 169, 170}, 0, 100, 0, {43, 106, 170}},
      {{172, 171, 167}, 0, 99, 0, {255, 234, 0}},
      // Contrast 50: k = sqrt(2); 100 -> 71, 200 -> 212.
      {{100, 200, 170}, 0, 50, 0, {71, 212, 170}},
      // Contrast -100 flattens everything to the pivot.
      {{0, 100, 255}, 0, -100, 0, Grey(170)},
      // Saturation 100 doubles the distance from the mean (mean 100).
      {{200, 100, 0}, 0, 0, 100, {255, 100, 0}},
      {{110, 100, 90}, 0, 0, 100, {120, 100, 80}},
      // Saturation -100: every channel becomes the mean.
      {{200, 100, 0}, 0, 0, -100, Grey(100)},
      // Extreme arguments saturate instead of overflowing.
      // (A value 0 sits below the brightness pivot j = 1, so it moves the other way.)
      {{200, 100, 0}, INT_MAX, 0, 0, {255, 255, 0}},
      {{200, 100, 0}, INT_MIN, 0, 0, {0, 0, 255}},
      {{200, 100, 0}, 0, 0, INT_MAX, {255, 100, 0}},
      {{200, 100, 0}, 0, 0, INT_MIN, {0, 100, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Adjusted(c.in, c.brightness, c.contrast, c.saturation), c.out)
        << c.brightness << " " << c.contrast << " " << c.saturation;
  }
}

TEST(ColourOps, ResultDoesNotDependOnThreads) {
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(701, 503, PixelFormat::Rgb24));
  uint32_t seed = 12345;
  for (int y = 0; y < src.Height(); ++y)
    for (int i = 0; i < 3 * src.Width(); ++i) {
      seed = seed * 1103515245u + 12345u;
      src.Row(y)[i] = uint8_t(seed >> 16);
    }
  std::vector<ImageBuffer> results;
  for (int threads : {1, 4}) {
    ImageOps::SetThreadBudget(threads);
    ImageBuffer b = src;
    ImageOps::AdjustBrightnessContrastSaturation(b, 20, 30, 150);
    ImageOps::Colorize(b, 200, 60, 1.3);
    results.push_back(std::move(b));
  }
  ImageOps::SetThreadBudget(0);
  for (int y = 0; y < src.Height(); ++y)
    ASSERT_TRUE(std::equal(results[0].Row(y), results[0].Row(y) + 3 * src.Width(),
                           results[1].Row(y)))
        << y;
}
