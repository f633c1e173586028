/*
 * Checks quarter-turn rotation, flips and crop by giving every pixel a value derived from its
 * position. Each result pixel must then match the source pixel that a coordinate map predicts.
 * MakeIdImage builds such images in Rgb24, Gray8 and Bw1, optionally with a varying alpha plane,
 * and SamePixel compares the colour and alpha of one pixel pair. Further tests cover Bw1 bit
 * order, the AlphaFull flag, crop rectangles that are empty, overflowing or reaching outside the
 * image, and a rotation under a thread budget of three.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "imaging/ImageOps.h"

namespace {

// Pixel (x, y) gets a value that identifies it; for Bw1 a pseudo-random bit.
int IdOf(int x, int y) { return (x * 7 + y * 13) & 0xFF; }
bool BitOf(int x, int y) { return ((x * 5 + y * 3 + (x * y)) % 3) == 0; }

// Rgb24 pixels store x and y truncated to bytes, then IdOf, so for sides under 256 every pixel
// differs. When requested, alpha is 255 - IdOf, which varies across the image.
ImageBuffer MakeIdImage(int w, int h, PixelFormat f, bool withAlpha) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, f));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (f == PixelFormat::Bw1) {
        b.SetBwPixel(x, y, BitOf(x, y));
      } else if (f == PixelFormat::Gray8) {
        b.Row(y)[x] = uint8_t(IdOf(x, y));
      } else {
        uint8_t* p = b.Row(y) + 3 * x;
        p[0] = uint8_t(x);
        p[1] = uint8_t(y);
        p[2] = uint8_t(IdOf(x, y));
      }
    }
  if (withAlpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.SetAlpha(x, y, uint8_t(255 - IdOf(x, y)));
  return b;
}

// True when pixel (dx, dy) of `out` equals pixel (sx, sy) of `src` (colour and alpha).
bool SamePixel(const ImageBuffer& out, int dx, int dy, const ImageBuffer& src, int sx, int sy) {
  bool same;
  switch (src.Format()) {
    case PixelFormat::Bw1: same = out.BwPixel(dx, dy) == src.BwPixel(sx, sy); break;
    case PixelFormat::Gray8: same = out.Row(dy)[dx] == src.Row(sy)[sx]; break;
    default:
      same = std::equal(out.Row(dy) + 3 * dx, out.Row(dy) + 3 * dx + 3, src.Row(sy) + 3 * sx);
  }
  // Alpha is compared too, so a lost or misplaced alpha plane also fails the pixel.
  return same && out.AlphaAt(dx, dy) == src.AlphaAt(sx, sy);
}

std::string Rows(const ImageBuffer& b) {
  // Gray8 values as letters, rows separated by '/'.
  std::string s;
  for (int y = 0; y < b.Height(); ++y) {
    if (y) s += '/';
    // Each Gray8 byte becomes one character.
    for (int x = 0; x < b.Width(); ++x) s += char(b.Row(y)[x]);
  }
  return s;
}

}  // namespace

TEST(Rotate, QuarterTurnsOfSmallImage) {
  // a b c / d e f
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(3, 2, PixelFormat::Gray8));
  const char* letters = "abcdef";
  // Letter i goes to row i / 3, column i % 3.
  for (int i = 0; i < 6; ++i) src.Row(i / 3)[i % 3] = uint8_t(letters[i]);
  const struct {
    double angle;
    const char* rows;
  } cases[] = {
      {90, "cf/be/ad"},  {-270, "cf/be/ad"}, {450, "cf/be/ad"},  {270, "da/eb/fc"},
      {-90, "da/eb/fc"}, {180, "fed/cba"},   {-180, "fed/cba"},  {360, "abc/def"},
      {0, "abc/def"},    {45, "abc/def"},    {90.5, "abc/def"},
  };
  // A 90-degree turn moves the right column to the top row. Angles are reduced modulo 360, and
  // angles that are not multiples of 90, such as 45 and 90.5, leave the image unchanged.
  for (const auto& c : cases) {
    ImageBuffer b = src;
    ImageOps::Rotate(b, c.angle, false, 0xF0F0F0);
    EXPECT_EQ(Rows(b), c.rows) << "angle " << c.angle;
  }
}

TEST(GeometricOps, MovePixelsAndAlphaInEveryFormat) {
  // Odd sizes across the 64-pixel tiles of the quarter turn and several Bw1 bytes.
  const int W = 67, H = 130;
  using Map = std::function<void(int, int, int&, int&)>;  // result (x, y) -> source (x, y)
  const struct {
    const char* name;
    std::function<void(ImageBuffer&)> op;
    int w, h;
    Map from;
  } ops[] = {
      {"flip h", [](ImageBuffer& b) { ImageOps::Flip(b, FlipDirection::Horizontal); }, W, H,
       [](int x, int y, int& sx, int& sy) { sx = W - 1 - x; sy = y; }},
      {"flip v", [](ImageBuffer& b) { ImageOps::Flip(b, FlipDirection::Vertical); }, W, H,
       [](int x, int y, int& sx, int& sy) { sx = x; sy = H - 1 - y; }},
      {"rot 90", [](ImageBuffer& b) { ImageOps::Rotate(b, 90, false, 0); }, H, W,
       [](int x, int y, int& sx, int& sy) { sx = W - 1 - y; sy = x; }},
      {"rot 180", [](ImageBuffer& b) { ImageOps::Rotate(b, 180, false, 0); }, W, H,
       [](int x, int y, int& sx, int& sy) { sx = W - 1 - x; sy = H - 1 - y; }},
      {"rot 270", [](ImageBuffer& b) { ImageOps::Rotate(b, 270, false, 0); }, H, W,
       [](int x, int y, int& sx, int& sy) { sx = y; sy = H - 1 - x; }},
      {"crop", [](ImageBuffer& b) { ImageOps::Crop(b, 3, 9, 60, 100); }, 58, 92,
       [](int x, int y, int& sx, int& sy) { sx = x + 3; sy = y + 9; }},
  };
  for (PixelFormat f : {PixelFormat::Rgb24, PixelFormat::Gray8, PixelFormat::Bw1})
    for (bool alpha : {false, true})
      for (const auto& op : ops) {
        SCOPED_TRACE(std::string(op.name) + " format " + std::to_string(int(f)) +
                     (alpha ? " with alpha" : ""));
        const ImageBuffer src = MakeIdImage(W, H, f, alpha);
        ImageBuffer b = src;
        op.op(b);
        // Crop bounds are inclusive, so 3..60 gives 58 columns and 9..100 gives 92 rows. Quarter
        // turns swap width and height.
        ASSERT_EQ(b.Width(), op.w);
        ASSERT_EQ(b.Height(), op.h);
        EXPECT_EQ(b.Format(), f);
        EXPECT_EQ(b.HasAlpha(), alpha);
        int bad = 0;
        for (int y = 0; y < b.Height(); ++y)
          for (int x = 0; x < b.Width(); ++x) {
            int sx, sy;
            op.from(x, y, sx, sy);
            // Only the first three mismatches are reported one by one, while bad still counts them
            // all.
            if (!SamePixel(b, x, y, src, sx, sy) && ++bad < 4)
              ADD_FAILURE() << "pixel " << x << "," << y;
          }
        EXPECT_EQ(bad, 0);
        if (alpha) {
          // The source alpha varies, so the moved plane must not be flagged as fully opaque.
          EXPECT_FALSE(b.Alpha().AlphaFull());
        }
      }
}

TEST(Flip, Bw1WidthTenMirrorsAllBits) {
  ImageBuffer b;
  ASSERT_TRUE(b.Allocate(10, 1, PixelFormat::Bw1));
  // Pixels 1100000101 -> 1010000011; the second byte holds pixels 8 and 9.
  b.Row(0)[0] = 0xC1;
  b.Row(0)[1] = 0x40;
  ImageOps::Flip(b, FlipDirection::Horizontal);
  // After mirroring, byte 0 holds pixels 0 to 7 of 1010000011 and the top two bits of byte 1 hold
  // pixels 8 and 9. The low six bits of byte 1 lie past the width and are not checked.
  EXPECT_EQ(b.Row(0)[0], 0xA0);
  EXPECT_EQ(b.Row(0)[1] & 0xC0, 0xC0);
  // A second flip must restore the original bits.
  ImageOps::Flip(b, FlipDirection::Horizontal);
  EXPECT_EQ(b.Row(0)[0], 0xC1);
  EXPECT_EQ(b.Row(0)[1] & 0xC0, 0x40);
}

TEST(Rotate, KeepsAlphaFullFlag) {
  ImageBuffer b = MakeIdImage(5, 3, PixelFormat::Rgb24, false);
  // Called only to create an alpha plane, which starts fully opaque, so the rotation has such a
  // plane to carry.
  b.Alpha();
  ImageOps::Rotate(b, 90, false, 0);
  ASSERT_TRUE(b.HasAlpha());
  EXPECT_TRUE(b.Alpha().AlphaFull());
}

TEST(Crop, SizesAndPositions) {
  const ImageBuffer src = MakeIdImage(200, 100, PixelFormat::Rgb24, false);
  ImageBuffer b = src;
  // Corners are inclusive, so (0,0)-(0,0) keeps one pixel.
  ImageOps::Crop(b, 0, 0, 0, 0);
  ASSERT_EQ(b.Width(), 1);
  ASSERT_EQ(b.Height(), 1);
  EXPECT_TRUE(SamePixel(b, 0, 0, src, 0, 0));

  b = src;
  ImageOps::Crop(b, 10, 20, 109, 69);
  ASSERT_EQ(b.Width(), 100);
  ASSERT_EQ(b.Height(), 50);
  EXPECT_TRUE(SamePixel(b, 0, 0, src, 10, 20));
  EXPECT_TRUE(SamePixel(b, 99, 49, src, 109, 69));

  b = src;
  ImageOps::Crop(b, 0, 0, 199, 99);  // the whole image: unchanged
  EXPECT_EQ(b.Width(), 200);
  // Cropping to the whole image must not add an alpha plane.
  EXPECT_FALSE(b.HasAlpha());
}

TEST(Crop, EmptyOrUnallocatableRectangleEmptiesImage) {
  const struct {
    int x1, y1, x2, y2;
  } cases[] = {{5, 5, 4, 10}, {5, 5, 10, 4}, {0, 0, INT_MAX, INT_MAX}, {INT_MIN, 0, INT_MAX, 0}};
  // The first two cases have the second corner before the first. The last two span 2^31 and 2^32
  // columns, which do not fit in int.
  for (const auto& c : cases) {
    ImageBuffer b = MakeIdImage(20, 10, PixelFormat::Rgb24, true);
    ImageOps::Crop(b, c.x1, c.y1, c.x2, c.y2);
    EXPECT_TRUE(b.IsEmpty()) << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2;
  }
}

TEST(Crop, OutsideTheImageIsBlackAndTransparent) {
  for (PixelFormat f : {PixelFormat::Rgb24, PixelFormat::Bw1})
    for (bool alpha : {false, true}) {
      // Encodes the format and the alpha flag as one number for the trace.
      SCOPED_TRACE(int(f) * 10 + alpha);
      ImageBuffer src = MakeIdImage(20, 10, f, alpha);
      if (f == PixelFormat::Bw1) src.FillBuffer(1);  // all white, so black shows the fill
      // Rectangles reaching out on every side, one entirely outside, one at extreme values.
      const struct {
        int x1, y1, x2, y2;
      } cases[] = {
          {-3, -2, 24, 12}, {30, 40, 33, 41}, {INT_MIN, INT_MIN, INT_MIN + 4, INT_MIN + 2}};
      for (const auto& c : cases) {
        ImageBuffer b = src;
        ImageOps::Crop(b, c.x1, c.y1, c.x2, c.y2);
        // The INT_MIN case still gives 5 by 3 pixels, all of them outside the source.
        ASSERT_EQ(b.Width(), c.x2 - c.x1 + 1);
        ASSERT_EQ(b.Height(), c.y2 - c.y1 + 1);
        ASSERT_EQ(b.HasAlpha(), alpha);
        for (int y = 0; y < b.Height(); ++y)
          for (int x = 0; x < b.Width(); ++x) {
            // Source coordinates are formed in 64 bits because the corners reach INT_MIN.
            const int64_t sx = int64_t(x) + c.x1, sy = int64_t(y) + c.y1;
            if (sx >= 0 && sx < 20 && sy >= 0 && sy < 10) {
              ASSERT_TRUE(SamePixel(b, x, y, src, int(sx), int(sy))) << x << "," << y;
            } else {
              const bool black = f == PixelFormat::Bw1
                                     ? !b.BwPixel(x, y)
                                     : b.Row(y)[3 * x] == 0 && b.Row(y)[3 * x + 1] == 0 &&
                                           b.Row(y)[3 * x + 2] == 0;
              ASSERT_TRUE(black) << x << "," << y;
              // Filled pixels are transparent when the image has alpha. Without alpha, AlphaAt
              // must read 255.
              ASSERT_EQ(b.AlphaAt(x, y), alpha ? 0 : 255) << x << "," << y;
            }
          }
        if (alpha) {
          EXPECT_FALSE(b.Alpha().AlphaFull());
        }
      }
    }
}

TEST(Crop, InsideOpaqueAreaKeepsAlphaFull) {
  ImageBuffer b = MakeIdImage(20, 10, PixelFormat::Rgb24, false);
  b.Alpha();
  b.SetAlpha(0, 0, 7);  // outside the kept rectangle
  // The only lowered alpha value lies outside the kept 2..9 rectangle, so the cropped plane is all
  // opaque and must still be flagged as full.
  ImageOps::Crop(b, 2, 2, 9, 9);
  EXPECT_TRUE(b.Alpha().AlphaFull());
}

TEST(Rotate, BandsOverThreadsMatchTheMapping) {
  // With a budget of 3 and a large image, the work can be split across threads. Every pixel must
  // still follow the 270-degree map to source (y, 1500 - x); only the Rgb24 pass carries alpha.
  ImageOps::SetThreadBudget(3);
  for (PixelFormat f : {PixelFormat::Rgb24, PixelFormat::Bw1}) {
    const ImageBuffer src = MakeIdImage(1203, 1501, f, f == PixelFormat::Rgb24);
    ImageBuffer b = src;
    ImageOps::Rotate(b, 270, false, 0);
    ASSERT_EQ(b.Width(), 1501);
    int bad = 0;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x)
        if (!SamePixel(b, x, y, src, y, 1500 - x)) ++bad;
    EXPECT_EQ(bad, 0) << int(f);
  }
  // Reset so later tests do not inherit a budget of 3.
  ImageOps::SetThreadBudget(0);
}
