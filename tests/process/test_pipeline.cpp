#include <gtest/gtest.h>

#include <climits>

#include "process/Pipeline.h"

namespace {

struct ResizeCase {
  int type, percent, wpx, hpx, win, hin, dpi;
  bool inches, proportions;
  int srcW, srcH;
  bool resize;
  int w, h, outDpi;
};

TEST(PipelineResize, TargetsFollowTypeUnitAndOrientation) {
  const ResizeCase cases[] = {
      // percent of the recorded size, truncated; the other side follows the aspect ratio;
      // the resolution stays the source's
      {1, 50, 0, 0, 0, 0, 72, true, true, 1001, 667, true, 500, -1, 0},
      {1, 50, 0, 0, 0, 0, 72, true, false, 1001, 667, true, 500, 333, 0},
      // pixels with proportions: the longer side takes its target
      {2, 0, 1280, 1024, 0, 0, 72, true, true, 4000, 3000, true, 1280, -1, 0},
      {2, 0, 1280, 1024, 0, 0, 72, true, true, 3000, 4000, true, -1, 1024, 0},
      {2, 0, 1280, 1024, 0, 0, 72, true, true, 2000, 2000, true, 1280, -1, 0},
      // inches x DPI, recorded as the output's resolution
      {3, 0, 0, 0, 6, 4, 300, true, false, 100, 100, true, 1800, 1200, 300},
      {3, 0, 0, 0, 6, 4, 72, true, false, 100, 100, true, 432, 288, 72},
      {3, 0, 0, 0, 6, 4, 300, true, true, 300, 400, true, -1, 1200, 300},
      // centimetres: round(cm x DPI / 2.54)
      {3, 0, 0, 0, 6, 4, 300, false, false, 100, 100, true, 709, 472, 300},  // 708.66, 472.44
      {3, 0, 0, 0, 15, 10, 96, false, false, 100, 100, true, 567, 378, 96},  // 566.93, 377.95
      {3, 0, 0, 0, 2, 1, 127, false, false, 100, 100, true, 100, 50, 127},   // exact
      {3, 0, 0, 0, 1, 1, 1, false, false, 100, 100, true, 0, 0, 1},          // 0.39: keep
      // a DPI below 1 counts as 1; a huge one gives a size no image has, not a wrapped one
      {3, 0, 0, 0, 6, 4, 0, true, false, 100, 100, true, 6, 4, 1},
      {3, 0, 0, 0, 9999, 9999, INT_MAX, false, false, 100, 100, true, INT_MAX, INT_MAX,
       INT_MAX},
      // no mode chosen: no resize at all
      {0, 50, 1280, 1024, 6, 4, 300, true, true, 4000, 3000, false, 0, 0, 0},
      // a huge percentage of a large source does not wrap around
      {1, 1000, 0, 0, 0, 0, 72, true, false, 300000, 3000, true, 3000000, 30000, 0},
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
    s.DPI = c.dpi;
    const ResizeCall rc = ComputeResize(s, c.srcW, c.srcH);
    SCOPED_TRACE(testing::Message() << "type " << c.type << " src " << c.srcW << "x" << c.srcH
                                    << " size " << c.win << "x" << c.hin << " dpi " << c.dpi);
    EXPECT_EQ(rc.resize, c.resize);
    if (c.resize) {
      EXPECT_EQ(rc.width, c.w);
      EXPECT_EQ(rc.height, c.h);
      EXPECT_EQ(rc.dpi, c.outDpi);
    }
  }
}

TEST(PipelineResize, NoEnlargeKeepsImagesTheResizeWouldGrow) {
  struct Case {
    int type, percent, wpx, hpx;
    bool proportions, noEnlarge;
    int srcW, srcH;
    bool resize;
    int w, h;
  };
  const Case cases[] = {
      // off: everything is resized as before
      {1, 200, 0, 0, true, false, 100, 80, true, 200, -1},
      {2, 0, 1280, 1024, true, false, 640, 480, true, 1280, -1},
      // percent: above 100 grows, 100 and below are resized
      {1, 200, 0, 0, true, true, 100, 80, false, 0, 0},
      {1, 100, 0, 0, true, true, 100, 80, true, 100, -1},
      {1, 50, 0, 0, false, true, 100, 80, true, 50, 40},
      // pixels with proportions: only the side given a target counts
      {2, 0, 1280, 1024, true, true, 640, 480, false, 0, 0},
      {2, 0, 1280, 1024, true, true, 1280, 2000, true, -1, 1024},  // portrait: height shrinks
      {2, 0, 1280, 1024, true, true, 4000, 1000, true, 1280, -1},  // landscape: width shrinks
      {2, 0, 1280, 1024, true, true, 1000, 4000, true, -1, 1024},
      {2, 0, 1280, 1024, true, true, 1280, 1280, true, 1280, -1},  // same size: not growing
      // pixels without proportions: growing on either side keeps the size
      {2, 0, 1280, 1024, false, true, 4000, 1000, false, 0, 0},
      {2, 0, 1280, 1024, false, true, 1000, 4000, false, 0, 0},
      {2, 0, 1280, 1024, false, true, 1280, 1024, true, 1280, 1024},
      {2, 0, 1280, 1024, false, true, 2000, 2000, true, 1280, 1024},
  };
  for (const Case& c : cases) {
    TaskSettings s;
    s.ResizeType = c.type;
    s.Percent = c.percent;
    s.WidthPixels = c.wpx;
    s.HeightPixels = c.hpx;
    s.Proportions = c.proportions;
    s.NoEnlarge = c.noEnlarge;
    SCOPED_TRACE(testing::Message() << "type " << c.type << " src " << c.srcW << "x" << c.srcH
                                    << " target " << c.wpx << "x" << c.hpx << " " << c.percent << "%");
    const ResizeCall rc = ComputeResize(s, c.srcW, c.srcH);
    EXPECT_EQ(rc.resize, c.resize);
    if (c.resize) {
      EXPECT_EQ(rc.width, c.w);
      EXPECT_EQ(rc.height, c.h);
    }
  }
  // A print size the image is smaller than: neither resized nor given the print resolution.
  TaskSettings inches;
  inches.ResizeType = 3;
  inches.NoEnlarge = true;
  const ResizeCall rc = ComputeResize(inches, 600, 400);  // 6 x 4 inches at 300 DPI: 1800
  EXPECT_FALSE(rc.resize);
  EXPECT_EQ(rc.dpi, 0);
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

// ---------------------------------------------------------------------------------------
// Whole images through the pipeline.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/ImageFileIO.h"
#include "process/OutputNaming.h"

namespace {

// A 60 x 40 picture: left half red, right half blue, so flips and turns are visible.
ImageBuffer TwoColourPicture(int w = 60, int h = 40) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 3 * x;
      const bool left = x < w / 2;
      p[0] = left ? 0 : 255;
      p[1] = y < h / 2 ? 0 : 128;
      p[2] = left ? 255 : 0;
    }
  return img;
}

QString Save(const ImageBuffer& img, const QString& path) {
  ImageParams params;
  const FileResult saved = SaveImage(path, img, params);
  EXPECT_TRUE(saved) << path.toStdString() << ": " << saved.error.toStdString();
  return path;
}

struct Loaded {
  ImageBuffer image;
  ImageParams params;
  bool ok = false;
};

Loaded Load(const QString& path) {
  Loaded l;
  l.ok = bool(LoadImage(path, l.image, l.params));
  return l;
}

TaskList Tasks(std::initializer_list<const char*> keywords, const TaskSettings& s) {
  TaskList t;
  for (const char* k : keywords) t.AddTask(QString::fromLatin1(k), s);
  return t;
}

TEST(PipelineRun, ConvertOnlyWritesTheNewFormatWithItsOptions) {
  QTemporaryDir tmp;
  const QString src = Save(TwoColourPicture(), tmp.path() + "/photo.jpg");
  TaskSettings s;
  s.Format = 1;
  s.PNGInterlaced = true;
  Pipeline p(s, Tasks({"convert"}, s));
  QString error;
  ASSERT_TRUE(p.ProcessImage({src, tmp.path() + "/photo.png", "photo.png", true}, error))
      << error.toStdString();
  const Loaded out = Load(tmp.path() + "/photo.png");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.params.FileType, ImageFileFormat::PNG);
  EXPECT_TRUE(out.params.PngInterlaced);
  EXPECT_EQ(out.image.Width(), 60);
  // The working image is emptied for the next one.
  EXPECT_TRUE(p.Stack().Base().IsEmpty());
}

