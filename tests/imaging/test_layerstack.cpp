/*
 * Tests how a watermark is placed on a frame and how LayerStack::MergeLayers flattens layers into
 * the base picture. The helpers build solid Rgb24 buffers and a stack whose one extra layer is
 * positioned by WatermarkPlacement, as the watermark step does. MergeLayers grows the canvas to
 * cover every layer, including ones at negative positions. It fills uncovered area with the
 * stack's background colour and blends each layer by opacity and alpha. It also turns a bilevel
 * base into Rgb24 and collapses the stack to the base layer alone. On a canvas too large to
 * allocate, it fails and leaves the base empty.
 */
#include <gtest/gtest.h>

#include <climits>

#include "imaging/LayerStack.h"
#include "imaging/WatermarkPlacement.h"

namespace {

// Three distinct solid colours, so each sampled pixel shows whether the picture, the mark or the
// background covers it.
constexpr Color kPicture = 0x203040;
constexpr Color kMark = 0xA0B0C0;
constexpr Color kBackground = 0xF0F0F0;

// A failed allocation shows up as a test failure, but the buffer is still returned.
ImageBuffer Solid(int w, int h, Color c) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  b.FillBuffer(c);
  return b;
}

// Bytes are stored blue, green, red, so p[2] is red and is passed first to MakeColor.
Color PixelAt(const ImageBuffer& b, int x, int y) {
  const uint8_t* p = b.Row(y) + 3 * x;
  return MakeColor(p[2], p[1], p[0]);
}

// Base 800 x 600 with a 200 x 100 mark placed as the watermark step places it.
LayerStack StackWithMark(int position, int mx, int my, int opacity = 255) {
  // The background colour given here fills canvas area that no layer covers after merging.
  LayerStack stack(kBackground);
  stack.Base() = Solid(800, 600, kPicture);
  stack.AddLayer(Solid(200, 100, kMark));
  const auto p = WatermarkPlacement(position, mx, my, 800, 600, 200, 100);
  EXPECT_TRUE(p.has_value());
  stack.CurrentLayer().PosX = p->X;
  stack.CurrentLayer().PosY = p->Y;
  stack.CurrentLayer().Opacity = opacity;
  return stack;
}

}  // namespace

TEST(WatermarkPlacement, NinePositionsWithMargins) {
  struct Case {
    int pos, mx, my, fw, fh, iw, ih;
    PlacementPoint want;
  };
  // The expected values fit position = 3 * row + column, with x = mx in column 0, fw / 2 - iw / 2
  // - mx in column 1 (400 - 100 - 16 = 284) and fw - iw - mx in column 2 (800 - 200 - 16 = 584); y
  // follows the row the same way.
  const Case cases[] = {
      {0, 16, 16, 800, 600, 200, 100, {16, 16}},
      {1, 16, 16, 800, 600, 200, 100, {284, 16}},
      {2, 16, 16, 800, 600, 200, 100, {584, 16}},
      {3, 16, 16, 800, 600, 200, 100, {16, 234}},
      {4, 16, 16, 800, 600, 200, 100, {284, 234}},
      {5, 16, 16, 800, 600, 200, 100, {584, 234}},
      {6, 16, 16, 800, 600, 200, 100, {16, 484}},
      {7, 16, 16, 800, 600, 200, 100, {284, 484}},
      {8, 16, 16, 800, 600, 200, 100, {584, 484}},
      // Halves truncate: 801 div 2 - 201 div 2 = 400 - 100.
      {4, 0, 0, 801, 601, 201, 101, {300, 250}},
      // An item larger than the frame gets a negative position.
      {4, 0, 0, 800, 600, 1000, 900, {-100, -150}},
      // 32-bit signed arithmetic wraps instead of overflowing.
      {2, INT_MAX, 0, 800, 600, 200, 100, {INT_MIN + 601, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.pos << " margins " << c.mx);
    const auto p = WatermarkPlacement(c.pos, c.mx, c.my, c.fw, c.fh, c.iw, c.ih);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->X, c.want.X);
    EXPECT_EQ(p->Y, c.want.Y);
  }
  // Positions outside 0..8 give no placement, so callers must check has_value before using the
  // point.
  EXPECT_FALSE(WatermarkPlacement(9, 16, 16, 800, 600, 200, 100).has_value());
  EXPECT_FALSE(WatermarkPlacement(-1, 16, 16, 800, 600, 200, 100).has_value());
}

