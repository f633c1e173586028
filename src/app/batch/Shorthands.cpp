/*
 * Turns each short option of the batch command line and its value into "Section.Key=Value"
 * assignments and task keywords. The caller first asks IsShorthandOption whether a word is one of
 * these options and whether the next argument is its value, then passes both to ExpandShorthand.
 * That function runs the checks in Expand on a fresh ShorthandEffect and appends the result to the
 * caller's lists only when the value is accepted, so a rejected option adds nothing. Named values
 * such as filters, formats and positions are turned into numbers through the setting-name tables,
 * which also supply the lists of accepted names in error messages.
 */
#include "app/batch/Shorthands.h"

#include <QRegularExpression>

#include "services/SettingNames.h"
#include "tasks/TaskKind.h"

namespace {

// Largest side a shorthand asks for, in pixels, and the largest percentage.
constexpr qint64 kMaxSide = 65535;
constexpr qint64 kMaxPercent = 1000;

// One option's spelling, and whether the argument after it is its value.
struct Option {
  const char* name;
  bool takesValue;
};

// The table IsShorthandOption searches. A name listed here with no branch in Expand is accepted as
// an option but then reported as unknown, because Expand leaves the reason empty for it.
const Option kOptions[] = {
    {"--resize", true},         {"--filter", true},          {"--stretch", false},
    {"--no-enlarge", false},    {"--format", true},          {"--quality", true},
    {"--compression", true},    {"--rename", true},          {"--lowercase-ext", false},
    {"--uppercase-ext", false}, {"--folder-prefix", false},  {"--rotate", true},
    {"--flip", true},           {"--crop", true},            {"--round", true},
    {"--shadow", false},        {"--strip-exif", false},     {"--strip-all", false},
    {"--watermark-text", true}, {"--watermark-image", true}, {"--watermark-position", true},
};

// A whole decimal number without sign, within 0..max; false otherwise (also on overflow).
bool Number(const QString& text, qint64 max, qint64& out) {
  // One to twelve digits keeps the number below 10^12, far inside qint64, so toLongLong cannot
  // overflow. The max test then gives the range. An empty string, a sign or spaces fail the
  // pattern.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
  if (!digits.match(text).hasMatch()) return false;
  out = text.toLongLong();
  return out <= max;
}

// Integers are written in decimal, so Set("Resize.Percent", 50) gives "Resize.Percent=50".
QString Set(const char* key, qint64 v) { return QStringLiteral("%1=%2").arg(QLatin1String(key)).arg(v); }
QString Set(const char* key, const QString& v) { return QStringLiteral("%1=%2").arg(QLatin1String(key), v); }

// The number that belongs to a setting name. False when the section and key have no name table or
// when the name is not in it.
bool Named(const char* section, const char* key, const QString& value, int& out) {
  const std::vector<SettingName>* names = SettingNamesFor(QLatin1String(section), QLatin1String(key));
  return names && FindSettingName(*names, value, out);
}
// The list of accepted names for a key, for use in error messages.
QString NamesOf(const char* section, const char* key) {
  return SettingNamesText(*SettingNamesFor(QLatin1String(section), QLatin1String(key)));
}

// Tries three forms in turn on the trimmed, lowercased value: a percentage, a print size, then a
// pixel size. Lowercasing lets "800X600" and "4X6IN@300" match too.
bool ResizeSets(const QString& value, ShorthandEffect& e, QString& why) {
  const QString v = value.trimmed().toLower();
  qint64 a = 0, b = 0, dpi = 0;
  if (v.endsWith(QLatin1Char('%'))) {
    if (!Number(v.chopped(1), kMaxPercent, a) || a < 1) {
      why = QStringLiteral("the percentage is a whole number from 1 to %1").arg(kMaxPercent);
      return false;
    }
    // ResizeType 1 is the percentage form: "50%" gives ResizeType=1 and Percent=50. "0%" and
    // "1001%" are refused.
    e.sets << Set("Resize.ResizeType", 1) << Set("Resize.Percent", a);
    return true;
  }
  // For inches the pixel check multiplies side by DPI: "4x6in@300" gives 1200 by 1800 pixels,
  // within the 65535 limit.
  static const QRegularExpression print(QStringLiteral("^([0-9]+)x([0-9]+)(in|cm)@([0-9]+)$"));
  if (const QRegularExpressionMatch m = print.match(v); m.hasMatch()) {
    const bool inches = m.captured(3) == QLatin1String("in");
    // The print size in whole inches or centimetres at a resolution in dots per inch.
    if (!Number(m.captured(1), kMaxSide, a) || !Number(m.captured(2), kMaxSide, b) ||
        !Number(m.captured(4), kMaxSide, dpi) || a < 1 || b < 1 || dpi < 1 ||
        (inches ? a * dpi : a * dpi * 10 / 254) > kMaxSide ||
        (inches ? b * dpi : b * dpi * 10 / 254) > kMaxSide) {
      why = QStringLiteral("sizes and dots per inch from 1, at most %1 pixels a side").arg(kMaxSide);
      return false;
    }
    e.sets << Set("Resize.ResizeType", 3) << Set("Resize.IsInInches", inches ? 1 : 0)
           << Set("Resize.WidthInches", a) << Set("Resize.HeightInches", b) << Set("Resize.DPI", dpi);
    return true;
  }
  // Either side may be empty, so "800x", "x600" and "800x600" all match. A bare "x" also matches,
  // but it is refused below.
  static const QRegularExpression pixels(QStringLiteral("^([0-9]*)x([0-9]*)$"));
  if (const QRegularExpressionMatch m = pixels.match(v); m.hasMatch()) {
    const QString w = m.captured(1), h = m.captured(2);
    const bool wOk = w.isEmpty() || (Number(w, kMaxSide, a) && a >= 1);
    const bool hOk = h.isEmpty() || (Number(h, kMaxSide, b) && b >= 1);
    if ((w.isEmpty() && h.isEmpty()) || !wOk || !hOk) {
      why = QStringLiteral("sides are whole numbers of pixels from 1 to %1").arg(kMaxSide);
      return false;
    }
    // One side given: the other is 0, which with the proportions kept follows from the
    // aspect ratio.
    e.sets << Set("Resize.ResizeType", 2) << Set("Resize.WidthPixels", a)
           << Set("Resize.HeightPixels", b);
    if (w.isEmpty() || h.isEmpty()) e.sets << Set("Resize.Proportions", 1);
    return true;
  }
  // Reached only when the value fits none of the three patterns.
  why = QStringLiteral("use P%, WxH, Wx, xH, WxHin@DPI or WxHcm@DPI");
  return false;
}

// A value of 0 to 9 is a PNG level. Any other value is looked up as a BMP and as a TIFF
// compression name. The number test trims the value, but the name lookup gets it as given.
bool CompressionSets(const QString& value, ShorthandEffect& e, QString& why) {
  qint64 level = 0;
  if (Number(value.trimmed(), 9, level)) {
    e.sets << Set("Convert.PNGCompression", level);
    return true;
  }
  // A name may fit both BMP and TIFF (RLE, Uncompressed): both get it, and the chosen
  // format takes its own.
  int v = 0;
  if (Named("Convert", "BMPCompression", value, v)) e.sets << Set("Convert.BMPCompression", v);
  if (Named("Convert", "TIFFCompression", value, v)) e.sets << Set("Convert.TIFFCompression", v);
  // e is the fresh effect from ExpandShorthand, so empty sets here means neither name table knew
  // the value.
  if (e.sets.isEmpty()) {
    why = QStringLiteral("use a PNG level 0 to 9 or one of: %1")
              .arg(NamesOf("Convert", "TIFFCompression"));
    return false;
  }
  return true;
}

// Matches the option name exactly. On success it appends that option's assignments and tasks to e.
// On a bad value it sets why and returns false. An unknown name returns false with why left empty.
bool Expand(const QString& n, const QString& value, ShorthandEffect& e, QString& why) {
  using namespace TaskKeywords;
  int v = 0;
  qint64 a = 0, b = 0;
  if (n == QLatin1String("--resize")) {
    if (!ResizeSets(value, e, why)) return false;
    // The task is added only after every assignment has been checked, so a failed resize leaves no
    // task behind.
    e.tasks << Resize;
  } else if (n == QLatin1String("--filter")) {
    if (!Named("Resize", "Filter", value, v)) {
      why = QStringLiteral("use one of: %1").arg(NamesOf("Resize", "Filter"));
      return false;
    }
    e.sets << Set("Resize.Filter", v);
  } else if (n == QLatin1String("--stretch")) {
    e.sets << Set("Resize.Proportions", 0);
  } else if (n == QLatin1String("--no-enlarge")) {
    e.sets << Set("Resize.NoEnlarge", 1);
  } else if (n == QLatin1String("--format")) {
    if (!Named("Convert", "Format", value, v)) {
      why = QStringLiteral("use jpg, png, bmp, gif, tif, webp, avif, heic or jxl");
      return false;
    }
    e.sets << Set("Convert.Format", v);
    e.tasks << Convert;
  } else if (n == QLatin1String("--quality")) {
    // Trimmed, so " 85" is accepted.
    if (!Number(value.trimmed(), 100, a)) {
      why = QStringLiteral("the JPEG quality is a whole number from 0 to 100");
      return false;
    }
    e.sets << Set("Convert.JpegQuality", a);
  } else if (n == QLatin1String("--compression")) {
    // Only assignments are added here; no task is checked.
    return CompressionSets(value, e, why);
  } else if (n == QLatin1String("--rename")) {
    // Only an empty name is refused; the pattern is passed on unchanged.
    if (value.isEmpty()) {
      why = QStringLiteral("the name is empty");
      return false;
    }
    e.sets << Set("Rename.Name", value);
    e.tasks << Rename;
  } else if (n == QLatin1String("--lowercase-ext")) {
    // Both extension options write the same key, 1 for lower case and 2 for upper, so the later
    // one on the command line wins.
    e.sets << Set("Rename.Extension", 1);
  } else if (n == QLatin1String("--uppercase-ext")) {
    e.sets << Set("Rename.Extension", 2);
  } else if (n == QLatin1String("--folder-prefix")) {
    e.sets << Set("Rename.Prefix", 1);
  } else if (n == QLatin1String("--rotate")) {
    // The stored value is the position in this list: 90 gives 0, 180 gives 1 and 270 gives 2.
    static const QStringList degrees = {QStringLiteral("90"), QStringLiteral("180"), QStringLiteral("270")};
    const qsizetype i = degrees.indexOf(value.trimmed());
    if (i < 0) {
      why = QStringLiteral("use 90, 180 or 270 (degrees clockwise)");
      return false;
    }
    e.sets << Set("Effects.Rotate", qint64(i));
    e.tasks << Rotate;
  } else if (n == QLatin1String("--flip")) {
    const QString f = value.trimmed().toLower();
    // Flipping only checks a task; there is no key to set.
    if (f == QLatin1String("h") || f == QLatin1String("horizontal")) e.tasks << FlipHorizontal;
    else if (f == QLatin1String("v") || f == QLatin1String("vertical")) e.tasks << FlipVertical;
    else {
      why = QStringLiteral("use h or v");
      return false;
    }
  } else if (n == QLatin1String("--crop")) {
    // The value needs exactly four comma-separated fields, each from 0 to 65535. "10,20,110,220"
    // sets X1=10, Y1=20, X2=110, Y2=220. "10,20,10,30" is refused because X2 does not exceed X1.
    const QStringList p = value.split(QLatin1Char(','));
    qint64 c[4] = {};
    bool ok = p.size() == 4;
    for (int i = 0; ok && i < 4; ++i) ok = Number(p[i].trimmed(), kMaxSide, c[i]);
    if (!ok || c[2] <= c[0] || c[3] <= c[1]) {
      why = QStringLiteral("use X1,Y1,X2,Y2 in pixels with X1 < X2 and Y1 < Y2");
      return false;
    }
    e.sets << Set("Effects.CropX1", c[0]) << Set("Effects.CropY1", c[1]) << Set("Effects.CropX2", c[2])
           << Set("Effects.CropY2", c[3]);
    e.tasks << Crop;
  } else if (n == QLatin1String("--round")) {
    // Unlike --resize, a corner side of 0 passes, because Number has no lower bound above zero.
    static const QRegularExpression wxh(QStringLiteral("^([0-9]+)x([0-9]+)$"));
    const QRegularExpressionMatch m = wxh.match(value.trimmed().toLower());
    if (!m.hasMatch() || !Number(m.captured(1), kMaxSide, a) || !Number(m.captured(2), kMaxSide, b)) {
      why = QStringLiteral("use WxH, the corner size in pixels");
      return false;
    }
    e.sets << Set("Effects.RoundWidth", a) << Set("Effects.RoundHeight", b);
    e.tasks << Round;
  } else if (n == QLatin1String("--shadow")) {
    e.tasks << Shadow;
  } else if (n == QLatin1String("--strip-exif")) {
    e.tasks << RemoveExif;
  } else if (n == QLatin1String("--strip-all")) {
    e.tasks << RemoveInfo;
  } else if (n == QLatin1String("--watermark-text")) {
    // The text and the image path are passed on without any check.
    e.sets << Set("Watermark.Text", value);
    e.tasks << Watermark;
  } else if (n == QLatin1String("--watermark-image")) {
    e.sets << Set("Watermark.ImagePath", value);
    e.tasks << Watermark;
  } else if (n == QLatin1String("--watermark-position")) {
    if (!Named("Watermark", "TextPosition", value, v)) {
      why = QStringLiteral("use one of: %1").arg(NamesOf("Watermark", "TextPosition"));
      return false;
    }
    // One position name sets both the text and the image position.
    e.sets << Set("Watermark.TextPosition", v) << Set("Watermark.ImagePosition", v);
  } else {
    // No reason is set here, so ExpandShorthand reports the option as unknown.
    return false;
  }
  return true;
}

}  // namespace