// The formats after TIFF: converted to with Convert.Format 5..8, and a source in one of them
// saved without Convert is written in its own format; either way the [Convert] options of
// that format reach its writer (a coarse setting gives a smaller file than a fine one).
TEST(PipelineRun, ModernFormatsWrittenWithTheirOptions) {
  const struct {
    int format;
    ImageFileFormat type;
    void (*coarse)(TaskSettings&);
    void (*fine)(TaskSettings&);
  } cases[] = {
      {5, ImageFileFormat::WebP, [](TaskSettings& s) { s.WebPQuality = 5; },
       [](TaskSettings& s) { s.WebPLossless = true; }},
      {6, ImageFileFormat::AVIF, [](TaskSettings& s) { s.AVIFQuality = 5; },
       [](TaskSettings& s) { s.AVIFQuality = 100; }},
      {7, ImageFileFormat::HEIF, [](TaskSettings& s) { s.HEICQuality = 5; },
       [](TaskSettings& s) { s.HEICQuality = 100; }},
      {8, ImageFileFormat::JXL, [](TaskSettings& s) { s.JXLDistance = 150; },
       [](TaskSettings& s) { s.JXLLossless = true; }},
  };
  // Detail for the encoders to keep or drop.
  ImageBuffer picture = TwoColourPicture(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) picture.Row(y)[3 * x + 1] = uint8_t((x * 37 + y * 91) & 0xFF);
  for (const auto& c : cases) {
    const QString ext = ConvertExtension(c.format);
    SCOPED_TRACE(ext.toStdString());
    const FormatEntry* entry = FormatRegistry::FindByExtension(ext);
    if (!entry) continue;  // a build without that codec
    ASSERT_EQ(entry->format, c.type);
    QTemporaryDir tmp;
    const QString jpg = Save(picture, tmp.path() + "/photo.jpg");
    const QString own = Save(picture, tmp.path() + "/own" + ext);
    qint64 sizes[2][2] = {};
    for (int fine = 0; fine < 2; ++fine) {
      TaskSettings s;
      s.Format = c.format;
      (fine ? c.fine : c.coarse)(s);
      const struct {
        QString source;
        std::initializer_list<const char*> tasks;
      } runs[] = {{jpg, {"convert"}}, {own, {"flipvertical"}}};
      for (int r = 0; r < 2; ++r) {
        Pipeline p(s, Tasks(runs[r].tasks, s));
        const QString target = tmp.path() + QStringLiteral("/out%1%2").arg(fine).arg(r) + ext;
        QString error;
        ASSERT_TRUE(p.ProcessImage({runs[r].source, target, QFileInfo(target).fileName(), true},
                                   error))
            << error.toStdString();
        const Loaded out = Load(target);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.params.FileType, c.type);
        EXPECT_EQ(out.image.Width(), 64);
        EXPECT_EQ(out.image.Height(), 48);
        sizes[fine][r] = QFileInfo(target).size();
      }
    }
    EXPECT_LT(sizes[0][0], sizes[1][0]);
    EXPECT_LT(sizes[0][1], sizes[1][1]);
  }
}

