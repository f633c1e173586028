/*
 * Tests the watermark step on a layer stack: text placed by position and margins, the file name
 * used in place of the text, flattening onto a background, an image mark blended over the picture
 * and over the text, and image paths that cannot be loaded. The helpers fill a one-layer stack
 * with a solid colour, run ApplyWatermarkStep and take the flattened base. Expected text pictures
 * are made by drawing straight onto the same solid picture with TextOut, at the point
 * WatermarkPlacement gives for the measured text extent.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cstring>

#include "imaging/LayerStack.h"
#include "imaging/TextDraw.h"
#include "imaging/WatermarkPlacement.h"
#include "process/WatermarkStep.h"
#include "tasks/TaskSettings.h"
#include "gui_test_env.h"

namespace {

constexpr Color kPicture = MakeColor(40, 60, 90);

void FillPicture(ImageBuffer& b, int w, int h) {
  ASSERT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  b.FillBuffer(kPicture);
}

Color PixelAt(const ImageBuffer& b, int x, int y) {
  const uint8_t* p = b.Row(y) + 3 * x;
  // Reads the three bytes in reverse order, so a pixel written by FillBuffer(kPicture) reads back
  // equal to kPicture.
  return MakeColor(p[2], p[1], p[0]);
}

bool SamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Format() != b.Format())
    return false;
  const size_t bytes = size_t(ImageBuffer::RowBytesFor(a.Width(), a.Format()));
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), bytes) != 0) return false;
  return true;
}

// The picture with the text drawn straight at (x, y): what the step must produce.
ImageBuffer Expected(int w, int h, const QString& text, int x, int y, int angle,
                     const TaskSettings& s) {
  ImageBuffer b;
  FillPicture(b, w, h);
  // An empty text draws nothing, giving the plain picture that the second check in the text test
  // compares against.
  if (!text.isEmpty())
    EXPECT_TRUE(ImageOps::TextOut(b, x, y, true, angle, ToTextFont(s.WatermarkFont), text));
  return b;
}

ImageBuffer RunStep(const TaskSettings& s, const QString& fileName, int w = 400, int h = 120) {
  LayerStack stack(kBatchCompositeBackground);
  FillPicture(stack.Base(), w, h);
  ApplyWatermarkStep(stack, s, fileName, kBatchCompositeBackground);
  // Whatever was added, the step must leave one flattened layer.
  EXPECT_EQ(stack.LayerCount(), 1);
  return std::move(stack.Base());
}

}  // namespace

TEST(WatermarkStep, DrawsTheRightTextAtItsPlace) {
  struct Case {
    const char* label;
    QString text;
    bool asFilename;
    int position, mx, my, angle;
    QString drawn;  // expected text
    bool fallback;  // unknown position: text at its margins
  };
  const QString name = QStringLiteral("Image_05.png");
  const Case cases[] = {
      {"file name replaces the text", QStringLiteral("Other"), true, 8, 16, 16, 0, name, false},
      {"file name without a text", QString(), true, 0, 3, 4, 0, name, false},
      {"plain text centred", QStringLiteral("Hello"), false, 4, 0, 0, 0,
       QStringLiteral("Hello"), false},
      {"unknown position", QStringLiteral("Hello"), false, 9, 7, 9, 0, QStringLiteral("Hello"),
       true},
      {"rotated, placed by its unrotated extent", QStringLiteral("Up"), false, 6, 20, 10, 90,
       QStringLiteral("Up"), false},
      {"two lines", QStringLiteral("One\r\nTwo"), false, 8, 5, 5, 0,
       QStringLiteral("One\r\nTwo"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TaskSettings s;
    s.WatermarkText = c.text;
    s.AsFilename = c.asFilename;
    s.TextPosition = c.position;
    s.TextX = c.mx;
    s.TextY = c.my;
    s.TextRotate = c.angle;
    const TextExtent e = MeasureText(c.drawn, ToTextFont(s.WatermarkFont));
    PlacementPoint at{c.mx, c.my};
    // For a known position the point comes from WatermarkPlacement on the 400 x 120 picture with
    // the measured extent; for the unknown position the margins themselves are the point.
    if (!c.fallback) at = *WatermarkPlacement(c.position, c.mx, c.my, 400, 120, e.Width, e.Height);
    const ImageBuffer got = RunStep(s, name);
    EXPECT_TRUE(SamePixels(got, Expected(400, 120, c.drawn, at.X, at.Y, c.angle, s)));
    // Makes sure the text changed some pixels, so the first check cannot pass on an untouched
    // picture.
    EXPECT_FALSE(SamePixels(got, Expected(400, 120, QString(), 0, 0, 0, s)));
  }
}

TEST(WatermarkStep, WithNothingToAddItStillFlattens) {
  TaskSettings s;
  // No text and an image that does not exist: nothing is added, but the Bw1 base must still come
  // out flattened.
  s.WatermarkImagePath = QStringLiteral("/nonexistent/folder/mark.png");
  LayerStack stack(kPreviewCompositeBackground);
  ImageBuffer& base = stack.Base();
  ASSERT_TRUE(base.Allocate(16, 8, PixelFormat::Bw1));
  base.FillBuffer(0);
  base.SetBwPixel(3, 2, true);
  base.SetAlpha(0, 0, 0);  // a corner left transparent by rounding
  ApplyWatermarkStep(stack, s, QStringLiteral("ignored.png"), kBatchCompositeBackground);
  EXPECT_EQ(base.Format(), PixelFormat::Rgb24);
  EXPECT_FALSE(base.HasAlpha());
  EXPECT_EQ(PixelAt(base, 0, 0), kBatchCompositeBackground);
  // The channel is not full, so opaque pixels blend too: 240 + floor(255 * 15 / 256).
  EXPECT_EQ(PixelAt(base, 3, 2), 0xFEFEFEu);
  // An unset pixel blends to 240 + floor(255 * -240 / 256) = 240 - 240 = 0, so it stays black.
  EXPECT_EQ(PixelAt(base, 4, 2), 0u);
}

class WatermarkImageStep : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

  // A 200 x 100 PNG: left half opaque red, right half fully transparent, 72 DPI, interlaced.
  QString WriteMark() const {
    QImage mark(200, 100, QImage::Format_ARGB32);
    mark.fill(QColor(255, 0, 0, 255));
    for (int y = 0; y < 100; ++y)
      for (int x = 100; x < 200; ++x) mark.setPixelColor(x, y, QColor(0, 0, 255, 0));
    mark.setDotsPerMeterX(2835);
    mark.setDotsPerMeterY(2835);
    const QString path = Path("mark.png");
    EXPECT_TRUE(mark.save(path, "PNG"));
    return path;
  }

  QTemporaryDir dir_;
};

// The step takes no file params: the picture's own (metadata, resolution, encoding
// settings) cannot be changed by the watermark's decode; the pipeline tests check that the
// saved picture keeps them.
TEST_F(WatermarkImageStep, ImageLiesOverThePicture) {
  TaskSettings s;
  s.WatermarkImagePath = WriteMark();
  // Position 8 with 16-pixel margins puts the 200 x 100 mark at x 584 to 783, y 484 to 583 (800 -
  // 16 - 200 = 584, 600 - 16 - 100 = 484).
  s.ImagePosition = 8;
  s.ImageX = 16;
  s.ImageY = 16;

  LayerStack stack(kBatchCompositeBackground);
  FillPicture(stack.Base(), 800, 600);

  ApplyWatermarkStep(stack, s, QStringLiteral("photo.jpg"), kBatchCompositeBackground);

  const ImageBuffer& out = stack.Base();
  ASSERT_EQ(stack.LayerCount(), 1);
  ASSERT_EQ(out.Width(), 800);
  ASSERT_EQ(out.Height(), 600);
  // The mark's alpha channel is not full, so even opaque pixels go through the blend.
  const auto blend = [](int d, int s) { return uint8_t(d + ((255 * (s - d)) >> 8)); };
  // Red over the picture: blend(40, 255) = 40 + (255 * 215 >> 8) = 214, while blend(60, 0) = 60 +
  // floor(-15300 / 256) = 0.
  EXPECT_EQ(PixelAt(out, 584, 484), MakeColor(blend(40, 255), blend(60, 0), blend(90, 0)));
  // The mark's last opaque pixel (584 + 99, 484 + 99) matches its first.
  EXPECT_EQ(PixelAt(out, 683, 583), PixelAt(out, 584, 484));
  // Column 684 is the first of the mark's transparent half.
  EXPECT_EQ(PixelAt(out, 684, 484), kPicture);  // transparent half
  // Just left of and just above the mark the picture is unchanged.
  EXPECT_EQ(PixelAt(out, 583, 484), kPicture);
  EXPECT_EQ(PixelAt(out, 584, 483), kPicture);
}

TEST_F(WatermarkImageStep, TextLiesUnderTheImage) {
  // An opaque mark as large as the picture hides the text completely.
  QImage mark(60, 30, QImage::Format_RGB32);
  mark.fill(QColor(0, 128, 0));
  ASSERT_TRUE(mark.save(Path("cover.png"), "PNG"));
  TaskSettings s;
  s.WatermarkImagePath = Path("cover.png");
  s.ImagePosition = 0;
  s.WatermarkText = QStringLiteral("Hidden");
  s.TextPosition = 0;
  const ImageBuffer out = RunStep(s, QString(), 60, 30);
  ASSERT_EQ(out.Width(), 60);
  // The RGB32 mark is expected in its exact colour at every pixel, so no text shows through
  // anywhere.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(PixelAt(out, x, y), MakeColor(0, 128, 0));
}

TEST_F(WatermarkImageStep, UnusableImagePathsDropTheLayerButKeepTheText) {
  QFile junk(Path("junk.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  // A PNG signature followed by text that is not an image.
  junk.write("\x89PNG\r\n\x1a\n this is not a picture");
  junk.close();
  // A folder whose name ends in .png; missing.png is never created.
  ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder.png")));
  TaskSettings s;
  s.WatermarkText = QStringLiteral("Still here");
  s.TextPosition = 4;
  // The reference has no image path, only the text.
  const ImageBuffer textOnly = RunStep(s, QString());
  for (const char* p : {"junk.png", "folder.png", "missing.png"}) {
    SCOPED_TRACE(p);
    s.WatermarkImagePath = Path(p);
    // Each unusable path must give exactly the text-only picture.
    EXPECT_TRUE(SamePixels(RunStep(s, QString()), textOnly));
  }
}
