#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageOps.h"
#include "imaging/ResampleInternal.h"

namespace {

using RF = ResampleFilter;

// Rgb24 image whose pixel (x, y) is (blue, green, red) = fn(x, y).
template <class Fn>
ImageBuffer MakeRgb(int w, int h, Fn fn) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::array<int, 3> p = fn(x, y);
      for (int c = 0; c < 3; ++c) b.Row(y)[3 * x + c] = uint8_t(p[size_t(c)]);
    }
  return b;
}

ImageBuffer GreyRow(std::vector<int> values) {
  return MakeRgb(int(values.size()), 1, [&](int x, int) {
    const int v = values[size_t(x)];
    return std::array<int, 3>{v, v, v};
  });
}

std::array<int, 3> Px(const ImageBuffer& b, int x, int y) {
  const uint8_t* p = b.Row(y) + 3 * x;
  return {p[0], p[1], p[2]};
}

// The first channel of a row of an Rgb24 (or every byte of a Gray8) image.
std::vector<int> Row0(const ImageBuffer& b, int y = 0) {
  std::vector<int> v;
  const int step = b.Format() == PixelFormat::Rgb24 ? 3 : 1;
  for (int x = 0; x < b.Width(); ++x) v.push_back(b.Row(y)[step * x]);
  return v;
}

ImageBuffer RandomImage(int w, int h, PixelFormat f, unsigned seed) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, f));
  std::mt19937 rng(seed);
  const int bytes = f == PixelFormat::Rgb24 ? 3 * w : w;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < bytes; ++x) b.Row(y)[x] = uint8_t(rng() & 0xFF);
  return b;
}

bool SamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Format() != b.Format()) return false;
  const size_t used = a.Format() == PixelFormat::Bw1 ? (size_t(a.Width()) + 7) / 8
                      : a.Format() == PixelFormat::Rgb24 ? size_t(a.Width()) * 3
                                                         : size_t(a.Width());
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), used) != 0) return false;
  return true;
}

const RF kKernelFilters[] = {RF::rfTriangle, RF::rfHermite, RF::rfBell,    RF::rfBSpline,
                             RF::rfLanczos3, RF::rfMitchell, RF::rfNearest, RF::rfLinear};

class ResampleTest : public ::testing::Test {
 protected:
  void TearDown() override { ImageOps::SetThreadBudget(0); }
};

TEST_F(ResampleTest, TargetSizeResolution) {
  struct Case {
    int W, H, width, height, ew, eh;
  };
  const Case cases[] = {
      {800, 600, -1, 300, 400, 300},
      {801, 600, -1, 300, 400, 300},   // trunc(300 * 801 / 600)
      {801, 600, 400, -1, 400, 299},   // trunc(400 * 600 / 801)
      {800, 600, 0, 100, 800, 100},
      {800, 600, 100, 0, 100, 600},
      {800, 600, -5, 7, 5, 7},
      {1000, 10, -1, 1, 100, 1},
      {10, 1000, -1, 1, 1, 1},        // width trunc(10 / 1000) = 0 becomes 1, height follows
      {10, 1000, 1, -1, 1, 100},
      {800, 600, -1, 0, 800, 600},    // keeping the height keeps the width too
      {800, 600, -2, -3, 800, 600},   // both negative: unchanged
  };
  for (const Case& c : cases) {
    ImageBuffer b;
    ASSERT_TRUE(b.Allocate(c.W, c.H, PixelFormat::Rgb24));
    b.FillBuffer(0x102030);
    ImageOps::Resample(b, c.width, c.height, RF::rfNone);
    EXPECT_EQ(b.Width(), c.ew) << c.W << "x" << c.H << " (" << c.width << "," << c.height << ")";
    EXPECT_EQ(b.Height(), c.eh) << c.W << "x" << c.H << " (" << c.width << "," << c.height << ")";
  }
}

