/*
 * Maps the index values stored in TaskSettings to display names, each through a fixed table and
 * the shared Pick helper, which returns an empty string for any index outside its table.
 */
#include "tasks/TaskSettings.h"

#include <iterator>

namespace {
// N is deduced from the table, so the bound always follows its length: with the nine effect
// filters, 8 gives "LowPass2" and 9 an empty string.
template <size_t N>
QString Pick(const char* const (&names)[N], int index) {
  if (index < 0 || index >= static_cast<int>(N)) return {};
  return QString::fromLatin1(names[index]);
}
}  // namespace

QString ResizeFilterName(int index) {
  static const char* const names[] = {"None",  "Linear",   "FastLinear", "Triangle",
                                      "Hermite", "Bell",   "BSpline",    "Lanczos3",
                                      "Mitchell", "Nearest", "Bilinear", "Bicubic"};
  return Pick(names, index);
}

QString EffectFilterName(int index) {
  static const char* const names[] = {"None",      "Blur",      "Edge",     "Emboss",  "HighPass1",
                                      "HighPass2", "HighPass3", "LowPass1", "LowPass2"};
  return Pick(names, index);
}

QString OutputFormatName(int format) {
  static const char* const names[] = {"JPEG", "PNG",  "BMP",  "GIF",    "TIFF",
                                      "WebP", "AVIF", "HEIC", "JPEG XL"};
  return Pick(names, format);
}

QString PositionName(int position) {
  static const char* const names[] = {"Top Left", "Top Center",  "Top Right",
                                      "Left",     "Center",      "Right",
                                      "Bottom Left", "Bottom Center", "Bottom Right"};
  return Pick(names, position);
}