TEST(LayerStack, MarkInsideThePictureKeepsItsSize) {
  // Position 8 with margins 16 puts the mark at (584, 484), so its far corner (783, 583) stays
  // inside 800 x 600.
  LayerStack stack = StackWithMark(8, 16, 16);
  stack.Base().Alpha();  // a full alpha channel is dropped like none
  ASSERT_TRUE(stack.MergeLayers());
  const ImageBuffer& out = stack.Base();
  ASSERT_EQ(out.Width(), 800);
  ASSERT_EQ(out.Height(), 600);
  EXPECT_EQ(out.Format(), PixelFormat::Rgb24);
  EXPECT_FALSE(out.HasAlpha());
  EXPECT_EQ(PixelAt(out, 584, 484), kMark);
  EXPECT_EQ(PixelAt(out, 783, 583), kMark);
  // Pixels one step past each edge of the mark show the picture, so the mark covers exactly 200 x
  // 100.
  EXPECT_EQ(PixelAt(out, 583, 484), kPicture);
  EXPECT_EQ(PixelAt(out, 784, 583), kPicture);
  EXPECT_EQ(PixelAt(out, 584, 584), kPicture);
  // After merging, only the base layer is left, and it becomes the current one.
  EXPECT_EQ(stack.LayerCount(), 1);
  EXPECT_EQ(stack.CurrentIndex(), 0);
}

TEST(LayerStack, MarkBeyondTheRightEdgeGrowsTheCanvas) {
  // Position 0 with an x margin of 700 places the mark at (700, 0), reaching x 899. The canvas
  // widens to 900, and the strip x 800..899, y 100..599 takes the background.
  LayerStack stack = StackWithMark(0, 700, 0);
  ASSERT_TRUE(stack.MergeLayers());
  const ImageBuffer& out = stack.Base();
  ASSERT_EQ(out.Width(), 900);
  ASSERT_EQ(out.Height(), 600);
  EXPECT_EQ(PixelAt(out, 699, 0), kPicture);
  EXPECT_EQ(PixelAt(out, 899, 0), kMark);
  EXPECT_EQ(PixelAt(out, 899, 99), kMark);
  EXPECT_EQ(PixelAt(out, 800, 100), kBackground);
  EXPECT_EQ(PixelAt(out, 899, 599), kBackground);
  EXPECT_EQ(PixelAt(out, 799, 599), kPicture);
}

TEST(LayerStack, MarkLargerThanThePictureShiftsItRightAndDown) {
  LayerStack stack(kBackground);
  stack.Base() = Solid(100, 80, kPicture);
  stack.AddLayer(Solid(140, 100, kMark));
  const auto p = WatermarkPlacement(4, 0, 0, 100, 80, 140, 100);
  // Centred with zero margins: 100 / 2 - 140 / 2 = -20 and 80 / 2 - 100 / 2 = -10.
  ASSERT_EQ(*p, (PlacementPoint{-20, -10}));
  stack.CurrentLayer().PosX = p->X;
  stack.CurrentLayer().PosY = p->Y;
  stack.CurrentLayer().Opacity = 0;  // invisible, so the shifted picture shows
  ASSERT_TRUE(stack.MergeLayers());
  const ImageBuffer& out = stack.Base();
  ASSERT_EQ(out.Width(), 140);
  ASSERT_EQ(out.Height(), 100);
  // The negative mark position moves the origin, so the picture lands at (20, 10) and spans x
  // 20..119, y 10..89.
  EXPECT_EQ(PixelAt(out, 19, 9), kBackground);
  EXPECT_EQ(PixelAt(out, 20, 10), kPicture);
  EXPECT_EQ(PixelAt(out, 119, 89), kPicture);
  EXPECT_EQ(PixelAt(out, 120, 89), kBackground);
  EXPECT_EQ(PixelAt(out, 119, 90), kBackground);
}

TEST(LayerStack, BlendArithmetic) {
  // One channel value per case; pixel 0 is checked, pixel 1 carries alpha 0 where an alpha
  // channel is wanted, so that channel is never full.
  struct Case {
    int opacity;
    int alpha;  // -1: no alpha channel
    uint8_t d, s, want;
  };
  // The expected values fit d + floor((s - d) * w / 256) with w = min(opacity, alpha). For opacity
  // 50 and alpha 200, that is 100 + floor(50 * 50 / 256) = 109.
  const Case cases[] = {
      {128, -1, 0, 255, 127},   // floor(128 * 255 / 256)
      {255, -1, 17, 200, 200},  // opaque layer without alpha: copied
      {255, 0, 10, 200, 10},    // transparent pixel leaves the canvas
      {255, 255, 0, 255, 254},  // a non-full alpha channel blends even at 255
      {255, 255, 255, 0, 0},    // floor, not truncation: 255 + floor(-254.00...)
      {100, 50, 200, 0, 160},   // alpha below opacity wins; floor(-39.06) = -40
      {50, 200, 100, 150, 109}, // opacity below alpha wins
      {0, 255, 90, 200, 90},    // opacity 0 draws nothing
      {300, -1, 1, 2, 2},       // out-of-range opacity is taken as 255
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opacity " << c.opacity << " alpha " << c.alpha << " d "
                                    << int(c.d) << " s " << int(c.s));
    LayerStack stack;
    stack.Base() = Solid(2, 1, MakeColor(c.d, c.d, c.d));
    ImageBuffer mark = Solid(2, 1, MakeColor(c.s, c.s, c.s));
    if (c.alpha >= 0) {
      mark.SetAlpha(0, 0, uint8_t(c.alpha));
      mark.SetAlpha(1, 0, 0);
    }
    stack.AddLayer(std::move(mark));
    stack.CurrentLayer().Opacity = c.opacity;
    ASSERT_TRUE(stack.MergeLayers());
    const uint8_t* px = stack.Base().Row(0);
    EXPECT_EQ(px[0], c.want);
    EXPECT_EQ(px[1], c.want);
    EXPECT_EQ(px[2], c.want);
  }
}