// An exact, case-sensitive linear search of kOptions. takesValue is left untouched when the name
// is not found.
bool IsShorthandOption(const QString& name, bool& takesValue) {
  for (const Option& o : kOptions)
    if (name == QLatin1String(o.name)) {
      takesValue = o.takesValue;
      return true;
    }
  return false;
}

bool ExpandShorthand(const QString& name, const QString& value, ShorthandEffect& effect,
                     QString& error) {
  // The effect starts fresh so that a rejected option leaves the caller's lists unchanged, and so
  // that the emptiness test in CompressionSets sees only this option's assignments.
  ShorthandEffect e;
  QString why;
  if (!Expand(name, value, e, why)) {
    // An empty reason means the name matched no branch; otherwise the message names the option,
    // its value and the rule it broke.
    error = why.isEmpty() ? QStringLiteral("unknown option '%1'").arg(name)
                          : QStringLiteral("bad %1 '%2': %3").arg(name, value, why);
    return false;
  }
  // Appended in order, so each assignment keeps its place among the --set entries.
  effect.sets << e.sets;
  effect.tasks << e.tasks;
  return true;
}

// The ranges in this text repeat kMaxPercent, kMaxSide and the limits checked in Expand, so they
// must change together.
QString ShorthandHelpText() {
  return QStringLiteral(
      "Short options (each sets --set keys at its place on the command line, so the later\n"
      "of it and a --set of the same key wins; most also check their task):\n"
      "  --resize P%|WxH|Wx|xH|WxHin@DPI|WxHcm@DPI   check resize: a percentage (1 to 1000),\n"
      "                         pixels (1 to 65535 a side; with Wx or xH the other side\n"
      "                         follows from the aspect ratio), or a print size in whole\n"
      "                         inches or centimetres at DPI dots per inch\n"
      "  --filter NAME          resize filter (Resize.Filter names)\n"
      "  --stretch              resize without keeping the aspect ratio\n"
      "  --no-enlarge           images the resize would enlarge keep their size\n"
      "  --format jpg|png|bmp|gif|tif|webp|avif|heic|jxl\n"
      "                         check convert with that output format\n"
      "  --quality N            JPEG quality 0 to 100\n"
      "  --compression NAME|LEVEL   PNG level 0 to 9, or a BMP/TIFF compression name\n"
      "  --rename NAME          check rename with that name pattern\n"
      "  --lowercase-ext, --uppercase-ext   extension case of renamed files\n"
      "  --folder-prefix        renamed files start with their folder's name\n"
      "  --rotate 90|180|270    check rotate (degrees clockwise)\n"
      "  --flip h|v             check flip horizontal or flip vertical\n"
      "  --crop X1,Y1,X2,Y2     check crop to that rectangle\n"
      "  --round WxH            check round corners of that size\n"
      "  --shadow, --strip-exif, --strip-all   check shadow, remove EXIF, remove info\n"
      "  --watermark-text TEXT, --watermark-image FILE   check watermark with it\n"
      "  --watermark-position NAME   position of the watermark text and image\n");
}
