// Per-pixel colour operations on Rgb24: colorize through an integer HSV model, and
// brightness / contrast / saturation through lookup tables. Each pixel's result depends only
// on its own value, so both are a table build followed by one pass over the rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "imaging/ImageOps.h"
#include "imaging/RowParallel.h"

namespace {

// Integer HSV (hue 0..359, saturation and value 0..99) to red, green, blue on 0..99.
void HsvToRgb99(int hue, int sat, int v, int& r, int& g, int& b) {
  if (sat == 0) {
    r = g = b = v;
    return;
  }
  const int sector = hue / 60, f = hue % 60;
  const int p = v - (sat * v) / 99;
  const int q = v - (sat * v * f) / 5940;
  const int t = v - (sat * v * (60 - f)) / 5940;
  switch (sector) {
    case 0: r = v; g = t; b = p; break;
    case 1: r = q; g = v; b = p; break;
    case 2: r = p; g = v; b = t; break;
    case 3: r = p; g = q; b = v; break;
    case 4: r = t; g = p; b = v; break;
    default: r = v; g = p; b = q; break;
  }
}

// round(c / 99 * 255); c * 255 / 99 never ends in exactly .5, so no tie rule is needed.
inline uint8_t Scale99To255(int c) { return uint8_t((c * 510 + 99) / 198); }

// Rounds to nearest, ties to even, after clamping to 0..255 (NaN gives 0).
inline uint8_t RoundClampByte(double x) {
  if (!(x > 0)) return 0;
  if (x >= 255) return 255;
  return uint8_t(std::nearbyint(x));
}

// Truncates toward zero, clamping first so that the conversion is always defined.
inline int64_t TruncClamped(double x, double limit) {
  if (std::isnan(x)) return 0;
  return int64_t(std::clamp(x, -limit, limit));
}

PIXMILL_ROW_KERNEL void ColorizeRow(uint8_t* p, int w, const uint8_t (*lut)[3]) {
  for (int x = 0; x < w; ++x, p += 3) {
    const uint8_t* c = lut[(p[2] * 21 + p[1] * 71 + p[0] * 8) >> 8];
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
  }
}

PIXMILL_ROW_KERNEL void AdjustRow(uint8_t* p, int w, const uint8_t* mv) {
  for (int x = 0; x < w; ++x, p += 3) {
    const uint8_t* row = mv + 256 * ((p[0] + p[1] + p[2]) / 3);
    p[0] = row[p[0]];
    p[1] = row[p[1]];
    p[2] = row[p[2]];
  }
}

}  // namespace

namespace ImageOps {

void Colorize(ImageBuffer& image, int hue, int saturation, double luminosity) {
  if (image.IsEmpty()) return;
  if (!imaging_detail::ToRgb24(image)) return;

  // Hue is taken modulo 360 (one turn added or removed covers the editor's range; a full
  // reduction keeps hand-edited values from selecting no sector at all).
  int h = hue % 360;
  if (h < 0) h += 360;
  const int s = std::clamp(saturation, 0, 99);

  // The grey level L = (21 R + 71 G + 8 B) >> 8 lies in 0..99; every pixel of the same L
  // gets the same colour.
  uint8_t lut[100][3];  // blue, green, red
  for (int l = 0; l < 100; ++l) {
    const double v = luminosity * l;
    const int vi = std::isnan(v) ? 0 : int(std::clamp(v, 0.0, 99.0));
    int r, g, b;
    HsvToRgb99(h, s, vi, r, g, b);
    lut[l][0] = Scale99To255(b);
    lut[l][1] = Scale99To255(g);
    lut[l][2] = Scale99To255(r);
  }

  const int w = image.Width();
  imaging_detail::ParallelRows(image.Height(), int64_t(w) * 3, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) ColorizeRow(image.Row(y), w, lut);
  });
}

void AdjustBrightnessContrastSaturation(ImageBuffer& image, int brightness, int contrast,
                                        int saturation) {
  if (image.IsEmpty()) return;
  if (!imaging_detail::ToRgb24(image)) return;

  // Factors in 1/256 units. Values beyond the limit saturate every table entry already, so
  // clamping them changes no result and keeps the integer arithmetic in range.
  constexpr double kFactorLimit = double(int64_t(1) << 40);
  const int64_t bf = TruncClamped((brightness / 100.0 + 1) * 256, kFactorLimit);
  const int64_t sf = TruncClamped((saturation / 100.0 + 1) * 256, kFactorLimit);

  // Contrast around the pivot 170. Expansion uses 1/cos of the angle; reduction uses cos
  // with the constant 0.015708 (close to, but not exactly, pi/200).
  if (contrast == 100) contrast = 99;
  const double k = contrast > 0 ? 1.0 / std::cos(contrast * std::numbers::pi / 200.0)
                                 : std::cos(contrast * 0.015708);
  uint8_t c[256];
  for (int i = 0; i < 256; ++i) c[i] = RoundClampByte((i - 170) * k + 170);

  // Brightness folded into the contrast table.
  uint8_t t[256];
  for (int j = 0; j < 256; ++j) {
    const int64_t b = (bf * (j - 1) + 256) / 256;  // truncates toward zero
    t[j] = c[std::clamp<int64_t>(b, 0, 255)];
  }

  // Saturation: S[x] = ((x + 1) * sf) >> 8. For |sf| beyond 2^22 every channel that differs
  // from the mean already lands outside 0..255, so the clamp keeps results and fits 32 bits.
  const int64_t sfc = std::clamp<int64_t>(sf, -(int64_t(1) << 22), int64_t(1) << 22);
  int32_t sat[256];
  for (int x = 0; x < 256; ++x) sat[x] = int32_t(((x + 1) * sfc) >> 8);

  // Per pixel: m = (R + G + B) div 3, then each channel v becomes
  // T[clamp(m - S[m] + S[v], 0, 255)]. That depends on (m, v) only, so one 256 x 256 table
  // holds every answer.
  std::vector<uint8_t> mv(256 * 256);
  for (int m = 0; m < 256; ++m) {
    const int32_t base = m - sat[m];
    for (int v = 0; v < 256; ++v) mv[size_t(m * 256 + v)] = t[std::clamp(base + sat[v], 0, 255)];
  }

  const int w = image.Width();
  imaging_detail::ParallelRows(image.Height(), int64_t(w) * 3, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) AdjustRow(image.Row(y), w, mv.data());
  });
}

}  // namespace ImageOps
