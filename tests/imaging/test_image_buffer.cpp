#include <gtest/gtest.h>

#include <cstring>

#include "imaging/ImageBuffer.h"

TEST(ImageBuffer, AlphaFullFollowsWritesAndSync) {
  ImageBuffer b;
  ASSERT_TRUE(b.Allocate(4, 3, PixelFormat::Rgb24));
  EXPECT_FALSE(b.HasAlpha());
  ImageBuffer& a = b.Alpha();
  EXPECT_TRUE(a.AlphaFull());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(a.Row(y)[x], 255);
  b.SetAlpha(1, 1, 0);
  EXPECT_FALSE(b.Alpha().AlphaFull());
  b.SetAlpha(1, 1, 255);
  b.SyncAlphaFull();
  EXPECT_TRUE(b.Alpha().AlphaFull());
}

TEST(ImageBuffer, AllocateRefusesBadSizes) {
  ImageBuffer b;
  EXPECT_FALSE(b.Allocate(0, 5, PixelFormat::Rgb24));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.Allocate(-3, 5, PixelFormat::Rgb24));
  EXPECT_FALSE(b.Allocate(2000000000, 2000000000, PixelFormat::Rgb24));
  EXPECT_TRUE(b.IsEmpty());
  ASSERT_TRUE(b.Allocate(5, 2, PixelFormat::Rgb24));
  EXPECT_EQ(b.RowBytes(), 16);
  ASSERT_TRUE(b.Allocate(10, 2, PixelFormat::Bw1));
  EXPECT_EQ(b.RowBytes(), 4);
}

TEST(ImageBuffer, ResizeCanvasCentres) {
  ImageBuffer b;
  ASSERT_TRUE(b.Allocate(5, 3, PixelFormat::Rgb24));
  b.FillBuffer(MakeColor(255, 0, 0));
  b.Alpha();
  b.ResizeCanvas(9, 6, 1, 1, MakeColor(0, 0, 255), 0);
  ASSERT_EQ(b.Width(), 9);
  ASSERT_EQ(b.Height(), 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x) {
      const bool inside = x >= 2 && x <= 6 && y >= 1 && y <= 3;
      const uint8_t* p = b.Row(y) + 3 * x;
      EXPECT_EQ(p[2], inside ? 255 : 0) << x << "," << y;  // red byte
      EXPECT_EQ(p[0], inside ? 0 : 255) << x << "," << y;  // blue byte
      EXPECT_EQ(b.AlphaAt(x, y), inside ? 255 : 0);
    }
  EXPECT_FALSE(b.Alpha().AlphaFull());
}

TEST(ImageBuffer, Bw1ExpandsToBlackAndWhite) {
  ImageBuffer b;
  ASSERT_TRUE(b.Allocate(8, 1, PixelFormat::Bw1));
  b.Row(0)[0] = 0x80;
  b.EnsureFormat({PixelFormat::Rgb24});
  ASSERT_EQ(b.Format(), PixelFormat::Rgb24);
  EXPECT_EQ(b.Row(0)[0], 255);
  EXPECT_EQ(b.Row(0)[2], 255);
  for (int x = 1; x < 8; ++x) EXPECT_EQ(b.Row(0)[3 * x + 1], 0);
}

TEST(ImageBuffer, CopyRectClipsToBothBuffers) {
  ImageBuffer src, dst;
  ASSERT_TRUE(src.Allocate(4, 4, PixelFormat::Rgb24));
  src.FillBuffer(MakeColor(10, 20, 30));
  ASSERT_TRUE(dst.Allocate(3, 3, PixelFormat::Rgb24));
  dst.FillBuffer(0);
  // Rectangle reaching beyond the source and starting left of the target.
  ImageBuffer::CopyRect(src, dst, 2, 2, -1, 1, 10, 10);
  // Source start moves to x 3: one column (x 3) fits, rows 2..3 -> target rows 1..2.
  EXPECT_EQ(dst.Row(1)[2], 10);
  EXPECT_EQ(dst.Row(2)[2], 10);
  EXPECT_EQ(dst.Row(1)[5], 0);
  EXPECT_EQ(dst.Row(0)[2], 0);
}

// The grey test decides the grey or bilevel layout of several writers: only a bilevel
// buffer or an Rgb24 buffer with R = G = B everywhere counts as grey.
TEST(ImageBuffer, IsGrayOnlyOnlyForBilevelOrNeutralColour) {
  struct Case {
    const char* name;
    PixelFormat format;
    int offX;  // pixel made non-grey, -1 none
    bool gray;
  };
  const Case cases[] = {
      {"bilevel", PixelFormat::Bw1, -1, true},
      {"neutral colour", PixelFormat::Rgb24, -1, true},
      {"last pixel tinted", PixelFormat::Rgb24, 4, false},
      {"first pixel tinted", PixelFormat::Rgb24, 0, false},
      {"alpha-type buffer", PixelFormat::Gray8, -1, false},
  };
  for (const Case& c : cases) {
    ImageBuffer b;
    ASSERT_TRUE(b.Allocate(5, 3, c.format));
    b.FillBuffer(MakeColor(90, 90, 90));
    if (c.offX >= 0) b.Row(2)[3 * c.offX + 1] = 91;
    EXPECT_EQ(b.IsGrayOnly(), c.gray) << c.name;
  }
  EXPECT_FALSE(ImageBuffer().IsGrayOnly()) << "empty";
}

// A recycled buffer is empty like a cleared one, and its storage serves the next allocation
// of about the same size only; the row padding is zeroed again either way.
TEST(ImageBuffer, RecycledStorageServesTheNextImageOfAboutTheSameSize) {
  ImageBuffer b;
  ASSERT_TRUE(b.Allocate(101, 50, PixelFormat::Rgb24));
  b.Alpha();
  std::memset(b.Bits(), 0xAB, size_t(b.RowBytes()) * 50);
  const uint8_t* storage = b.Bits();
  b.Recycle();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.HasAlpha());
  EXPECT_EQ(b.Format(), PixelFormat::None);
  ASSERT_TRUE(b.Allocate(100, 50, PixelFormat::Rgb24));  // a little smaller: reused
  EXPECT_EQ(b.Bits(), storage);
  EXPECT_FALSE(b.HasAlpha());
  for (int y = 0; y < 50; ++y) EXPECT_EQ(b.Row(y)[b.RowBytes() - 1], 0) << y;
  b.Recycle();
  ASSERT_TRUE(b.Allocate(20, 10, PixelFormat::Rgb24));  // far smaller: fresh storage
  EXPECT_EQ(b.Width(), 20);
  b.Recycle();
  ASSERT_TRUE(b.Allocate(400, 400, PixelFormat::Rgb24));  // larger: new storage
  EXPECT_EQ(b.Width(), 400);
  b.Clear();
  ASSERT_TRUE(b.Allocate(400, 400, PixelFormat::Rgb24));
}
