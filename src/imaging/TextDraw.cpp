#include "imaging/TextDraw.h"

#include <QColor>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QRectF>
#include <QRegularExpression>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

bool TextEngineAvailable() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

void EnsureTextFonts() {
  // Registration needs the GUI application; until one exists, try again on the next call.
  if (!TextEngineAvailable()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // Wine ships a metric-compatible Tahoma outside fontconfig's search path.
    static const char* const kFolders[] = {"/usr/share/wine/fonts", "/usr/lib/wine/fonts",
                                           "/usr/share/fonts/truetype/wine"};
    static const char* const kFiles[] = {"tahoma.ttf", "tahomabd.ttf"};
    for (const char* folder : kFolders) {
      bool found = false;
      for (const char* file : kFiles) {
        const QString path = QString::fromLatin1(folder) + QLatin1Char('/') + QLatin1String(file);
        if (QFile::exists(path) && QFontDatabase::addApplicationFont(path) >= 0) found = true;
      }
      if (found) break;
    }
  });
}

QFont MakeQFont(const TextFont& font, bool antialias) {
  QFont f(font.Family);
  f.setPixelSize(std::max(1, std::abs(font.PixelHeight)));
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setUnderline(font.Underline);
  f.setStrikeOut(font.StrikeOut);
  // Plain advances as the classic text-out call gives them: no kerning pairs.
  f.setKerning(false);
  // Greyscale antialiasing only: sub-pixel rendering would tint the glyph edges.
  f.setStyleStrategy(antialias ? QFont::StyleStrategy(QFont::PreferAntialias |
                                                      QFont::NoSubpixelAntialias)
                               : QFont::NoAntialias);
  return f;
}

