#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageOps.h"
#include "imaging/StreamResample.h"

namespace {

using RF = ResampleFilter;

// Noise over a gradient: every filter's rounding and clamping gets exercised.
ImageBuffer Photo(int w, int h, PixelFormat format, unsigned seed) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, format));
  std::mt19937 rng(seed);
  const int bytes = w * (format == PixelFormat::Rgb24 ? 3 : 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < bytes; ++x)
      b.Row(y)[x] = uint8_t((x * 7 + y * 3) % 256 / 2 + int(rng() % 128));
  return b;
}

bool SamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Format() != b.Format()) return false;
  const size_t bytes = size_t(a.Width()) * (a.Format() == PixelFormat::Rgb24 ? 3 : 1);
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), bytes) != 0) return false;
  return true;
}

// Feeds `src` to the resampler `piece` rows at a time.
bool Stream(StreamResampler& s, const ImageBuffer& src, int w, int h, RF filter, int piece,
            ImageBuffer& out, bool collect = false) {
  if (!s.Begin(src.Width(), src.Height(), src.Format(), w, h, filter, collect)) return false;
  for (int y = 0; y < src.Height(); y += piece) {
    const int n = std::min(piece, src.Height() - y);
    if (!s.Push(src.Row(y), size_t(src.RowBytes()), n)) return false;
  }
  return s.Finish(out);
}

struct Case {
  int W, H, w, h;
};

// Reductions (strong, mild, one axis), enlargements, a mixed case, one-row and one-column
// targets and sources shorter than a piece: the edges mirror windows out of order.
const Case kCases[] = {{97, 61, 23, 17}, {120, 90, 100, 80}, {64, 200, 64, 37},
                       {40, 30, 97, 71}, {50, 9, 13, 40},    {31, 77, 1, 5},
                       {77, 31, 5, 1},   {300, 3, 17, 2},    {13, 500, 29, 3}};

TEST(StreamResample, EveryStreamedFilterGivesTheWholeImageBytes) {
  const RF filters[] = {RF::rfTriangle, RF::rfHermite, RF::rfBell,    RF::rfBSpline,
                        RF::rfLanczos3, RF::rfMitchell, RF::rfNearest, RF::rfLinear,
                        RF::rfBilinear, RF::rfBicubic};
  StreamResampler s;  // one resampler for every image, as a batch worker holds it
  unsigned seed = 1;
  for (const Case& c : kCases)
    for (RF f : filters)
      for (PixelFormat fmt : {PixelFormat::Rgb24, PixelFormat::Gray8})
        for (int piece : {1, 16, 1000}) {
          SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " -> " << c.w << "x" << c.h
                                          << " filter " << int(f) << " format " << int(fmt)
                                          << " piece " << piece);
          const ImageBuffer src = Photo(c.W, c.H, fmt, seed++);
          ImageBuffer expected(src);
          ImageOps::Resample(expected, c.w, c.h, f);
          ImageBuffer got;
          ASSERT_TRUE(Stream(s, src, c.w, c.h, f, piece, got));
          EXPECT_TRUE(SamePixels(got, expected));
        }
}

TEST(StreamResample, ThreadsDoNotChangeTheBytes) {
  const ImageBuffer src = Photo(1500, 700, PixelFormat::Rgb24, 7);
  for (RF f : {RF::rfLanczos3, RF::rfBicubic}) {
    ImageBuffer expected(src);
    ImageOps::Resample(expected, 320, 149, f);
    for (int threads : {1, 2, 4}) {
      ImageOps::ScopedThreadBudget budget(threads);
      StreamResampler s;
      ImageBuffer got;
      ASSERT_TRUE(Stream(s, src, 320, 149, f, threads == 2 ? 16 : 200, got));
      EXPECT_TRUE(SamePixels(got, expected)) << int(f) << ", " << threads << " threads";
    }
  }
}

