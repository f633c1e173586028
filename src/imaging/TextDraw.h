#pragma once
// Measuring and drawing watermark text with Qt's text engine. Both need a QGuiApplication
// (the offscreen platform will do) and may run on any thread while it exists.
#include <QFont>
#include <QString>
#include <QStringList>

#include "imaging/ImageBuffer.h"

// A font as the watermark settings describe it.
struct TextFont {
  QString Family = QStringLiteral("Tahoma");
  // Character (em) height in pixels.
  int PixelHeight = 19;
  Color TextColor = 0xFFFFFF;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  // Character set as the font dialog reports it. Qt selects glyphs by Unicode, so it does not
  // take part in drawing; it is carried so that the font round-trips unchanged.
  int Charset = 1;
};

struct TextExtent {
  int Width = 0;
  int Height = 0;
  bool operator==(const TextExtent&) const = default;
};

// True when a QGuiApplication exists, so fonts can be measured and drawn.
bool TextEngineAvailable();

// Registers the fonts the system expects but fontconfig may not know (Tahoma from the Wine
// font folder) once per process. Called by MeasureText and TextOut; harmless to call again.
void EnsureTextFonts();

// The QFont for a TextFont; antialias selects greyscale-antialiased or aliased glyphs.
QFont MakeQFont(const TextFont& font, bool antialias);

// The lines a text is drawn as: split at CR LF, CR or LF; trailing empty lines dropped.
QStringList SplitTextLines(const QString& text);

// Extent of the text as TextOut draws it, unrotated: the widest line's advance by the number
// of lines times the font's cell height. (0, 0) for an empty text or without a text engine.
TextExtent MeasureText(const QString& text, const TextFont& font);

// Loads the font engine for `font` on the calling thread and draws `sample` once, turned by
// `angle`, into small scratch pictures (greyscale-antialiased and one-bit), so that
// fontconfig, the font file, the glyph cache and the painter are set up before a large
// picture takes the memory: fontconfig does not survive a failed allocation during its
// first use. Qt keeps loaded fonts per thread, so every thread that will draw text calls
// this itself. Does nothing without a text engine.
void WarmUpText(const TextFont& font, const QString& sample, int angle);

namespace ImageOps {

// Draws the text into the image in the font's colour with a transparent background: the
// top-left of the unrotated text cell lies at (x, y) and the text turns counter-clockwise by
// `angle` degrees about that point. Lines after the first go below it in the text's own
// direction. Only glyph pixels change, the alpha channel is left alone, nothing outside the
// image is touched. Bw1 images stay Bw1 (glyphs take the nearer of black and white, never
// antialiased). Returns false without drawing when no text engine is available.
bool TextOut(ImageBuffer& image, int x, int y, bool antialias, int angle, const TextFont& font,
             const QString& text);

}  // namespace ImageOps
