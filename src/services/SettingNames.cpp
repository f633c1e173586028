/*
 * Maps words to the numbers of enumerated task settings through one static table of section, key
 * and name list, built on first use. SettingNamesFor picks a row by section and key, ignoring
 * case. FindSettingName then folds both the text and each name before comparing them. The text
 * helpers list names and keys in table order.
 */
#include "services/SettingNames.h"

namespace {

// Several names may share one value (JPEG and JPG are both 0, TIF and TIFF both 4), and any of
// them matches.
struct NamedKey {
  const char* section;
  const char* key;
  std::vector<SettingName> names;
};

// Positions of the watermark text and image, 0 top left .. 8 bottom right.
std::vector<SettingName> Positions() {
  // Returned by value, so each of the two position keys holds its own copy of the nine names.
  return {{"TopLeft", 0},    {"TopCenter", 1}, {"TopRight", 2},     {"Left", 3},          {"Center", 4},
          {"Right", 5},      {"BottomLeft", 6}, {"BottomCenter", 7}, {"BottomRight", 8}};
}

// As a function-local static, the table is built once, on the first call; C++ makes that
// initialisation thread-safe.
const std::vector<NamedKey>& Table() {
  static const std::vector<NamedKey> table = {
      {"Resize", "ResizeType", {{"None", 0}, {"Percent", 1}, {"Pixels", 2}, {"Print", 3}}},
      {"Resize",
       "Filter",
       {{"None", 0},
        {"Linear", 1},
        {"FastLinear", 2},
        {"Triangle", 3},
        {"Hermite", 4},
        {"Bell", 5},
        {"BSpline", 6},
        {"Lanczos3", 7},
        {"Mitchell", 8},
        {"Nearest", 9},
        {"Bilinear", 10},
        {"Bicubic", 11}}},
      {"Watermark", "ImagePosition", Positions()},
      {"Watermark", "TextPosition", Positions()},
      {"Convert", "Format", {{"JPEG", 0}, {"JPG", 0}, {"PNG", 1}, {"BMP", 2}, {"GIF", 3}, {"TIFF", 4}, {"TIF", 4},
        {"WebP", 5}, {"AVIF", 6}, {"HEIC", 7}, {"JXL", 8}}},
      {"Convert",
       "JpegColorSpace",
       {{"RGB", 0}, {"GrayScale", 1}, {"Gray", 1}, {"YCbCr", 2}, {"CMYK", 3}, {"YCbCrK", 4}}},
      {"Convert", "JpegDTC", {{"Slow", 0}, {"Fast", 1}, {"Float", 2}}},
      {"Convert", "PNGFilter", {{"None", 0}, {"Sub", 1}, {"Paeth", 2}, {"Up", 3}, {"Avg", 4}, {"All", 5}}},
      {"Convert", "BMPCompression", {{"Uncompressed", 0}, {"None", 0}, {"RLE", 1}}},
      {"Convert",
       "TIFFCompression",
       {{"Uncompressed", 0},
        {"None", 0},
        {"BilevelHuffman", 1},
        {"G3FAX1D", 2},
        {"G3FAX2D", 3},
        {"G4FAX", 4},
        {"LZW", 5},
        {"JPEG", 6},
        {"RLE", 7},
        {"PackBits", 7}}},
      {"Rename", "Extension", {{"Unchanged", 0}, {"Lower", 1}, {"Upper", 2}}},
      // Degrees clockwise; the stored numbers 0, 1, 2 keep working as well.
      {"Effects", "Rotate", {{"90", 0}, {"180", 1}, {"270", 2}}},
      {"Effects",
       "Filter",
       {{"None", 0},
        {"Blur", 1},
        {"Edge", 2},
        {"Emboss", 3},
        {"HighPass1", 4},
        {"HighPass2", 5},
        {"HighPass3", 6},
        {"LowPass1", 7},
        {"LowPass2", 8}}},
  };
  return table;
}

// Upper case without the separators a reader might type inside a name.
QString Folded(const QString& text) {
  QString out;
  out.reserve(text.size());
  // Only ASCII letters are upper-cased. Blanks, '-' and '_' are dropped anywhere in the text, not
  // only at its ends. Example: " bottom-right " folds to "BOTTOMRIGHT", the same as the folded
  // "BottomRight".
  for (QChar c : text.trimmed()) {
    if (c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_')) continue;
    out += c.unicode() < 128 ? c.toUpper() : c;
  }
  return out;
}

// Case is ignored, but separators are not, unlike in name matching.
bool SameAscii(const QString& a, const char* b) {
  return QString::compare(a, QLatin1String(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// The returned pointer points into the static table and stays valid for the rest of the program.
const std::vector<SettingName>* SettingNamesFor(const QString& section, const QString& key) {
  for (const NamedKey& k : Table())
    if (SameAscii(section, k.section) && SameAscii(key, k.key)) return &k.names;
  return nullptr;
}

bool FindSettingName(const std::vector<SettingName>& names, const QString& text, int& value) {
  const QString folded = Folded(text);
  // Text that is empty or holds only separators names nothing.
  if (folded.isEmpty()) return false;
  for (const SettingName& n : names)
    if (folded == Folded(QLatin1String(n.name))) {
      value = n.value;
      return true;
    }
  return false;
}

QString SettingNamesText(const std::vector<SettingName>& names) {
  QStringList list;
  for (const SettingName& n : names) list << QLatin1String(n.name);
  return list.join(QStringLiteral(", "));
}

// Example: the first row gives "Resize.ResizeType".
QStringList NamedSettingKeys() {
  QStringList keys;
  for (const NamedKey& k : Table()) keys << QStringLiteral("%1.%2").arg(QLatin1String(k.section), QLatin1String(k.key));
  return keys;
}
