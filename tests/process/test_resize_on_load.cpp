// The resize made while a JPEG is decoded: the pipeline's output is the picture the Resize
// step gives the fully decoded image, byte for byte (exact mode), a decode failure keeps
// the plain load's message, and fast decode gives the same size at a small difference.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <exiv2/exiv2.hpp>

#include "imagefiles/ImageFileIO.h"
#include "process/AutoOrient.h"
#include "process/Pipeline.h"
#include "process/ResizeOnLoad.h"
#include "file_test_util.h"

namespace {

// Smooth gradients, a few hard edges and noise, so that every filter's window weighs
// distinct values and a JPEG keeps detail in every block.
ImageBuffer PhotoLike(int w, int h, uint32_t seed = 1) {
  ImageBuffer img;
  EXPECT_TRUE(img.Allocate(w, h, PixelFormat::Rgb24));
  uint32_t r = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      const int noise = int(r >> 27) - 16;
      const bool edge = ((x / 37) + (y / 29)) % 3 == 0;
      uint8_t* p = img.Row(y) + 3 * x;
      p[0] = uint8_t(std::clamp(x * 255 / w + noise, 0, 255));
      p[1] = uint8_t(std::clamp(y * 255 / h + (edge ? 60 : -40) + noise, 0, 255));
      p[2] = uint8_t(std::clamp((x + y) % 200 + noise / 2, 0, 255));
    }
  return img;
}

QString SaveJpeg(const QString& path, const ImageBuffer& img,
                 JpegColorSpace space = JpegColorSpace::YCbCr, bool progressive = false) {
  ImageParams params;
  params.JpegQuality = 90;
  params.JpegColorSpaceValue = space;
  params.JpegProgressive = progressive;
  const FileResult saved = SaveImage(path, img, params);
  EXPECT_TRUE(saved) << path.toStdString() << ": " << saved.error.toStdString();
  return path;
}

void SetOrientation(const QString& path, int orientation) {
  auto image = Exiv2::ImageFactory::open(path.toStdString());
  image->readMetadata();
  image->exifData()["Exif.Image.Orientation"] = uint16_t(orientation);
  image->writeMetadata();
}

// The output picture as a lossless file gives it back.
ImageBuffer Reloaded(const ImageBuffer& img, const QString& path) {
  ImageParams params;
  EXPECT_TRUE(SaveImage(path, img, params));
  ImageBuffer back;
  EXPECT_TRUE(LoadImage(path, back, params));
  return back;
}

// What the Resize step makes of the fully decoded file (after the auto-orient turn).
ImageBuffer Expected(const QString& source, const TaskSettings& s, bool autoOrient,
                     const QString& scratch) {
  ImageBuffer img;
  ImageParams params;
  EXPECT_TRUE(LoadImage(source, img, params));
  if (autoOrient) AutoOrientImage(img, params);
  const ResizeCall rc = ComputeResize(s, params.OriginalWidth, params.OriginalHeight);
  if (rc.resize) ImageOps::Resample(img, rc.width, rc.height, rc.filter);
  return Reloaded(img, scratch);
}

TaskList ResizeOnly(const TaskSettings& s) {
  TaskList t;
  t.AddTask(QStringLiteral("resize"), s);
  return t;
}

// Runs `p` on `source` into `target` (a PNG); the output picture, empty on failure.
ImageBuffer RunPipeline(Pipeline& p, const QString& source, const QString& target) {
  QString error;
  const bool ok = p.ProcessImage({source, target, QFileInfo(target).fileName(), true}, error);
  EXPECT_TRUE(ok) << source.toStdString() << ": " << error.toStdString();
  ImageBuffer out;
  ImageParams params;
  if (ok) EXPECT_TRUE(LoadImage(target, out, params));
  return out;
}

// Pixels that differ between two pictures of the same size and format (-1: they do not
// have the same size and format), and the mean absolute difference per channel value.
struct Difference {
  int64_t pixels = -1;
  double mean = 0;
};
Difference Compare(const ImageBuffer& a, const ImageBuffer& b) {
  Difference d;
  if (a.IsEmpty() || a.Width() != b.Width() || a.Height() != b.Height() ||
      a.Format() != b.Format())
    return d;
  const int channels = ImageBuffer::BitsPerPixel(a.Format()) / 8;
  d.pixels = 0;
  int64_t sum = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t *pa = a.Row(y), *pb = b.Row(y);
    for (int x = 0; x < a.Width() * channels; x += channels) {
      bool differs = false;
      for (int c = 0; c < channels; ++c) {
        sum += std::abs(int(pa[x + c]) - int(pb[x + c]));
        differs |= pa[x + c] != pb[x + c];
      }
      d.pixels += differs;
    }
  }
  d.mean = double(sum) / (double(a.Width()) * a.Height() * channels);
  return d;
}

std::string SizeText(const ImageBuffer& img) {
  return std::to_string(img.Width()) + "x" + std::to_string(img.Height());
}