TEST(PipelineRun, StepsRunInFixedOrderWhateverTheListOrder) {
  // Flip vertical, then rotate 90 degrees clockwise, then shadow: the picture comes out
  // 40 + margins wide and turned, whatever order the list holds.
  QTemporaryDir tmp;
  const QString src = Save(TwoColourPicture(), tmp.path() + "/a.bmp");
  TaskSettings s;
  s.Rotate = 0;
  Pipeline p(s, Tasks({"rotate", "flipvertical"}, s));
  QString error;
  ASSERT_TRUE(p.ProcessImage({src, tmp.path() + "/out.bmp", "out.bmp", true}, error));
  const Loaded out = Load(tmp.path() + "/out.bmp");
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.image.Width(), 40);
  ASSERT_EQ(out.image.Height(), 60);
  // Flipped vertically, the top rows have green 128; turned clockwise, the old top edge
  // becomes the right edge, and the old left (red) half becomes the top.
  const uint8_t* topRight = out.image.Row(0) + 3 * 39;
  EXPECT_EQ(topRight[1], 128);
  EXPECT_EQ(topRight[2], 255);
  const uint8_t* bottomLeft = out.image.Row(59);
  EXPECT_EQ(bottomLeft[1], 0);
  EXPECT_EQ(bottomLeft[0], 255);
}