TEST_F(ResampleTest, TargetNoBufferCanHoldEmptiesTheImage) {
  const int sizes[][2] = {{2000000000, 2000000000}, {300000000, 1}, {1, 300000000}, {-1, 2000000000}};
  for (RF f : {RF::rfNone, RF::rfLanczos3, RF::rfFastLinear, RF::rfBicubic, RF::rfProjectBW})
    for (const auto& s : sizes) {
      ImageBuffer b = RandomImage(10, 10, PixelFormat::Rgb24, 5);
      ImageOps::Resample(b, s[0], s[1], f);
      EXPECT_TRUE(b.IsEmpty()) << int(f) << " " << s[0] << "x" << s[1];
    }
}

TEST_F(ResampleTest, EmptyAndSameSizeLeaveTheImageAlone) {
  ImageBuffer empty;
  ImageOps::Resample(empty, 10, 10, RF::rfLanczos3);
  EXPECT_TRUE(empty.IsEmpty());

  ImageBuffer b = RandomImage(5, 4, PixelFormat::Rgb24, 1);
  const uint8_t* bits = b.Bits();
  ImageOps::Resample(b, 5, 4, RF::rfLanczos3);
  ImageOps::Resample(b, 0, 0, RF::rfLanczos3);
  EXPECT_EQ(b.Bits(), bits);
}

TEST_F(ResampleTest, TriangleEnlargingTwoToThree) {
  ImageBuffer b = MakeRgb(2, 1, [](int x, int) {
    return x == 0 ? std::array<int, 3>{10, 20, 31} : std::array<int, 3>{21, 40, 50};
  });
  ImageOps::Resample(b, 3, 1, RF::rfTriangle);
  ASSERT_EQ(b.Width(), 3);
  EXPECT_EQ(Px(b, 0, 0), (std::array<int, 3>{10, 20, 31}));
  EXPECT_EQ(Px(b, 1, 0), (std::array<int, 3>{15, 30, 40}));  // weights 128 + 128, truncated
  EXPECT_EQ(Px(b, 2, 0), (std::array<int, 3>{21, 40, 50}));
}

TEST_F(ResampleTest, MitchellWeightsAndAsymmetricMirror) {
  // Same width: weights 14, 228, 14. Left of column 0 mirrors to column 1; right of the
  // last column maps to the last column itself.
  ImageBuffer b = GreyRow({0, 255, 0});
  ImageOps::Resample(b, 0, 2, RF::rfMitchell);
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 2);
  EXPECT_EQ(Row0(b, 0), (std::vector<int>{27, 227, 13}));
  EXPECT_EQ(Row0(b, 1), (std::vector<int>{27, 227, 13}));
}

TEST_F(ResampleTest, ExtremeReductionGivesTheWindowMeanNotBlack) {
  for (RF f : {RF::rfLanczos3, RF::rfTriangle, RF::rfBSpline}) {
    ImageBuffer wide = MakeRgb(6000, 2, [](int, int) { return std::array<int, 3>{200, 90, 7}; });
    ImageOps::Resample(wide, 10, 2, f);
    ASSERT_EQ(wide.Width(), 10);
    for (int x = 0; x < 10; ++x) EXPECT_EQ(Px(wide, x, 1), (std::array<int, 3>{200, 90, 7}));

    ImageBuffer tall = MakeRgb(1, 6000, [](int, int) { return std::array<int, 3>{40, 41, 42}; });
    ImageOps::Resample(tall, 1, 10, f);
    ASSERT_EQ(tall.Height(), 10);
    for (int y = 0; y < 10; ++y) EXPECT_EQ(Px(tall, 0, y), (std::array<int, 3>{40, 41, 42}));
  }
  // A ramp: every pixel is the truncated mean of its (mirrored) window, so it lies between
  // the ramp's extremes and the result keeps rising.
  ImageBuffer ramp = MakeRgb(6000, 1, [](int x, int) {
    const int v = x * 256 / 6000;
    return std::array<int, 3>{v, v, v};
  });
  ImageOps::Resample(ramp, 10, 1, RF::rfLanczos3);
  const std::vector<int> r = Row0(ramp);
  for (int x = 1; x < 9; ++x) EXPECT_LT(r[size_t(x)], r[size_t(x) + 1]);
  EXPECT_GT(r[0], 0);
}