// The resize settings the tables run through.
struct ResizeSetting {
  const char* name;
  int type, percent, width, height;
  bool proportions;
};
constexpr ResizeSetting kSettings[] = {
    {"percent 37", 1, 37, 0, 0, true},
    {"pixels kept proportions", 2, 0, 150, 150, true},
    {"pixels free proportions", 2, 0, 120, 90, false},
    {"width only", 2, 0, 100, 0, true},
    {"enlargement", 1, 160, 0, 0, true},
    {"to 7 x 5 (windows of many rows)", 2, 0, 7, 5, false},
};

TaskSettings Settings(const ResizeSetting& r, int filter) {
  TaskSettings s;
  s.ResizeType = r.type;
  s.Percent = r.percent;
  s.WidthPixels = r.width;
  s.HeightPixels = r.height;
  s.Proportions = r.proportions;
  s.NoEnlarge = false;
  s.ResizeFilter = filter;
  return s;
}

// The filters resized while decoding: the kernel filters and the two area-weighted ones.
bool Streams(int filter) { return filter == 1 || (filter >= 3 && filter <= 11); }

class ResizeOnLoadTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString Path(const QString& name) const { return tmp.path() + "/" + name; }
};

}  // namespace

// Every filter of the editor (0..11) and every kind of target, on colour (baseline and
// progressive), grey and CMYK JPEGs: the output is the Resize step's picture of the fully
// decoded file; the kernel and area filters are resized while decoding, the others decoded whole.
TEST_F(ResizeOnLoadTest, OutputEqualsResizeOfTheWholeDecode) {
  const ImageBuffer photo = PhotoLike(301, 203);
  const struct {
    const char* name;
    JpegColorSpace space;
    bool progressive;
  } sources[] = {{"colour", JpegColorSpace::YCbCr, false},
                 {"progressive", JpegColorSpace::YCbCr, true},
                 {"grey", JpegColorSpace::Gray, false},
                 {"cmyk", JpegColorSpace::CMYK, false}};
  for (const auto& src : sources) {
    const QString jpg = SaveJpeg(Path(QString::fromLatin1(src.name) + ".jpg"), photo, src.space,
                                 src.progressive);
    for (const ResizeSetting& r : kSettings)
      for (int filter = 0; filter <= 11; ++filter) {
        SCOPED_TRACE(testing::Message() << src.name << ", " << r.name << ", filter " << filter);
        const TaskSettings s = Settings(r, filter);
        // Whether the load itself takes the resize (so the comparison below covers it).
        ResizeOnLoad sink(s, false, false);
        ImageBuffer loaded;
        ImageParams params;
        ASSERT_TRUE(LoadImage(jpg, loaded, params, &sink));
        EXPECT_EQ(sink.Took(), Streams(filter));

        Pipeline p(s, ResizeOnly(s));
        const ImageBuffer out = RunPipeline(p, jpg, Path("out.png"));
        const ImageBuffer want = Expected(jpg, s, false, Path("want.png"));
        const Difference d = Compare(out, want);
        EXPECT_EQ(d.pixels, 0) << "got " << SizeText(out) << ", expected " << SizeText(want);
      }
  }
}

// The auto-orient turn comes before the resize: a file it turns is decoded whole and
// resized after the turn; one it leaves as it is (or a run without the option) is resized
// while decoding. Either way the output is the old path's.
TEST_F(ResizeOnLoadTest, AutoOrientTurnComesBeforeTheResize) {
  const QString upright = SaveJpeg(Path("o1.jpg"), PhotoLike(301, 203));
  const QString turned = SaveJpeg(Path("o6.jpg"), PhotoLike(301, 203));
  SetOrientation(upright, 1);
  SetOrientation(turned, 6);
  const struct {
    QString source;
    bool autoOrient, takes;
  } cases[] = {
      {turned, true, false},
      {turned, false, true},
      {upright, true, true},
  };
  for (const ResizeSetting& r : kSettings)
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << QFileInfo(c.source).fileName().toStdString() << ", "
                                      << r.name << ", auto-orient " << c.autoOrient);
      const TaskSettings s = Settings(r, 7);
      ResizeOnLoad sink(s, c.autoOrient, false);
      ImageBuffer loaded;
      ImageParams params;
      ASSERT_TRUE(LoadImage(c.source, loaded, params, &sink));
      EXPECT_EQ(sink.Took(), c.takes);

      Pipeline p(s, ResizeOnly(s));
      p.SetAutoOrient(c.autoOrient);
      const ImageBuffer out = RunPipeline(p, c.source, Path("out.png"));
      const ImageBuffer want = Expected(c.source, s, c.autoOrient, Path("want.png"));
      EXPECT_EQ(Compare(out, want).pixels, 0)
          << "got " << SizeText(out) << ", expected " << SizeText(want);
    }
}