TEST(PipelineRun, ShadowGrowsTheOutputAndResizeKeepsProportions) {
  QTemporaryDir tmp;
  const QString src = Save(TwoColourPicture(200, 100), tmp.path() + "/a.png");
  TaskSettings s;
  s.ResizeType = 1;
  s.Percent = 50;
  Pipeline p(s, Tasks({"resize", "shadow"}, s));
  QString error;
  ASSERT_TRUE(p.ProcessImage({src, tmp.path() + "/out.png", "out.png", true}, error));
  const Loaded out = Load(tmp.path() + "/out.png");
  ASSERT_TRUE(out.ok);
  EXPECT_GT(out.image.Width(), 100);
  EXPECT_GT(out.image.Height(), 50);
  EXPECT_EQ(out.image.Width() - 100, out.image.Height() - 50);
}

TEST(PipelineRun, PrintSizeResizeRecordsItsDpi) {
  struct Case {
    bool inches;
    int dpi;
    const char* target;
    int w, h;
  };
  const Case cases[] = {
      {true, 300, "out.png", 1800, 1200},  // 6 x 4 inches
      {true, 300, "out.jpg", 1800, 1200},
      {true, 300, "out.tif", 1800, 1200},
      {false, 127, "out.bmp", 300, 200},   // 6 x 4 cm at 50 pixels per cm
      {false, 127, "cm.png", 300, 200},
  };
  QTemporaryDir tmp;
  ImageBuffer photo = TwoColourPicture(60, 40);
  ImageParams pp;
  pp.DpiX = pp.DpiY = 72;
  ASSERT_TRUE(SaveImage(tmp.path() + "/photo.png", photo, pp));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TaskSettings s;
    s.ResizeType = 3;
    s.WidthInches = 6;
    s.HeightInches = 4;
    s.IsInInches = c.inches;
    s.DPI = c.dpi;
    Pipeline p(s, Tasks({"resize"}, s));
    QString error;
    const QString target = tmp.path() + "/" + c.target;
    ASSERT_TRUE(p.ProcessImage({tmp.path() + "/photo.png", target, c.target, true}, error))
        << error.toStdString();
    const Loaded out = Load(target);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.image.Width(), c.w);
    EXPECT_EQ(out.image.Height(), c.h);
    EXPECT_EQ(out.params.DpiX, c.dpi);
    EXPECT_EQ(out.params.DpiY, c.dpi);
  }
}

TEST(PipelineRun, DeclinedSaveWritesNothing) {
  QTemporaryDir tmp;
  const QString src = Save(TwoColourPicture(), tmp.path() + "/a.png");
  const QString target = tmp.path() + "/out.png";
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("keep me");
  f.close();
  TaskSettings s;
  Pipeline p(s, Tasks({"fliphorizontal"}, s));
  QString error;
  ASSERT_TRUE(p.ProcessImage({src, target, "out.png", false}, error));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("keep me"));
}