TEST_F(ResampleTest, NearestPicksTruncatedPositions) {
  ImageBuffer b = GreyRow({10, 20, 30, 40});
  ImageOps::Resample(b, 2, 1, RF::rfNone);
  EXPECT_EQ(Row0(b), (std::vector<int>{10, 30}));

  ImageBuffer up = GreyRow({10, 20});
  ImageOps::Resample(up, 5, 1, RF::rfNone);  // rx = 0.4: columns 0, 0, 0, 1, 1
  EXPECT_EQ(Row0(up), (std::vector<int>{10, 10, 10, 20, 20}));
}

TEST_F(ResampleTest, FastLinearFixedPoint) {
  // Width unchanged: every pixel but the last of a row is the mean of two neighbours.
  ImageBuffer same = GreyRow({10, 21, 40, 7});
  ImageOps::Resample(same, 4, 3, RF::rfFastLinear);
  ASSERT_EQ(same.Height(), 3);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(Row0(same, y), (std::vector<int>{15, 30, 23, 7}));

  // Enlarging: the fraction is applied with an arithmetic shift (rounding toward -inf).
  ImageBuffer up = GreyRow({10, 1});
  ImageOps::Resample(up, 4, 1, RF::rfFastLinear);
  EXPECT_EQ(Row0(up), (std::vector<int>{10, 5, 1, 1}));

  // Reducing: inclusive windows x0 .. x1, x1 = trunc(min(i + 1, m - 1) / cx + 1e-10).
  ImageBuffer down = GreyRow({10, 20, 31, 50});
  ImageOps::Resample(down, 2, 1, RF::rfFastLinear);
  EXPECT_EQ(Row0(down), (std::vector<int>{20, 31}));
}

TEST_F(ResampleTest, AreaSchemesRoundHalfToEven) {
  struct Case {
    RF filter;
    std::vector<int> src;
    int w;
    std::vector<int> expected;
  };
  const Case cases[] = {
      // Enlarging 2 -> 4 samples at the far edges 0.5, 1, 1.5, 2 of each target pixel.
      {RF::rfBilinear, {10, 23}, 4, {16, 23, 23, 23}},    // 16.5 -> 16
      {RF::rfBilinear, {10, 21}, 4, {16, 21, 21, 21}},    // 15.5 -> 16
      {RF::rfBicubic, {10, 23}, 4, {16, 23, 25, 23}},     // Keys: 24.625 at the third
      // Reducing averages the covered area.
      {RF::rfBilinear, {10, 13, 10, 11}, 2, {12, 10}},    // 11.5 -> 12, 10.5 -> 10
      {RF::rfBicubic, {10, 13, 10, 11}, 2, {12, 10}},
  };
  for (const Case& c : cases) {
    ImageBuffer b = GreyRow(c.src);
    ImageOps::Resample(b, c.w, 1, c.filter);
    EXPECT_EQ(Row0(b), c.expected) << int(c.filter);
  }
}

