#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "imagefiles/ColorQuantizer.h"

namespace {

ImageBuffer MakeRgb(int w, int h, Color (*f)(int x, int y)) {
  ImageBuffer img;
  EXPECT_TRUE(img.Allocate(w, h, PixelFormat::Rgb24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Color c = f(x, y);
      uint8_t* p = img.Row(y) + 3 * x;
      p[0] = ColorBlue(c), p[1] = ColorGreen(c), p[2] = ColorRed(c);
    }
  return img;
}

// Largest per-channel distance between a pixel and the palette entry it maps to.
int WorstError(const ImageBuffer& img, const ColorQuantizer& q) {
  int worst = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      const uint8_t* p = img.Row(y) + 3 * x;
      const int i = q.index(p[2], p[1], p[0]);
      EXPECT_GE(i, 0);
      EXPECT_LT(i, int(q.palette().size()));
      const PaletteEntry& e = q.palette()[size_t(i)];
      worst = std::max({worst, std::abs(e.r - p[2]), std::abs(e.g - p[1]), std::abs(e.b - p[0])});
    }
  return worst;
}

}  // namespace

TEST(ColorQuantizer, GrayRampEntriesAndRounding) {
  ImageBuffer img = MakeRgb(256, 1, [](int x, int) { return MakeColor(x, x, x); });
  ColorQuantizer q256(img, 256);
  ASSERT_TRUE(q256.isGray());
  ASSERT_EQ(q256.palette().size(), 256u);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(q256.palette()[size_t(v)].g, v);
    EXPECT_EQ(q256.index(v, v, v), v);
  }
  ColorQuantizer q16(img, 16);
  ASSERT_EQ(q16.palette().size(), 16u);
  EXPECT_EQ(q16.palette()[1].r, 16);
  EXPECT_EQ(q16.palette()[15].r, 240);
  // value * 16 / 256 rounded half to even; the top of the range stays inside the palette.
  struct { int v, idx; } cases[] = {{0, 0}, {8, 0}, {24, 2}, {25, 2}, {128, 8}, {247, 15}, {255, 15}};
  for (auto c : cases) EXPECT_EQ(q16.index(c.v, c.v, c.v), c.idx) << c.v;
}

TEST(ColorQuantizer, BilevelImageIsGray) {
  ImageBuffer bw;
  ASSERT_TRUE(bw.Allocate(9, 2, PixelFormat::Bw1));
  bw.FillBuffer(0);
  bw.SetBwPixel(3, 1, true);
  ColorQuantizer q(bw, 256);
  EXPECT_TRUE(q.isGray());
  EXPECT_EQ(q.index(255, 255, 255), 255);
}

TEST(ColorQuantizer, ReusesSourcePaletteWhenColoursFit) {
  Palette pal = {{10, 20, 30}, {200, 0, 0}, {10, 20, 30}, {0, 0, 255}};
  ImageBuffer img = MakeRgb(4, 2, [](int x, int y) {
    return (x + y) % 2 ? MakeColor(0, 0, 255) : MakeColor(10, 20, 30);
  });
  ColorQuantizer q(img, 256, &pal);
  EXPECT_FALSE(q.isGray());
  ASSERT_EQ(q.palette(), pal);  // the unused red entry stays in place
  EXPECT_EQ(q.index(10, 20, 30), 0);  // first equal entry
  EXPECT_EQ(q.index(0, 0, 255), 3);

  // A colour outside the palette (the image was edited): the palette is built anew.
  img.Row(0)[0] = 99;
  ColorQuantizer q2(img, 256, &pal);
  EXPECT_EQ(q2.palette().size(), 3u);
  EXPECT_EQ(WorstError(img, q2), 0);
}

TEST(ColorQuantizer, ExactColoursInFirstMetOrder) {
  // 16 distinct colours, first met in the order 15, 14, ..., 0 along row 0.
  ImageBuffer img = MakeRgb(32, 8, [](int x, int y) {
    const int k = 15 - (x + y) % 16;
    return MakeColor(k * 16, 255 - k * 8, k * 3);
  });
  ColorQuantizer q(img, 16);
  ASSERT_EQ(q.palette().size(), 16u);
  EXPECT_EQ(q.palette()[0], (PaletteEntry{240, 135, 45}));
  EXPECT_EQ(q.palette()[15], (PaletteEntry{0, 255, 0}));
  EXPECT_EQ(WorstError(img, q), 0);
  // The same source with more room keeps its 16 entries.
  ColorQuantizer q256(img, 256);
  EXPECT_EQ(q256.palette().size(), 16u);
}

TEST(ColorQuantizer, BoxSplittingBelow128Colours) {
  // Four well separated colour clusters with noise: 16 boxes must cover all of them.
  ImageBuffer img = MakeRgb(64, 64, [](int x, int y) {
    const int cluster = (x / 32) + 2 * (y / 32);
    const int base[4][3] = {{20, 20, 200}, {220, 30, 30}, {30, 200, 40}, {240, 240, 240}};
    const int n = (x * 7 + y * 13) % 15;
    return MakeColor(std::min(255, base[cluster][0] + n), std::min(255, base[cluster][1] + n),
                     std::min(255, base[cluster][2] + n));
  });
  ColorQuantizer q(img, 16);
  EXPECT_FALSE(q.isGray());
  EXPECT_LE(q.palette().size(), 16u);
  EXPECT_GE(q.palette().size(), 4u);
  // Box means sit on the 8-level grid.
  for (const auto& e : q.palette()) EXPECT_EQ(e.r % 8 + e.g % 8 + e.b % 8, 0);
  EXPECT_LE(WorstError(img, q), 16);
}

TEST(ColorQuantizer, NeuralNetworkForLargePalettes) {
  ImageBuffer img = MakeRgb(160, 120, [](int x, int y) {
    return MakeColor(x * 255 / 159, y * 255 / 119, (x * y) & 0xFF);
  });
  ColorQuantizer q(img, 256);
  ASSERT_EQ(q.palette().size(), 256u);
  EXPECT_LE(WorstError(img, q), 64);
  // Deterministic: the same image gives the same palette.
  ColorQuantizer again(img, 256);
  EXPECT_EQ(q.palette(), again.palette());
}

TEST(ColorQuantizer, TinyImagesWithManyColours) {
  // Fewer samples than learning cycles, and a 1 x 1 image.
  ImageBuffer img = MakeRgb(15, 10, [](int x, int y) { return MakeColor(x * 17, y * 25, x * y); });
  ColorQuantizer neural(img, 128);
  EXPECT_EQ(neural.palette().size(), 128u);
  ColorQuantizer boxes(img, 4);
  EXPECT_LE(boxes.palette().size(), 4u);
  EXPECT_LT(WorstError(img, boxes), 160);  // indexes stay in range
  ImageBuffer one = MakeRgb(1, 1, [](int, int) { return MakeColor(1, 2, 3); });
  ColorQuantizer q1(one, 1);
  ASSERT_EQ(q1.palette().size(), 1u);
  EXPECT_EQ(q1.index(1, 2, 3), 0);
}