QStringList SplitTextLines(const QString& text) {
  static const QRegularExpression kBreak(QStringLiteral("\r\n|\r|\n"));
  QStringList lines = text.split(kBreak);
  while (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines;
}

namespace {

// Ascent and descent of the text cell, from the font's OS/2 Windows ascent and descent,
// which bound every glyph including accents. Qt may prefer the tighter typographic values
// (Tahoma asks for them), which would cut the cell to the em height and misplace text laid
// out against the bottom edge.
struct CellMetrics {
  int ascent = 0;
  int descent = 0;
  int height() const { return ascent + descent; }
};

CellMetrics CellFor(const QFont& font, const QFontMetrics& fm) {
  CellMetrics m{fm.ascent(), fm.descent()};
  const QRawFont raw = QRawFont::fromFont(font);
  if (!raw.isValid()) return m;
  const QByteArray os2 = raw.fontTable("OS/2");
  const qreal upem = raw.unitsPerEm();
  if (os2.size() < 78 || upem <= 0) return m;
  const auto u16 = [&os2](int at) {
    return int((uint8_t(os2[at]) << 8) | uint8_t(os2[at + 1]));
  };
  const int winAscent = u16(74), winDescent = u16(76);
  if (winAscent + winDescent <= 0) return m;
  const qreal px = font.pixelSize();
  m.ascent = int(std::lround(winAscent * px / upem));
  m.descent = int(std::lround(winDescent * px / upem));
  return m;
}

TextExtent Measure(const QStringList& lines, const QFontMetrics& fm, const CellMetrics& cell) {
  TextExtent e;
  if (lines.isEmpty()) return e;
  for (const QString& line : lines) e.Width = std::max(e.Width, fm.horizontalAdvance(line));
  e.Height = cell.height() * int(lines.size());
  return e;
}

// Paints the lines with `painter` already placed at the text's reference point.
void PaintLines(QPainter& painter, const QStringList& lines, const CellMetrics& cell) {
  for (int i = 0; i < lines.size(); ++i) {
    if (lines[i].isEmpty()) continue;
    painter.drawText(QPointF(0, qreal(i) * cell.height() + cell.ascent), lines[i]);
  }
}

}  // namespace

TextExtent MeasureText(const QString& text, const TextFont& font) {
  if (!TextEngineAvailable()) return {};
  EnsureTextFonts();
  const QFont f = MakeQFont(font, true);
  const QFontMetrics fm(f);
  return Measure(SplitTextLines(text), fm, CellFor(f, fm));
}

void WarmUpText(const TextFont& font, const QString& sample, int angle) {
  if (!TextEngineAvailable()) return;
  MeasureText(sample, font);
  for (const PixelFormat format : {PixelFormat::Rgb24, PixelFormat::Bw1}) {
    ImageBuffer scratch;
    if (!scratch.Allocate(64, 64, format)) continue;
    ImageOps::TextOut(scratch, 32, 32, true, angle, font, sample);
  }
}

namespace ImageOps {

bool TextOut(ImageBuffer& image, int x, int y, bool antialias, int angle, const TextFont& font,
             const QString& text) {
  if (!TextEngineAvailable()) return false;
  if (image.IsEmpty()) return true;
  const QStringList lines = SplitTextLines(text);
  if (lines.isEmpty()) return true;
  EnsureTextFonts();

  const bool bw = image.Format() == PixelFormat::Bw1;
  if (!bw && image.Format() != PixelFormat::Rgb24) return true;
  // A one-bit picture has no grey levels for antialiased edges.
  const QFont qfont = MakeQFont(font, antialias && !bw);
  const QFontMetrics fm(qfont);
  const CellMetrics cell = CellFor(qfont, fm);
  const TextExtent extent = Measure(lines, fm, cell);

  // Area the rotated text can touch, with room for overhangs (italics, underline), limited to
  // the image. Text wholly outside the image draws nothing, which also keeps far-away
  // coordinates away from the rasteriser.
  QTransform place;
  place.translate(x, y);
  place.rotate(-qreal(angle));  // in floating point: angle may be INT_MIN (stored settings)
  const qreal pad = qreal(cell.height()) + fm.maxWidth();
  const QRectF touched =
      place.mapRect(QRectF(-pad, -pad, extent.Width + 2 * pad, extent.Height + 2 * pad));
  const QRectF bounds(0, 0, image.Width(), image.Height());
  const QRectF area = touched.intersected(bounds);
  if (area.isEmpty()) return true;

  const QColor color(ColorRed(font.TextColor), ColorGreen(font.TextColor),
                     ColorBlue(font.TextColor));

  if (!bw) {
    // Paint straight into the pixel rows: Rgb24 is B, G, R per pixel, which is Qt's BGR888.
    QImage view(image.Bits(), image.Width(), image.Height(), image.RowBytes(),
                QImage::Format_BGR888);
    QPainter painter(&view);
    painter.setRenderHint(QPainter::TextAntialiasing, antialias);
    painter.setRenderHint(QPainter::Antialiasing, antialias);
    painter.setFont(qfont);
    painter.setPen(color);
    painter.translate(x, y);
    painter.rotate(-qreal(angle));
    PaintLines(painter, lines, cell);
    return true;
  }

  // Bw1: render a coverage mask of the touched area, then set the covered bits to the
  // nearer of black and white.
  const QRect r = area.toAlignedRect().intersected(QRect(0, 0, image.Width(), image.Height()));
  if (r.isEmpty()) return true;
  QImage mask(r.width(), r.height(), QImage::Format_Grayscale8);
  if (mask.isNull()) return true;
  mask.fill(0);
  {
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::TextAntialiasing, false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setFont(qfont);
    painter.setPen(Qt::white);
    painter.translate(x - r.x(), y - r.y());
    painter.rotate(-qreal(angle));
    PaintLines(painter, lines, cell);
  }
  const int rr = ColorRed(font.TextColor), gg = ColorGreen(font.TextColor),
            bb = ColorBlue(font.TextColor);
  const bool white = rr * rr + gg * gg + bb * bb >
                     (255 - rr) * (255 - rr) + (255 - gg) * (255 - gg) + (255 - bb) * (255 - bb);
  for (int my = 0; my < r.height(); ++my) {
    const uchar* m = mask.constScanLine(my);
    for (int mx = 0; mx < r.width(); ++mx)
      if (m[mx] >= 128) image.SetBwPixel(r.x() + mx, r.y() + my, white);
  }
  return true;
}

}  // namespace ImageOps