TEST_F(ResampleTest, BilinearKeepsTransparentColourOut) {
  // 2 x 2: a transparent red pixel at (0, 0), opaque blue elsewhere.
  auto make = [] {
    ImageBuffer b = MakeRgb(2, 2, [](int x, int y) {
      return (x == 0 && y == 0) ? std::array<int, 3>{0, 0, 255} : std::array<int, 3>{255, 0, 0};
    });
    return b;
  };
  ImageBuffer plain = make();
  ImageOps::Resample(plain, 4, 4, RF::rfBilinear);
  EXPECT_GT(Px(plain, 0, 0)[2], 0);  // without alpha the red bleeds in

  ImageBuffer b = make();
  b.SetAlpha(0, 0, 0);
  ImageOps::Resample(b, 4, 4, RF::rfBilinear);
  ASSERT_TRUE(b.HasAlpha());
  EXPECT_EQ(Px(b, 0, 0), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(b.AlphaAt(0, 0), 191);  // the alpha channel itself interpolates plainly
  EXPECT_EQ(b.AlphaAt(3, 3), 255);
  EXPECT_FALSE(b.Alpha().AlphaFull());
}

TEST_F(ResampleTest, AlphaFollowsWithTheSameFilter) {
  ImageBuffer b = GreyRow({10, 20, 30, 40});
  for (int x = 0; x < 4; ++x) b.SetAlpha(x, 0, uint8_t(x * 80));
  ImageOps::Resample(b, 2, 1, RF::rfNone);
  ASSERT_TRUE(b.HasAlpha());
  EXPECT_EQ(b.AlphaAt(0, 0), 0);
  EXPECT_EQ(b.AlphaAt(1, 0), 160);
  EXPECT_FALSE(b.Alpha().AlphaFull());

  ImageBuffer t = GreyRow({0, 0});
  t.SetAlpha(0, 0, 0);
  ImageOps::Resample(t, 3, 1, RF::rfTriangle);
  ASSERT_EQ(t.Alpha().Width(), 3);
  EXPECT_EQ(t.AlphaAt(0, 0), 0);
  EXPECT_EQ(t.AlphaAt(1, 0), 127);
  EXPECT_EQ(t.AlphaAt(2, 0), 255);

  // An opaque alpha channel stays opaque and keeps its flag with every filter.
  for (int f = int(RF::rfNone); f <= int(RF::rfProjectWB); ++f) {
    ImageBuffer o = RandomImage(7, 5, PixelFormat::Rgb24, 3);
    o.Alpha();
    ImageOps::Resample(o, 11, 3, RF(f));
    ASSERT_TRUE(o.HasAlpha()) << f;
    EXPECT_EQ(o.Alpha().Width(), 11);
    EXPECT_EQ(o.Alpha().Height(), 3);
    EXPECT_TRUE(o.Alpha().AlphaFull()) << f;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 11; ++x) EXPECT_EQ(o.AlphaAt(x, y), 255) << f;
  }
}

