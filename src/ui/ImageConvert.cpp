/*
 * Copies the buffer row by row: each BGR triple becomes one 32-bit pixel, with alpha from the
 * alpha plane's matching row, or 255 otherwise.
 */
#include "ui/ImageConvert.h"

QImage ToQImage(const ImageBuffer& b) {
  const bool alpha = b.HasTransparency();
  QImage img(b.Width(), b.Height(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (img.isNull()) return img;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* s = b.Row(y);
    const uint8_t* a = alpha ? b.AlphaIfAny()->Row(y) : nullptr;
    auto* d = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < b.Width(); ++x, s += 3) d[x] = qRgba(s[2], s[1], s[0], a ? a[x] : 255);
  }
  return img;
}
