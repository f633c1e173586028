/*
 * Tests two image operations. RoundImage clears alpha at the four corners along a curve of a given
 * width and height. AddSoftShadow can grow the canvas and blends the picture over a shifted,
 * blurred shadow of its own alpha. Filled builds solid Rgb24 buffers, AlphaMap turns alpha into a
 * string compared whole, and ColorAt reads a pixel back as a Color. Most expected numbers come
 * from traced curve points or a separate model of the blur. The thread test resets the budget with
 * 0 at the end so later tests do not keep the three-thread setting.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "imaging/ImageOps.h"

namespace {

// A failed allocation is only recorded with EXPECT, because gtest's ASSERT macros work only in
// functions returning void; the buffer is returned either way.
ImageBuffer Filled(int w, int h, Color c) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  b.FillBuffer(c);
  return b;
}

// Alpha as rows of '1' (255), '0' (0) or '?' (anything else), separated by '/'.
std::string AlphaMap(const ImageBuffer& b) {
  std::string s;
  for (int y = 0; y < b.Height(); ++y) {
    if (y) s += '/';
    for (int x = 0; x < b.Width(); ++x) {
      const int a = b.AlphaAt(x, y);
      // For example, an alpha of 77 shows as '?', so any partial value in a row that should be
      // clear or opaque breaks the comparison.
      s += a == 255 ? '1' : a == 0 ? '0' : '?';
    }
  }
  return s;
}

// Each pixel is three bytes, and MakeColor gets them last byte first, so results compare directly
// with constants such as 0x0000FF used below.
Color ColorAt(const ImageBuffer& b, int x, int y) {
  const uint8_t* p = b.Row(y) + 3 * x;
  return MakeColor(p[2], p[1], p[0]);
}

}  // namespace

// A zero or negative extent on either axis must leave the image without any alpha channel at all,
// not just with a fully opaque one.
TEST(RoundImage, ZeroExtentChangesNothing) {
  for (auto [a, b] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-3, 5}}) {
    ImageBuffer img = Filled(20, 10, 0x123456);
    ImageOps::RoundImage(img, a, b);
    EXPECT_FALSE(img.HasAlpha()) << a << "," << b;
  }
}

TEST(RoundImage, CornerShapes) {
  // (3, 2) on 10 x 8, worked out from the curve points: top (0,1) (1,0) (2,0) (3,0) (3,0),
  // bottom (10,7) (9,8) (8,8) (7,8) (7,8).
  ImageBuffer img = Filled(10, 8, 0);
  ImageOps::RoundImage(img, 3, 2);
  // Only rows 0, 1, 6 and 7 change: the outer rows keep just columns 4 and 5, the next ones lose
  // one pixel at each end.
  EXPECT_EQ(AlphaMap(img),
            "0000110000/0111111110/1111111111/1111111111/1111111111/1111111111/"
            "0111111110/0000110000");
  // Clearing corners must also clear the buffer's own record that its alpha is fully opaque.
  EXPECT_FALSE(img.Alpha().AlphaFull());

  // (1, 1) on 100 x 50: columns 0, 1, 98, 99 of the first and last row.
  img = Filled(100, 50, 0);
  ImageOps::RoundImage(img, 1, 1);
  const std::string edge = "00" + std::string(96, '1') + "00";
  std::string expect = edge;
  for (int y = 1; y < 49; ++y) expect += "/" + std::string(100, '1');
  expect += "/" + edge;
  EXPECT_EQ(AlphaMap(img), expect);
}

TEST(RoundImage, HugeExtentsStayInsideTheImage) {
  ImageBuffer img = Filled(100, 50, 0);
  // Extents far larger than the image clear every pixel, with no write outside the buffer.
  ImageOps::RoundImage(img, 1000, 500);
  std::string all;
  for (int y = 0; y < 50; ++y) all += (y ? "/" : "") + std::string(100, '0');
  EXPECT_EQ(AlphaMap(img), all);

  // Taller corners than the image: the top corners reach the last row but the middle
  // columns, beyond both corners' width, keep their alpha.
  img = Filled(1000, 100, 0);
  ImageOps::RoundImage(img, 50, 150);
  EXPECT_EQ(img.AlphaAt(0, 99), 0);
  EXPECT_EQ(img.AlphaAt(999, 99), 0);
  // ASSERT stops at the first failing row instead of reporting all 100.
  for (int y = 0; y < 100; ++y) ASSERT_EQ(img.AlphaAt(500, y), 255) << y;

  // Stored values far beyond the editor's range finish at once, like the largest it offers.
  for (auto [a, b] : {std::pair{INT_MAX, INT_MAX}, std::pair{INT_MAX, 7}, std::pair{7, INT_MAX}}) {
    ImageBuffer big = Filled(40, 30, 0), ref = Filled(40, 30, 0);
    ImageOps::RoundImage(big, a, b);
    // The reference clamps each extent to 9999 with std::min, so equal maps show that larger
    // values give the same corners.
    ImageOps::RoundImage(ref, std::min(a, 9999), std::min(b, 9999));
    EXPECT_EQ(AlphaMap(big), AlphaMap(ref)) << a << "," << b;
  }
}

// A Bw1 image with one partial alpha value inside: corners are cleared, but the inner 77, the
// format and the pixel bit stay.
TEST(RoundImage, KeepsOtherAlphaAndBw1) {
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(10, 8, PixelFormat::Bw1));
  img.FillBuffer(1);
  img.SetAlpha(5, 4, 77);
  ImageOps::RoundImage(img, 3, 2);
  EXPECT_EQ(img.Format(), PixelFormat::Bw1);
  EXPECT_EQ(img.AlphaAt(5, 4), 77);
  EXPECT_EQ(img.AlphaAt(0, 0), 0);
  EXPECT_TRUE(img.BwPixel(0, 0));
}

TEST(AddSoftShadow, TaskArgumentsOnOpaqueImage) {
  ImageBuffer img = Filled(100, 50, 0x0000FF);  // red
  ImageOps::AddSoftShadow(img, 4.0, 4, 4, true, 0x000000, 100);
  // The canvas grows by 28 on each axis, a margin of 14 on every side, so the picture sits at x
  // 14..113 and y 14..63.
  ASSERT_EQ(img.Width(), 128);
  ASSERT_EQ(img.Height(), 78);
  ASSERT_TRUE(img.HasAlpha());
  EXPECT_FALSE(img.Alpha().AlphaFull());
  long long sum = 0;
  for (int y = 0; y < 78; ++y)
    for (int x = 0; x < 128; ++x) {
      const bool picture = x >= 14 && x <= 113 && y >= 14 && y <= 63;
      // Outside the picture every pixel carries the shadow colour, black here, whatever its alpha.
      ASSERT_EQ(ColorAt(img, x, y), picture ? 0x0000FFu : 0u) << x << "," << y;
      if (picture) {
        ASSERT_EQ(img.AlphaAt(x, y), 255) << x << "," << y;
      }
      // With the shadow moved 4 right and 4 down, the first four columns and rows stay fully
      // transparent.
      if (x < 4 || y < 4) {
        ASSERT_EQ(img.AlphaAt(x, y), 0) << x << "," << y;
      }
      sum += img.AlphaAt(x, y);
    }
  // Values of a separate double-precision model of the blur: row 40 from x 110 (inside the
  // picture) to the right edge, the same down column 60, and row 70 from the left.
  const std::vector<int> falloff = {255, 255, 255, 255, 207, 187, 165, 140, 115,
                                    90,  68,  48,  33,  21,  13,  8,   4,   2};
  const std::vector<int> bottomLeft = {0,  0,  0,  0,  0,  0,  0,  0,  1,  1,  2,  3,
                                       6,  9,  13, 18, 24, 31, 37, 44, 50, 55, 59, 62};
  for (size_t i = 0; i < falloff.size(); ++i) {
    // Row 40 from x 110 and column 60 from y 60 both start three pixels inside the picture's edge,
    // and the move is 4 on both axes, so one list serves both.
    EXPECT_EQ(img.AlphaAt(110 + int(i), 40), falloff[i]) << "row 40, x " << 110 + i;
    EXPECT_EQ(img.AlphaAt(60, 60 + int(i)), falloff[i]) << "column 60, y " << 60 + i;
  }
  for (size_t i = 0; i < bottomLeft.size(); ++i)
    EXPECT_EQ(img.AlphaAt(int(i), 70), bottomLeft[i]) << "row 70, x " << i;
  // The sum over all 128 x 78 alpha values catches differences the sampled lines miss.
  EXPECT_EQ(sum, 1447096);
}

TEST(AddSoftShadow, OtherRadiusAndOffsetAgainstModel) {
  // Radius 2.5 (reach 11), shadow moved 3 left and 5 down: d = 22, picture at 11..50 x 11..40.
  ImageBuffer img = Filled(40, 30, 0xFFFFFF);
  // A negative dx moves the shadow left; the canvas still grows by 22 each way, to 62 x 52.
  ImageOps::AddSoftShadow(img, 2.5, -3, 5, true, 0, 100);
  ASSERT_EQ(img.Width(), 62);
  ASSERT_EQ(img.Height(), 52);
  const std::vector<int> row25 = {0, 1, 3, 9, 20, 40, 70, 107, 148, 185, 215, 255, 255, 255, 255};
  const std::vector<int> col30 = {255, 255, 255, 255, 255, 246, 235, 215,
                                  185, 148, 107, 70,  40,  20,  9,   3};
  for (size_t i = 0; i < row25.size(); ++i) EXPECT_EQ(img.AlphaAt(int(i), 25), row25[i]) << i;
  for (size_t i = 0; i < col30.size(); ++i) EXPECT_EQ(img.AlphaAt(30, 36 + int(i)), col30[i]) << i;
  long long sum = 0;
  for (int y = 0; y < 52; ++y)
    for (int x = 0; x < 62; ++x) sum += img.AlphaAt(x, y);
  EXPECT_EQ(sum, 378033);
}

TEST(AddSoftShadow, IntensityWeakensShadowUnderTransparentPixels) {
  // Two pixels, opaque then transparent; no blur, shadow moved one to the right.
  const struct {
    int intensity, alpha;
  } cases[] = {{100, 255}, {50, 127}, {0, 85}, {150, 255}, {-5, 85}};
  for (const auto& c : cases) {
    ImageBuffer img = Filled(2, 1, 0x00FF00);
    img.SetAlpha(1, 0, 0);
    // With no blur and growth off, the canvas stays 2 x 1, and the opaque pixel's shadow lands on
    // the transparent pixel, which takes the shadow colour.
    ImageOps::AddSoftShadow(img, 0, 1, 0, false, 0x0000FF, c.intensity);
    ASSERT_EQ(img.Width(), 2);
    EXPECT_EQ(img.AlphaAt(0, 0), 255);
    EXPECT_EQ(ColorAt(img, 0, 0), 0x00FF00u);
    EXPECT_EQ(img.AlphaAt(1, 0), c.alpha) << c.intensity;
    EXPECT_EQ(ColorAt(img, 1, 0), 0x0000FFu);
  }
}

TEST(AddSoftShadow, PartlyTransparentPixelOverShadow) {
  // No blur or move: the shadow under the pixel equals its own alpha 128.
  ImageBuffer img = Filled(1, 1, MakeColor(200, 200, 200));
  img.SetAlpha(0, 0, 128);
  ImageOps::AddSoftShadow(img, 0, 0, 0, false, 0x000000, 100);
  // m = trunc((1 - l) * 200) = 99; p = trunc(A * 200 + (1 - A) * 99) = 149;
  // alpha = trunc((A + l (1 - A)) * 255) = 191.
  EXPECT_EQ(ColorAt(img, 0, 0), MakeColor(149, 149, 149));
  EXPECT_EQ(img.AlphaAt(0, 0), 191);
}

TEST(AddSoftShadow, Bw1StaysBilevel) {
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(2, 1, PixelFormat::Bw1));
  img.FillBuffer(1);
  img.SetAlpha(1, 0, 0);
  // With no blur, the opaque pixel's shadow lands on the transparent one, which becomes opaque.
  ImageOps::AddSoftShadow(img, 0, 1, 0, false, 0x0000FF, 100);
  ASSERT_EQ(img.Format(), PixelFormat::Bw1);
  EXPECT_TRUE(img.BwPixel(0, 0));
  EXPECT_FALSE(img.BwPixel(1, 0));  // shadow under a transparent place is black
  EXPECT_EQ(img.AlphaAt(1, 0), 255);

  ImageBuffer grown;
  ASSERT_TRUE(grown.Allocate(10, 6, PixelFormat::Bw1));
  grown.FillBuffer(1);
  ImageOps::AddSoftShadow(grown, 4.0, 4, 4, true, 0, 100);
  EXPECT_EQ(grown.Format(), PixelFormat::Bw1);
  // 10 + 28 = 38: the picture starts at column 14, so column 13 holds shadow and is black.
  EXPECT_EQ(grown.Width(), 38);
  EXPECT_TRUE(grown.BwPixel(14, 14));
  EXPECT_FALSE(grown.BwPixel(13, 14));
}

TEST(AddSoftShadow, OffsetsBeyondTheCanvasLeaveNoShadow) {
  // Offsets of this size, INT32_MIN included, push the whole shadow off the canvas and must not
  // wrap around back onto it.
  for (auto [dx, dy] : {std::pair{-1000, 5}, std::pair{3, 1 << 30}, std::pair{INT32_MIN, 0}}) {
    ImageBuffer img = Filled(6, 4, 0xFFFFFF);
    img.SetAlpha(0, 0, 0);
    ImageOps::AddSoftShadow(img, 2.0, dx, dy, false, 0, 100);
    EXPECT_EQ(img.AlphaAt(0, 0), 0) << dx << "," << dy;
    EXPECT_EQ(img.AlphaAt(5, 3), 255);
    EXPECT_EQ(ColorAt(img, 0, 0), 0xFFFFFFu);
  }
}

TEST(AddSoftShadow, ResultDoesNotDependOnThreads) {
  std::vector<ImageBuffer> results;
  for (int threads : {1, 3}) {
    ImageOps::SetThreadBudget(threads);
    ImageBuffer img = Filled(700, 500, 0x336699);
    ImageOps::RoundImage(img, 40, 30);
    ImageOps::AddSoftShadow(img, 4.0, 4, 4, true, 0, 100);
    results.push_back(std::move(img));
  }
  ImageOps::SetThreadBudget(0);
  // Only the alpha planes are compared, row by row, as raw bytes.
  const ImageBuffer& a = results[0].Alpha();
  const ImageBuffer& b = results[1].Alpha();
  ASSERT_EQ(a.Width(), b.Width());
  for (int y = 0; y < a.Height(); ++y)
    ASSERT_TRUE(std::equal(a.Row(y), a.Row(y) + a.Width(), b.Row(y))) << y;
}