TEST_F(ResampleTest, BilevelSources) {
  auto bw = [](std::vector<int> bits) {
    ImageBuffer b;
    EXPECT_TRUE(b.Allocate(int(bits.size()), 1, PixelFormat::Bw1));
    b.FillBuffer(0);
    for (size_t x = 0; x < bits.size(); ++x) b.SetBwPixel(int(x), 0, bits[x] != 0);
    return b;
  };
  ImageBuffer n = bw({1, 0, 0, 1, 1, 0, 1, 0});
  ImageOps::Resample(n, 4, 1, RF::rfNone);
  ASSERT_EQ(n.Format(), PixelFormat::Bw1);
  EXPECT_EQ(n.Row(0)[0] & 0xF0, 0xB0);  // columns 0, 2, 4, 6: 1 0 1 1

  ImageBuffer l = bw({1, 1, 1, 1});
  ImageOps::Resample(l, 9, 1, RF::rfLanczos3);
  ASSERT_EQ(l.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(Row0(l), std::vector<int>(9, 255));

  // Both axes reduced: the mean of a box window (here columns 0..1 and 1..3).
  ImageBuffer box;
  ASSERT_TRUE(box.Allocate(4, 4, PixelFormat::Bw1));
  box.FillBuffer(0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) box.SetBwPixel(x, y, true);
  ImageOps::Resample(box, 2, 2, RF::rfBilinear);
  ASSERT_EQ(box.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(Row0(box, 0), (std::vector<int>{255, 85}));
  EXPECT_EQ(Px(box, 1, 1), (std::array<int, 3>{85, 85, 85}));

  // One axis enlarged: linear interpolation on both.
  ImageBuffer li = bw({1, 0});
  ImageOps::Resample(li, 4, 1, RF::rfFastLinear);
  EXPECT_EQ(Row0(li), (std::vector<int>{255, 127, 0, 0}));
}

TEST_F(ResampleTest, Projections) {
  const int light = 200, dark = 20;
  ImageBuffer src = GreyRow({light, dark, dark, light});
  ImageBuffer bw = src, wb = src;
  ImageOps::Resample(bw, 2, 1, RF::rfProjectBW);  // windows: column 0; columns 0..2
  ImageOps::Resample(wb, 2, 1, RF::rfProjectWB);
  ASSERT_EQ(bw.Format(), PixelFormat::Bw1);
  EXPECT_TRUE(bw.BwPixel(0, 0));
  EXPECT_FALSE(bw.BwPixel(1, 0));
  ASSERT_EQ(wb.Format(), PixelFormat::Bw1);
  EXPECT_TRUE(wb.BwPixel(0, 0));
  EXPECT_TRUE(wb.BwPixel(1, 0));

  ImageBuffer mixed = MakeRgb(2, 1, [](int x, int) {
    return x == 0 ? std::array<int, 3>{20, 200, 20} : std::array<int, 3>{129, 129, 129};
  });
  ImageBuffer m1 = mixed, m2 = mixed;
  ImageOps::Resample(m1, 1, 1, RF::rfProjectBW);  // not all channels below 128: white
  ImageOps::Resample(m2, 3, 1, RF::rfProjectWB);
  EXPECT_TRUE(m1.BwPixel(0, 0));
  EXPECT_FALSE(m2.BwPixel(0, 0));  // column 0 only, not all channels above 128
  EXPECT_FALSE(m2.BwPixel(1, 0));  // X(0) .. X(1) = column 0 again
  EXPECT_TRUE(m2.BwPixel(2, 0));   // columns 0..1
}

TEST_F(ResampleTest, SinglePixelSourceFillsTheTarget) {
  for (RF f : {RF::rfLanczos3, RF::rfFastLinear, RF::rfBicubic, RF::rfMitchell}) {
    ImageBuffer b = MakeRgb(1, 1, [](int, int) { return std::array<int, 3>{3, 140, 250}; });
    ImageOps::Resample(b, 4, 3, f);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(Px(b, x, y), (std::array<int, 3>{3, 140, 250}));
  }
}

// The fast kernel passes against the plain per-pixel reference, on both formats and in
// both directions, including strong reductions and one axis kept.
TEST_F(ResampleTest, KernelPassesMatchReference) {
  struct Size {
    int W, H, w, h;
  };
  // Widths not a multiple of the vector steps, windows of one to several vector blocks.
  const Size sizes[] = {{37, 23, 80, 51}, {97, 61, 13, 9},  {40, 30, 40, 77},
                        {1200, 3, 2, 5},  {301, 7, 64, 4}, {6000, 2, 1280, 1}};
  using resample::SimdLevel;
  for (SimdLevel level : {SimdLevel::Best, SimdLevel::Sse2, SimdLevel::Plain}) {
    resample::LimitSimd(level);
    for (RF f : kKernelFilters)
      for (const Size& s : sizes)
        for (PixelFormat fmt : {PixelFormat::Rgb24, PixelFormat::Gray8}) {
          const ImageBuffer src = RandomImage(s.W, s.H, fmt, unsigned(s.W * 7 + int(f)));
          ImageBuffer fast, ref;
          ASSERT_TRUE(resample::KernelResample(src, fast, s.w, s.h, f));
          ASSERT_TRUE(resample::KernelResampleReference(src, ref, s.w, s.h, f));
          EXPECT_TRUE(SamePixels(fast, ref)) << int(f) << " " << s.W << "x" << s.H << "->"
                                             << s.w << "x" << s.h << " level " << int(level);
        }
  }
  resample::LimitSimd(SimdLevel::Best);
}

// The enlarging area path reuses each source row's horizontal samples; the result must be
// the one of sampling every cell directly. Sizes mix enlarged and reduced directions.
TEST_F(ResampleTest, AreaPathsMatchReference) {
  struct Size {
    int W, H, w, h;
  };
  const Size sizes[] = {{23, 17, 61, 40}, {10, 9, 33, 29}, {31, 20, 70, 11}, {31, 20, 9, 57}};
  for (bool cubic : {false, true})
    for (const Size& s : sizes)
      for (PixelFormat fmt : {PixelFormat::Rgb24, PixelFormat::Gray8}) {
        const ImageBuffer src = RandomImage(s.W, s.H, fmt, unsigned(s.w + s.h));
        ImageBuffer fast, ref;
        ASSERT_TRUE(resample::AreaResample(src, fast, s.w, s.h, cubic, nullptr));
        ASSERT_TRUE(resample::AreaResampleReference(src, ref, s.w, s.h, cubic));
        EXPECT_TRUE(SamePixels(fast, ref))
            << cubic << " " << s.W << "x" << s.H << "->" << s.w << "x" << s.h;
      }
}

// The area rule written out plainly, pixel by pixel, as the independent check of the fast
// paths: one segment per step of the walk, each step ending at the nearer boundary (the
// target one when next source + 0.0001 >= next target), stored in walk order and belonging
// to the target pixel the step starts in.
struct RuleSegment {
  int target, src;
  double len, frac;
};

std::vector<RuleSegment> WalkAxis(int n, int m) {
  const double factor = double(n) / double(m);
  std::vector<RuleSegment> segs;
  double pos = 0.0;
  int col = 0;
  for (int t = 1; t <= m;) {
    const double nextSrc = col + 1.0, nextTgt = t * factor;
    if (nextSrc + 0.0001 >= nextTgt) {
      segs.push_back({t - 1, std::min(col, n - 1), nextTgt - pos, nextTgt - col});
      pos = nextTgt;
      ++t;
    } else {
      segs.push_back({t - 1, std::min(col, n - 1), nextSrc - pos, 1.0});
      pos = nextSrc;
      ++col;
    }
  }
  return segs;
}

double KeysRule(double a, double b, double c, double d, double t) {
  const double u = std::fabs(t + 1.0), v = std::fabs(t), w = std::fabs(t - 1.0),
               z = std::fabs(t - 2.0);
  const double s = a * (5.0 * u * u - u * u * u - 8.0 * u + 4.0) +
                   b * (v * v * v - 2.0 * v * v + 1.0) + c * (w * w * w - 2.0 * w * w + 1.0) +
                   d * (5.0 * z * z - z * z * z - 8.0 * z + 4.0);
  return std::clamp(s, 0.0, 255.0);
}

ImageBuffer AreaByTheRule(const ImageBuffer& src, int w, int h, bool cubic) {
  const int W = src.Width(), H = src.Height(), C = resample::Channels(src);
  const double ax = double(W) / w, ay = double(H) / h;
  const bool ex = ax < 1.0, ey = ay < 1.0;
  const std::vector<RuleSegment> cols = WalkAxis(W, w), rows = WalkAxis(H, h);
  auto p = [&](int x, int y, int c) {
    return double(src.Row(std::clamp(y, 0, H - 1))[std::clamp(x, 0, W - 1) * C + c]);
  };
  // Interpolation along x within source row y.
  auto alongX = [&](int col, double fx, int y, int c) {
    if (!ex) return p(col, y, c);
    if (cubic)
      return double(std::nearbyint(KeysRule(p(col - 1, y, c), p(col, y, c), p(col + 1, y, c),
                                            p(col + 2, y, c), fx)));
    return (1.0 - fx) * p(col, y, c) + fx * p(col + 1, y, c);
  };
  ImageBuffer out;
  EXPECT_TRUE(out.Allocate(w, h, src.Format()));
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      for (int c = 0; c < C; ++c) {
        double acc = 0.0;
        for (const RuleSegment& r : rows) {
          if (r.target != j) continue;
          for (const RuleSegment& s : cols) {
            if (s.target != i) continue;
            double v;
            if (!ey) {
              v = cubic && ex ? KeysRule(p(s.src - 1, r.src, c), p(s.src, r.src, c),
                                         p(s.src + 1, r.src, c), p(s.src + 2, r.src, c), s.frac)
                              : alongX(s.src, s.frac, r.src, c);
            } else if (cubic) {
              v = KeysRule(alongX(s.src, s.frac, r.src - 1, c), alongX(s.src, s.frac, r.src, c),
                           alongX(s.src, s.frac, r.src + 1, c),
                           alongX(s.src, s.frac, r.src + 2, c), r.frac);
            } else {
              v = (1.0 - r.frac) * alongX(s.src, s.frac, r.src, c) +
                  r.frac * alongX(s.src, s.frac, r.src + 1, c);
            }
            acc += (s.len * r.len) * v;
          }
        }
        out.Row(j)[i * C + c] =
            uint8_t(std::nearbyint(std::clamp(acc * (1.0 / (ax * ay)), 0.0, 255.0)));
      }
  return out;
}

// Where a target boundary lands just past a source boundary (36 -> 56: 42 x 36 / 56 =
// 27.000000000000004), the passed source boundary still ends a step of its own, a segment
// of negative length in the next target pixel. It moves exact .5 ties only.
TEST_F(ResampleTest, AreaSchemesFollowTheWalkRule) {
  struct Size {
    int W, H, w, h;
  };
  const Size sizes[] = {{36, 14, 56, 50}, {14, 36, 50, 56}, {56, 50, 36, 14},
                        {36, 20, 56, 9},  {7, 3, 10, 11},   {23, 17, 61, 40}};
  // Seeds whose pixels hit such ties with both filters.
  for (unsigned seed : {0u, 18u, 85u})
    for (bool cubic : {false, true})
      for (const Size& s : sizes)
        for (PixelFormat fmt : {PixelFormat::Rgb24, PixelFormat::Gray8}) {
          const ImageBuffer src = RandomImage(s.W, s.H, fmt, seed);
          const ImageBuffer rule = AreaByTheRule(src, s.w, s.h, cubic);
          ImageBuffer fast, ref;
          ASSERT_TRUE(resample::AreaResample(src, fast, s.w, s.h, cubic, nullptr));
          ASSERT_TRUE(resample::AreaResampleReference(src, ref, s.w, s.h, cubic));
          const testing::Message what = testing::Message() << "seed " << seed << " cubic " << cubic
                                                          << " " << s.W << "x" << s.H << "->"
                                                          << s.w << "x" << s.h;
          EXPECT_TRUE(SamePixels(fast, rule)) << what;
          EXPECT_TRUE(SamePixels(ref, rule)) << what;
        }

  // The same tie through Resample: the red channel of target (42, 47) sums to
  // 33.500000000000028 with the negative segment (34); without it, to exactly 33.5 (33).
  ImageBuffer b = RandomImage(36, 14, PixelFormat::Rgb24, 85);
  ImageOps::Resample(b, 56, 50, RF::rfBilinear);
  EXPECT_EQ(Px(b, 42, 47)[2], 34);
}

TEST_F(ResampleTest, ThreadCountDoesNotChangeBytes) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{211, 157}, {1013, 677}};  // reduce and enlarge a 640 x 480 image
  ImageBuffer src = RandomImage(640, 480, PixelFormat::Rgb24, 42);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) src.SetAlpha(x, y, uint8_t((x * y) & 0xFF));
  for (int f = int(RF::rfNone); f <= int(RF::rfProjectWB); ++f)
    for (const Size& s : sizes) {
      ImageBuffer one = src;
      ImageOps::SetThreadBudget(1);
      ImageOps::Resample(one, s.w, s.h, RF(f));
      for (int threads : {2, 3, 8}) {
        ImageBuffer many = src;
        ImageOps::SetThreadBudget(threads);
        ImageOps::Resample(many, s.w, s.h, RF(f));
        EXPECT_TRUE(SamePixels(one, many)) << f << " threads " << threads;
        ASSERT_TRUE(many.HasAlpha());
        EXPECT_TRUE(SamePixels(one.Alpha(), many.Alpha())) << f << " threads " << threads;
      }
    }
}

TEST(ResampleDivider, MatchesTruncatingDivision) {
  std::mt19937 rng(9);
  const uint32_t divisors[] = {1, 2, 3, 7, 255, 256, 257, 1000, 65535, 65537, (1u << 20) + 1,
                               0x7FFFFFFFu};
  for (uint32_t d : divisors) {
    const resample::Divider dv = resample::Divider::For(d);
    std::vector<uint32_t> values = {0, 1, d - 1, d, d + 1, 0x7FFFFFFFu, 0x7FFFFFFFu - d};
    for (int k = 0; k < 2000; ++k) values.push_back(rng() & 0x7FFFFFFFu);
    for (int k = 1; k < 50; ++k) values.push_back(uint32_t(std::min<uint64_t>(uint64_t(d) * k, 0x7FFFFFFFu)));
    for (uint32_t a : values) ASSERT_EQ(dv.Div(a), a / d) << a << " / " << d;
  }
}

TEST_F(ResampleTest, ThreadBudget) {
  ImageOps::SetThreadBudget(3);
  EXPECT_EQ(ImageOps::ThreadBudget(), 3);
  ImageOps::SetThreadBudget(0);
  EXPECT_GE(ImageOps::ThreadBudget(), 1);
}

}  // namespace