// A file that fails to decode fails with the message of the plain load, resized while
// decoding or not, exact or fast, and leaves no output.
TEST_F(ResizeOnLoadTest, DecodeFailureKeepsThePlainLoadMessage) {
  const ImageBuffer photo = PhotoLike(640, 480);
  const QByteArray baseline = testfile::ReadFile(SaveJpeg(Path("base.jpg"), photo));
  const QByteArray progressive =
      testfile::ReadFile(SaveJpeg(Path("prog.jpg"), photo, JpegColorSpace::YCbCr, true));
  // A frame header in the middle of the entropy-coded data: the scan ends there and the
  // decoder meets a second frame.
  QByteArray marker = baseline;
  const qsizetype at = marker.lastIndexOf(QByteArray("\xFF\xDA", 2)) +
                       (marker.size() - marker.lastIndexOf(QByteArray("\xFF\xDA", 2))) / 2;
  marker.replace(at, 4, QByteArray("\xFF\xC0\x00\x05", 4));
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"cut at 60%", baseline.left(baseline.size() * 6 / 10)},
      {"progressive cut at 60%", progressive.left(progressive.size() * 6 / 10)},
      {"second frame in the scan", marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString source = Path("broken.jpg");
    ASSERT_TRUE(testfile::WriteFile(source, c.bytes));
    TaskSettings s = Settings(kSettings[0], 7);
    TaskList plain;
    plain.AddTask(QStringLiteral("convert"), s);
    Pipeline reference(s, plain);
    QString plainError;
    ASSERT_FALSE(reference.ProcessImage({source, Path("plain.png"), "plain.png", true}, plainError));
    ASSERT_FALSE(plainError.isEmpty());
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      Pipeline p(s, ResizeOnly(s));
      p.SetFastDecode(fast);
      QString error;
      EXPECT_FALSE(p.ProcessImage({source, Path("out.png"), "out.png", true}, error));
      EXPECT_EQ(error.toStdString(), plainError.toStdString());
      EXPECT_FALSE(QFileInfo::exists(Path("out.png")));
      EXPECT_TRUE(p.Stack().Base().IsEmpty());
    }
  }
}

// Fast decode: a reduction of 2x or more may decode at a reduced size, giving the exact
// mode's size at a small difference; a smaller reduction or an enlargement gives the exact
// mode's bytes; a filter without a streaming form still reaches the target size.
TEST_F(ResizeOnLoadTest, FastDecodeKeepsTheSizeAndStaysClose) {
  const QString jpg = SaveJpeg(Path("large.jpg"), PhotoLike(1600, 1200, 7));
  const struct {
    const char* name;
    ResizeSetting resize;
    int filter;
    bool identical;
  } cases[] = {
      {"to 300 wide, Lanczos3", {"", 2, 0, 300, 0, true}, 7, false},
      {"to 300 wide, Bicubic", {"", 2, 0, 300, 0, true}, 11, false},
      {"to 200 x 150, Triangle", {"", 2, 0, 200, 150, false}, 3, false},
      {"to 60%, Lanczos3", {"", 1, 60, 0, 0, true}, 7, true},
      {"to 150%, Mitchell", {"", 1, 150, 0, 0, true}, 8, true},
      {"to 150%, Bicubic", {"", 1, 150, 0, 0, true}, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSettings s = Settings(c.resize, c.filter);
    Pipeline exact(s, ResizeOnly(s));
    Pipeline fast(s, ResizeOnly(s));
    fast.SetFastDecode(true);
    const ImageBuffer want = RunPipeline(exact, jpg, Path("exact.png"));
    const ImageBuffer got = RunPipeline(fast, jpg, Path("fast.png"));
    const Difference d = Compare(got, want);
    ASSERT_GE(d.pixels, 0) << "got " << SizeText(got) << ", expected " << SizeText(want);
    if (c.identical) {
      EXPECT_EQ(d.pixels, 0);
    } else {
      EXPECT_GT(d.pixels, 0);
      EXPECT_LT(d.mean, 3.0);
    }
  }
}

// One pipeline, images of different sizes in a row (larger, smaller, other proportions):
// the resampler's reused buffers give each its own picture.
TEST_F(ResizeOnLoadTest, ImagesInARowEachGetTheirOwnPicture) {
  const struct {
    int w, h;
  } sizes[] = {{301, 203}, {1000, 64}, {97, 611}, {301, 203}};
  for (const int filter : {7, 9}) {
    const TaskSettings s = Settings(kSettings[0], filter);
    Pipeline p(s, ResizeOnly(s));
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(testing::Message() << "filter " << filter << ", image " << i);
      const QString jpg = SaveJpeg(Path(QStringLiteral("in%1.jpg").arg(i)),
                                   PhotoLike(sizes[i].w, sizes[i].h, uint32_t(i + 3)));
      const ImageBuffer out = RunPipeline(p, jpg, Path("out.png"));
      const ImageBuffer want = Expected(jpg, s, false, Path("want.png"));
      EXPECT_EQ(Compare(out, want).pixels, 0)
          << "got " << SizeText(out) << ", expected " << SizeText(want);
    }
  }
}