TEST(StreamResample, OtherFiltersAreGatheredOnlyWhenAsked) {
  const ImageBuffer src = Photo(90, 70, PixelFormat::Rgb24, 3);
  for (RF f : {RF::rfFastLinear, RF::rfNone}) {
    StreamResampler s;
    ImageBuffer out;
    EXPECT_FALSE(s.Begin(90, 70, PixelFormat::Rgb24, 40, 30, f));
    ImageBuffer expected(src);
    ImageOps::Resample(expected, 40, 30, f);
    ASSERT_TRUE(Stream(s, src, 40, 30, f, 9, out, true)) << int(f);
    EXPECT_TRUE(SamePixels(out, expected)) << int(f);
  }
}

// A picture decoded at 1/4 (each pixel the mean of a 4 x 4 square, as a JPEG's DCT scaling
// gives) and resampled with its geometry lands where the full-size resample puts the
// targets: on a ramp of one level per pixel, within a level of it; resampled as if it were
// the whole picture it is shifted by up to 1.5 full-size pixels (levels) near the edges.
TEST(StreamResample, ReducedSourceKeepsTheFullSizeGeometry) {
  const int W = 240, H = 64, f = 4, w = 41, h = 9;
  ImageBuffer full, reduced;
  ASSERT_TRUE(full.Allocate(W, H, PixelFormat::Gray8));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) full.Row(y)[x] = uint8_t(x);
  ASSERT_TRUE(reduced.Allocate(W / f, H / f, PixelFormat::Gray8));
  for (int y = 0; y < H / f; ++y)
    for (int x = 0; x < W / f; ++x) {
      int sum = 0;
      for (int j = 0; j < f; ++j)
        for (int i = 0; i < f; ++i) sum += full.Row(f * y + j)[f * x + i];
      reduced.Row(y)[x] = uint8_t((sum + 8) / 16);
    }
  ImageBuffer exact(full);
  ImageOps::Resample(exact, w, h, RF::rfLanczos3);
  auto worstDifference = [&](const StreamResampler::Reduced* geometry) {
    StreamResampler s;
    ImageBuffer out;
    EXPECT_TRUE(s.Begin(reduced.Width(), reduced.Height(), PixelFormat::Gray8, w, h,
                        RF::rfLanczos3, false, geometry));
    EXPECT_TRUE(s.Push(reduced.Row(0), size_t(reduced.RowBytes()), reduced.Height()));
    EXPECT_TRUE(s.Finish(out));
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 3; x < w - 3; ++x)  // the mirrored edges differ either way
        worst = std::max(worst, std::abs(int(out.Row(y)[x]) - int(exact.Row(y)[x])));
    return worst;
  };
  const StreamResampler::Reduced geometry{f, W, H};
  EXPECT_LE(worstDifference(&geometry), 1);
  EXPECT_GE(worstDifference(nullptr), 2);
}

TEST(StreamResample, MissingOrSurplusRowsFail) {
  const ImageBuffer src = Photo(60, 40, PixelFormat::Rgb24, 5);
  StreamResampler s;
  ImageBuffer out;
  ASSERT_TRUE(s.Begin(60, 40, PixelFormat::Rgb24, 20, 10, RF::rfLanczos3));
  ASSERT_TRUE(s.Push(src.Row(0), size_t(src.RowBytes()), 39));
  EXPECT_FALSE(s.Push(src.Row(0), size_t(src.RowBytes()), 2));  // one more than is left
  EXPECT_FALSE(s.Finish(out));
  EXPECT_TRUE(out.IsEmpty());
  // Refused sizes and formats leave the resampler idle.
  EXPECT_FALSE(s.Begin(0, 40, PixelFormat::Rgb24, 20, 10, RF::rfLanczos3));
  EXPECT_FALSE(s.Begin(60, 40, PixelFormat::Bw1, 20, 10, RF::rfLanczos3));
  EXPECT_FALSE(s.Begin(60, 40, PixelFormat::Rgb24, 1 << 30, 1 << 30, RF::rfLanczos3));
  EXPECT_FALSE(s.Active());
  // And it serves the next image after an abandoned one.
  ASSERT_TRUE(Stream(s, src, 20, 10, RF::rfLanczos3, 8, out));
  ImageBuffer expected(src);
  ImageOps::Resample(expected, 20, 10, RF::rfLanczos3);
  EXPECT_TRUE(SamePixels(out, expected));
}

}  // namespace
