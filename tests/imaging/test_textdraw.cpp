/*
 * Tests text measurement and drawing. MeasureText gives the width and height of a string's cell,
 * WatermarkPlacement turns a position and margins into a top-left point, and ImageOps::TextOut
 * draws there. Canvas fills an Rgb24 buffer with one ground colour, and Ink takes the bounding box
 * of every pixel that differs from it. So each test checks where text lands against the measured
 * cell. The cases cover the default font family, line breaks, rotation, antialiasing, clipping
 * with extreme coordinates, Bw1 images and drawing on a worker thread.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <algorithm>
#include <cstring>
#include <thread>

#include "imaging/TextDraw.h"
#include "imaging/WatermarkPlacement.h"
#include "gui_test_env.h"

namespace {

// Any pixel differing from this colour counts as ink, so the text colours used must differ from
// it.
constexpr Color kGround = MakeColor(10, 20, 30);

ImageBuffer Canvas(int w, int h) {
  ImageBuffer b;
  EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Rgb24));
  b.FillBuffer(kGround);
  return b;
}

struct Box {
  // The bounds start inverted, so the first ink pixel sets all four; while count is zero the
  // bounds mean nothing.
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;  // inclusive ink bounds
  int count = 0;
  bool Empty() const { return count == 0; }
};

// Bounds of the pixels that differ from the ground colour.
Box Ink(const ImageBuffer& b) {
  Box box;
  // Pixels are compared as raw bytes in buffer order: blue, green, red.
  const uint8_t g[3] = {ColorBlue(kGround), ColorGreen(kGround), ColorRed(kGround)};
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.Row(y);
    for (int x = 0; x < b.Width(); ++x) {
      const uint8_t* p = r + 3 * x;
      if (p[0] == g[0] && p[1] == g[1] && p[2] == g[2]) continue;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x);
      box.y1 = std::max(box.y1, y);
      ++box.count;
    }
  }
  return box;
}

TextFont DefaultFont() { return TextFont{}; }

}  // namespace

TEST(TextDraw, DefaultFontIsTahomaWhenWineShipsIt) {
  if (!QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf")))
    GTEST_SKIP() << "no Wine Tahoma on this machine";
  // EnsureTextFonts runs before the font is resolved, since the family is queried straight after.
  EnsureTextFonts();
  EXPECT_EQ(QFontInfo(MakeQFont(DefaultFont(), true)).family(), QStringLiteral("Tahoma"));
}

TEST(TextDraw, MeasureCoversEveryLine) {
  const TextFont font = DefaultFont();
  const QFontMetrics fm(MakeQFont(font, true));
  const TextExtent one = MeasureText(QStringLiteral("Hello"), font);
  EXPECT_EQ(one.Width, fm.horizontalAdvance(QStringLiteral("Hello")));
  // The cell holds ascenders and descenders of a 19 px font.
  EXPECT_GE(one.Height, 19 + fm.descent());
  if (QFontInfo(MakeQFont(font, true)).family() == QStringLiteral("Tahoma")) {
    EXPECT_EQ(one.Height, 23);  // Windows ascent 2049 + descent 423 of 2048 units at 19 px
  }

  // A trailing CRLF adds no line: two lines, as wide as the longest one.
  const TextExtent two = MeasureText(QStringLiteral("ab\r\nmuch longer line\r\n"), font);
  EXPECT_EQ(two.Width, fm.horizontalAdvance(QStringLiteral("much longer line")));
  EXPECT_EQ(two.Height, 2 * one.Height);
  // An empty middle line still counts, so "a\n\nb" is three lines high; an empty string measures 0
  // by 0.
  EXPECT_EQ(MeasureText(QStringLiteral("a\n\nb"), font).Height, 3 * one.Height);
  EXPECT_EQ(MeasureText(QString(), font), (TextExtent{0, 0}));
}

TEST(TextDraw, TextAtEachCornerLandsInItsBox) {
  const TextFont font = DefaultFont();
  const QString text = QStringLiteral("Image_05.png");
  const TextExtent e = MeasureText(text, font);
  for (int position : {0, 2, 6, 8}) {
    SCOPED_TRACE(testing::Message() << "position " << position);
    ImageBuffer img = Canvas(320, 200);
    // Alpha is set to 77 before drawing, so any write by TextOut to the alpha plane shows.
    img.Alpha().FillBuffer(77);
    // The result is dereferenced without a check, so these positions are expected to give a point.
    const auto p = WatermarkPlacement(position, 10, 12, 320, 200, e.Width, e.Height);
    ASSERT_TRUE(ImageOps::TextOut(img, p->X, p->Y, true, 0, font, text));
    const Box ink = Ink(img);
    ASSERT_FALSE(ink.Empty());
    EXPECT_GE(ink.x0, p->X);
    EXPECT_GE(ink.y0, p->Y);
    // Ink bounds are inclusive and the cell ends at X + Width, hence the strict comparison.
    EXPECT_LT(ink.x1, p->X + e.Width);
    EXPECT_LT(ink.y1, p->Y + e.Height);
    // The text spans most of its measured width.
    EXPECT_GT(ink.x1 - ink.x0, e.Width * 3 / 4);
    // The alpha channel is not touched.
    const ImageBuffer& a = *img.AlphaIfAny();
    for (int y = 0; y < a.Height(); ++y)
      for (int x = 0; x < a.Width(); ++x) ASSERT_EQ(a.Row(y)[x], 77);
  }
}

TEST(TextDraw, RotationNinetyRunsUpwards) {
  const TextFont font = DefaultFont();
  const QString text = QStringLiteral("Upwards text");
  const TextExtent e = MeasureText(text, font);
  ImageBuffer img = Canvas(200, 300);
  ASSERT_TRUE(ImageOps::TextOut(img, 50, 250, true, 90, font, text));
  const Box ink = Ink(img);
  ASSERT_FALSE(ink.Empty());
  // The cell turns about (50, 250): it now covers x 50 .. 50 + height, y 250 - width .. 250.
  EXPECT_GE(ink.x0, 50);
  EXPECT_LT(ink.x1, 50 + e.Height);
  EXPECT_LE(ink.y1, 250);
  EXPECT_GE(ink.y0, 250 - e.Width);
  EXPECT_GT(ink.y1 - ink.y0, e.Width * 3 / 4);

  // Any stored angle is drawn, the most negative one included.
  for (int angle : {INT32_MIN, INT32_MAX, -90}) {
    ImageBuffer turned = Canvas(200, 300);
    ASSERT_TRUE(ImageOps::TextOut(turned, 100, 150, true, angle, font, text)) << angle;
    EXPECT_FALSE(Ink(turned).Empty()) << angle;
  }
}

TEST(TextDraw, MultiLineTextDrawsEveryLine) {
  const TextFont font = DefaultFont();
  const int lineHeight = MeasureText(QStringLiteral("x"), font).Height;
  ImageBuffer img = Canvas(200, 120);
  // CRLF splits the text into two lines, drawn one line height apart from y 5.
  ASSERT_TRUE(ImageOps::TextOut(img, 5, 5, true, 0, font, QStringLiteral("First\r\nSecond")));
  int inkFirst = 0, inkSecond = 0;
  const Box all = Ink(img);
  ASSERT_FALSE(all.Empty());
  for (int y = 0; y < img.Height(); ++y) {
    const uint8_t* r = img.Row(y);
    for (int x = 0; x < img.Width(); ++x) {
      // A pixel counts as ink when its blue or green byte differs from the ground; it is then
      // assigned to a line by its row.
      if (r[3 * x] == ColorBlue(kGround) && r[3 * x + 1] == ColorGreen(kGround)) continue;
      (y < 5 + lineHeight ? inkFirst : inkSecond)++;
    }
  }
  EXPECT_GT(inkFirst, 0);
  EXPECT_GT(inkSecond, 0);
  // All ink ends above the bottom of the second line's cell.
  EXPECT_LT(all.y1, 5 + 2 * lineHeight);
}

TEST(TextDraw, AntialiasSelectsGreyEdges) {
  // Aliased text only ever writes the text colour; antialiased text also blends edge pixels.
  TextFont font = DefaultFont();
  // Every channel differs from the ground, so a blended edge pixel matches neither colour.
  font.TextColor = MakeColor(250, 240, 230);
  for (bool antialias : {false, true}) {
    SCOPED_TRACE(testing::Message() << "antialias " << antialias);
    ImageBuffer img = Canvas(200, 60);
    ASSERT_TRUE(ImageOps::TextOut(img, 4, 4, antialias, 0, font, QStringLiteral("Sample Ww")));
    int edge = 0, full = 0;
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        const uint8_t* p = img.Row(y) + 3 * x;
        const Color c = MakeColor(p[2], p[1], p[0]);
        if (c == font.TextColor) ++full;
        else if (c != kGround) ++edge;
      }
    EXPECT_GT(full, 0);
    if (antialias) {
      EXPECT_GT(edge, 0);
    } else {
      EXPECT_EQ(edge, 0);
    }
  }
}

TEST(TextDraw, ClippedAtTheEdgesAndFarAway) {
  const TextFont font = DefaultFont();
  ImageBuffer img = Canvas(40, 20);
  // Partly outside: drawn where it overlaps, nothing written outside the rows.
  ASSERT_TRUE(ImageOps::TextOut(img, -30, -8, true, 0, font, QStringLiteral("Clipped text")));
  EXPECT_FALSE(Ink(img).Empty());
  ImageBuffer far = Canvas(40, 20);
  for (int pos : {1000000000, -1000000000, INT32_MAX, INT32_MIN}) {
    // Both rotated and unrotated text at extreme positions must return true and leave the canvas
    // untouched.
    ASSERT_TRUE(ImageOps::TextOut(far, pos, pos, true, 45, font, QStringLiteral("away")));
    ASSERT_TRUE(ImageOps::TextOut(far, 0, pos, false, 0, font, QStringLiteral("away")));
  }
  EXPECT_TRUE(Ink(far).Empty());
  ImageBuffer empty;
  // Drawing into an empty buffer still reports success.
  EXPECT_TRUE(ImageOps::TextOut(empty, 0, 0, true, 0, font, QStringLiteral("x")));
}

TEST(TextDraw, BilevelImageStaysBilevel) {
  TextFont font = DefaultFont();
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(120, 40, PixelFormat::Bw1));
  // The buffer starts with every bit at 0, so each bit set afterwards comes from the text and must
  // lie inside its measured cell.
  img.FillBuffer(0);
  const TextExtent e = MeasureText(QStringLiteral("Mono"), font);
  ASSERT_TRUE(ImageOps::TextOut(img, 6, 8, true, 0, font, QStringLiteral("Mono")));
  EXPECT_EQ(img.Format(), PixelFormat::Bw1);
  int set = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      if (img.BwPixel(x, y)) {
        ++set;
        EXPECT_TRUE(x >= 6 && x < 6 + e.Width && y >= 8 && y < 8 + e.Height) << x << "," << y;
      }
  EXPECT_GT(set, 0);
  // A dark colour draws black glyphs on white.
  font.TextColor = MakeColor(30, 30, 90);
  img.FillBuffer(1);
  // On a buffer of set bits, the dark colour must clear some of them.
  ASSERT_TRUE(ImageOps::TextOut(img, 6, 8, true, 0, font, QStringLiteral("Mono")));
  int clear = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) clear += !img.BwPixel(x, y);
  EXPECT_GT(clear, 0);
}

TEST(TextDraw, WorksOffTheGuiThread) {
  // The batch worker measures and draws on its own thread.
  const TextFont font = DefaultFont();
  const QString text = QStringLiteral("Worker");
  ImageBuffer here = Canvas(120, 40);
  ASSERT_TRUE(ImageOps::TextOut(here, 3, 3, true, 0, font, text));
  ImageBuffer there = Canvas(120, 40);
  TextExtent measured;
  bool drawn = false;
  std::thread worker([&] {
    measured = MeasureText(text, font);
    drawn = ImageOps::TextOut(there, 3, 3, true, 0, font, text);
  });
  worker.join();
  EXPECT_TRUE(drawn);
  // Measuring and drawing on a worker thread must give the same extent and the same bytes as on
  // the test thread.
  EXPECT_EQ(measured, MeasureText(text, font));
  for (int y = 0; y < 40; ++y)
    ASSERT_EQ(std::memcmp(here.Row(y), there.Row(y), 120 * 3), 0) << "row " << y;
}