TEST(LayerStack, TransparentCornersTakeTheBackground) {
  LayerStack stack(kBackground);
  stack.Base() = Solid(4, 4, MakeColor(0, 0, 255));
  // Giving the base a non-full alpha channel makes MergeLayers composite it over the background,
  // and the result has no alpha.
  stack.Base().SetAlpha(0, 0, 0);
  stack.Base().SetAlpha(3, 3, 0);
  ASSERT_TRUE(stack.MergeLayers());
  const ImageBuffer& out = stack.Base();
  EXPECT_FALSE(out.HasAlpha());
  EXPECT_EQ(PixelAt(out, 0, 0), kBackground);
  EXPECT_EQ(PixelAt(out, 3, 3), kBackground);
  // Opaque pixels of a non-full channel still go through the blend over the background.
  EXPECT_EQ(PixelAt(out, 1, 1), MakeColor(0, 0, 240 + ((255 * 15) >> 8)));
}

// After the merge, set bits read back as white. Width 9 puts row 1's last pixel into a second byte
// of the row.
TEST(LayerStack, BilevelPictureComesOutRgb) {
  LayerStack stack;
  ImageBuffer& base = stack.Base();
  ASSERT_TRUE(base.Allocate(9, 2, PixelFormat::Bw1));
  base.FillBuffer(0);
  base.SetBwPixel(0, 0, true);
  base.SetBwPixel(8, 1, true);
  ASSERT_TRUE(stack.MergeLayers());
  EXPECT_EQ(base.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(PixelAt(base, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(base, 1, 0), 0u);
  EXPECT_EQ(PixelAt(base, 8, 1), 0xFFFFFFu);
}

TEST(LayerStack, ManyLayersMergeIntoTheBase) {
  LayerStack stack;
  stack.Base() = Solid(10, 10, kPicture);
  stack.Base().Alpha();
  // AddLayer with no argument returns the new index and sizes the layer like the base, in Rgb24.
  EXPECT_EQ(stack.AddLayer(), 1);
  EXPECT_EQ(stack.Current().Width(), 10);
  EXPECT_EQ(stack.Current().Format(), PixelFormat::Rgb24);
  stack.Current().FillBuffer(kMark);
  // Only layer 1 is then shifted, to x -3, which widens the merged canvas from 10 to 13.
  for (int i = 0; i < 40; ++i) stack.AddLayer(Solid(1, 1, kMark));
  stack.LayerAt(1).PosX = -3;
  EXPECT_EQ(stack.Base().Width(), 10) << "the base keeps its picture while layers are added";
  EXPECT_EQ(PixelAt(stack.Base(), 0, 0), kPicture);
  ASSERT_TRUE(stack.MergeLayers());
  EXPECT_EQ(stack.Base().Width(), 13);
  EXPECT_EQ(stack.LayerCount(), 1);
  // The merged base layer is reset to position 0 and full opacity.
  EXPECT_EQ(stack.BaseLayer().PosX, 0);
  EXPECT_EQ(stack.BaseLayer().Opacity, 255);
}

TEST(LayerStack, CanvasTooLargeFailsAndEmptiesThePicture) {
  LayerStack stack;
  stack.Base() = Solid(10, 10, kPicture);
  stack.AddLayer(Solid(200, 100, kMark));
  // A position near INT_MAX makes the combined extent too large. MergeLayers then reports failure
  // and leaves the base empty, yet still collapses the stack to one layer.
  stack.CurrentLayer().PosX = INT_MAX - 50;
  EXPECT_FALSE(stack.MergeLayers());
  EXPECT_TRUE(stack.Base().IsEmpty());
  EXPECT_EQ(stack.LayerCount(), 1);
}