TEST(PipelineRun, FailuresAreErrorsOfTheImageAndLeaveNoFiles) {
  QTemporaryDir tmp;
  const QString png = Save(TwoColourPicture(), tmp.path() + "/a.png");
  TaskSettings s;
  Pipeline p(s, Tasks({"fliphorizontal"}, s));
  QString error;
  // A target extension without a writer (a camera raw name): nothing is written.
  EXPECT_FALSE(p.ProcessImage({png, tmp.path() + "/out.cr2", "out.cr2", true}, error));
  EXPECT_FALSE(error.isEmpty());
  // A source that is not what its name says, and one that does not exist.
  QFile::copy(png, tmp.path() + "/fake.jpg");
  error.clear();
  EXPECT_FALSE(p.ProcessImage({tmp.path() + "/fake.jpg", tmp.path() + "/o2.jpg", "o2.jpg", true},
                              error));
  EXPECT_FALSE(error.isEmpty());
  error.clear();
  EXPECT_FALSE(p.ProcessImage({tmp.path() + "/gone.png", tmp.path() + "/o3.png", "o3.png", true},
                              error));
  EXPECT_TRUE(error.startsWith("Cannot open file")) << error.toStdString();
  // A target folder that does not exist.
  error.clear();
  EXPECT_FALSE(p.ProcessImage({png, tmp.path() + "/no/such/out.png", "out.png", true}, error));
  QStringList left = QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden);
  left.sort();
  EXPECT_EQ(left, (QStringList{"a.png", "fake.jpg"}));
  // The pipeline goes on with the next image.
  EXPECT_TRUE(p.ProcessImage({png, tmp.path() + "/ok.png", "ok.png", true}, error));
}

TEST(PipelineRun, WatermarkImageKeepsThePhotosMetadataAndResolution) {
  QTemporaryDir tmp;
  // The photo: a JPEG at 240 DPI with EXIF (written through our own writer).
  ImageBuffer photo = TwoColourPicture(120, 80);
  ImageParams pp;
  pp.DpiX = pp.DpiY = 240;
  ASSERT_TRUE(SaveImage(tmp.path() + "/photo.jpg", photo, pp));
  // The mark: a paletted 72-DPI PNG.
  ImageBuffer mark = TwoColourPicture(20, 10);
  ImageParams mp;
  mp.DpiX = mp.DpiY = 72;
  mp.BitsPerSample = 8;
  mp.SamplesPerPixel = 1;
  ASSERT_TRUE(SaveImage(tmp.path() + "/mark.png", mark, mp));

  TaskSettings s;
  s.WatermarkImagePath = tmp.path() + "/mark.png";
  Pipeline p(s, Tasks({"watermark"}, s));
  QString error;
  ASSERT_TRUE(p.ProcessImage({tmp.path() + "/photo.jpg", tmp.path() + "/out.jpg", "out.jpg", true},
                             error))
      << error.toStdString();
  const Loaded out = Load(tmp.path() + "/out.jpg");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.params.DpiX, 240);
  EXPECT_EQ(out.params.SamplesPerPixel, 3);
  EXPECT_EQ(out.image.Width(), 120);
}

TEST(PipelineRun, AStepThatLeavesNoPictureFailsTheImageAndSaysWhy) {
  QTemporaryDir tmp;
  const QString src = Save(TwoColourPicture(), tmp.path() + "/a.png");
  struct Case {
    const char* title;
    std::vector<const char*> tasks;
    void (*set)(TaskSettings&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an empty crop rectangle", {"crop", "shadow", "watermark"},
       [](TaskSettings& s) { s.CropX1 = 10, s.CropX2 = 5, s.WatermarkText = "Hi"; },
       "Cannot crop the image: the rectangle is empty or out of range, or there is not enough "
       "memory"},
      {"a size no picture can have", {"resize", "rotate"},
       [](TaskSettings& s) {
         s.ResizeType = 2, s.Proportions = false, s.WidthPixels = INT_MAX;
         s.HeightPixels = INT_MAX;
       },
       "Cannot resize the image: the new size is out of range or there is not enough memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TaskSettings s;
    c.set(s);
    TaskList tasks;
    for (const char* k : c.tasks) tasks.AddTask(QString::fromLatin1(k), s);
    Pipeline p(s, tasks);
    QString error;
    EXPECT_FALSE(p.ProcessImage({src, tmp.path() + "/out.png", "out.png", true}, error));
    EXPECT_EQ(error, QString::fromLatin1(c.message));
    EXPECT_FALSE(QFile::exists(tmp.path() + "/out.png"));
    EXPECT_TRUE(p.Stack().Base().IsEmpty());
  }
}

}  // namespace
