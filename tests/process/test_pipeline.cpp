#include <gtest/gtest.h>

#include "process/Pipeline.h"

namespace {

struct ResizeCase {
  int type, percent, wpx, hpx, win, hin;
  bool inches, proportions;
  int srcW, srcH;
  bool resize;
  int w, h;
};

TEST(PipelineResize, TargetsFollowTypeUnitAndOrientation) {
  const ResizeCase cases[] = {
      // percent of the recorded size, truncated; the other side follows the aspect ratio
      {1, 50, 0, 0, 0, 0, true, true, 1001, 667, true, 500, -1},
      {1, 50, 0, 0, 0, 0, true, false, 1001, 667, true, 500, 333},
      // pixels with proportions: the longer side takes its target
      {2, 0, 1280, 1024, 0, 0, true, true, 4000, 3000, true, 1280, -1},
      {2, 0, 1280, 1024, 0, 0, true, true, 3000, 4000, true, -1, 1024},
      {2, 0, 1280, 1024, 0, 0, true, true, 2000, 2000, true, 1280, -1},
      // inches x 96, centimetres x 38, whatever DPI says
      {3, 0, 0, 0, 6, 4, true, false, 100, 100, true, 576, 384},
      {3, 0, 0, 0, 6, 4, false, false, 100, 100, true, 228, 152},
      // no mode chosen: no resize at all
      {0, 50, 1280, 1024, 6, 4, true, true, 4000, 3000, false, 0, 0},
      // a huge percentage of a large source does not wrap around
      {1, 1000, 0, 0, 0, 0, true, false, 300000, 3000, true, 3000000, 30000},
  };
  for (const ResizeCase& c : cases) {
    TaskSettings s;
    s.ResizeType = c.type;
    s.Percent = c.percent;
    s.WidthPixels = c.wpx;
    s.HeightPixels = c.hpx;
    s.WidthInches = c.win;
    s.HeightInches = c.hin;
    s.IsInInches = c.inches;
    s.Proportions = c.proportions;
    s.DPI = 72;
    const ResizeCall rc = ComputeResize(s, c.srcW, c.srcH);
    SCOPED_TRACE(testing::Message() << "type " << c.type << " src " << c.srcW << "x" << c.srcH);
    EXPECT_EQ(rc.resize, c.resize);
    if (c.resize) {
      EXPECT_EQ(rc.width, c.w);
      EXPECT_EQ(rc.height, c.h);
    }
  }
}

TEST(PipelineResize, FilterIndexSelectsFilterAndOutOfRangeFallsBack) {
  EXPECT_EQ(ResampleFilterFromIndex(0), ResampleFilter::rfNone);
  EXPECT_EQ(ResampleFilterFromIndex(7), ResampleFilter::rfLanczos3);
  EXPECT_EQ(ResampleFilterFromIndex(11), ResampleFilter::rfBicubic);
  EXPECT_EQ(ResampleFilterFromIndex(13), ResampleFilter::rfProjectWB);
  EXPECT_EQ(ResampleFilterFromIndex(14), ResampleFilter::rfLanczos3);
  EXPECT_EQ(ResampleFilterFromIndex(-1), ResampleFilter::rfLanczos3);
}

TEST(PipelineEncoding, OptionsCopiedWithTiffShift) {
  TaskSettings s;
  s.JpegQuality = 55;
  s.JpegColorSpace = 1;
  s.JpegDTC = 2;
  s.JpegHuffman = false;
  s.JpegSmooth = 10;
  s.JpegProgressive = true;
  s.PNGInterlaced = true;
  s.PNGCompression = 3;
  s.PNGFilter = 5;
  s.BMPCompression = 1;
  s.GIFInterlaced = true;
  const std::pair<int, int> tiff[] = {{0, 0}, {4, 4}, {5, 5}, {6, 7}, {7, 8}};
  for (auto [in, out] : tiff) {
    s.TIFFCompression = in;
    ImageParams p;
    ApplyEncodingOptions(s, p);
    EXPECT_EQ(p.TiffCompression, out);
    EXPECT_EQ(p.JpegQuality, 55);
    EXPECT_EQ(p.JpegColorSpaceValue, JpegColorSpace::Gray);
    EXPECT_EQ(p.JpegDctMethod, 2);
    EXPECT_FALSE(p.JpegOptimalHuffman);
    EXPECT_EQ(p.JpegSmooth, 10);
    EXPECT_TRUE(p.JpegProgressive);
    EXPECT_TRUE(p.PngInterlaced);
    EXPECT_EQ(p.PngCompression, 3);
    EXPECT_EQ(p.PngFilter, 5);
    EXPECT_EQ(p.BmpCompression, 1);
    EXPECT_TRUE(p.GifInterlaced);
    // Settings the pipeline does not own keep their defaults.
    EXPECT_EQ(p.TiffJpegQuality, 80);
    EXPECT_EQ(p.JpegChroma, ChromaSubsampling::S420);
  }
}

}  // namespace
