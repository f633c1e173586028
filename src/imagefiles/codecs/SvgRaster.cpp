/*
 * Turns an SVG document into an opaque Rgb24 image and works out how large such a raster may be.
 * FitMetafileRaster only adjusts sizes and resolutions and touches no pixels. RenderSvgToImage
 * checks its requested size on its own through CheckDimensions. It paints through Qt onto a white
 * RGB32 canvas, then copies each pixel into the buffer as blue, green and red bytes.
 */
#include "imagefiles/codecs/SvgRaster.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

#include "imagefiles/codecs/Codec.h"

namespace codecs {

// Each of width and height is first raised to at least 1, so a zero or negative frame still yields
// a 1 x 1 raster.
void FitMetafileRaster(int64_t& width, int64_t& height, int& dpiX, int& dpiY) {
  if (width < 1) width = 1;
  if (height < 1) height = 1;
  const double w = double(width), h = double(height);
  double f = 1.0;
  // The area cap shrinks both sides by the square root of the excess, which keeps the aspect
  // ratio. For example, 8192 x 8192 gives sqrt(16777216 / 67108864) = 0.5.
  if (w * h > double(MaxMetafilePixels)) f = std::sqrt(double(MaxMetafilePixels) / (w * h));
  // The side cap can only lower f further. A 20000 x 100 frame has a small area, but 16384 / 20000
  // = 0.8192 gives 16384 x 81.
  f = std::min(f, double(MaxMetafileSide) / std::max(w, h));
  // A frame already within both caps keeps its size and its resolution.
  if (f >= 1.0) return;
  width = std::clamp<int64_t>(int64_t(std::floor(w * f)), 1, MaxMetafileSide);
  height = std::clamp<int64_t>(int64_t(std::floor(h * f)), 1, MaxMetafileSide);
  // The resolution is scaled by the same factor, so the physical size stays the same. The 8192 x
  // 8192 frame at 96 dpi becomes 4096 x 4096 at 48 dpi.
  dpiX = std::max(1, int(std::lround(dpiX * f)));
  dpiY = std::max(1, int(std::lround(dpiY * f)));
}

bool RenderSvgToImage(const QByteArray& svg, int width, int height, ImageBuffer& image,
                      QString& error) {
  if (!CheckDimensions(width, height, error)) return false;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    error = QStringLiteral("Rendering a metafile needs a GUI application object");
    return false;
  }
  // The renderer parses the whole byte array here, and isValid reports whether the parse
  // succeeded.
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) {
    error = QStringLiteral("The metafile could not be converted to a drawing");
    return false;
  }
  // A null QImage is how Qt reports that the canvas could not be allocated.
  QImage canvas(width, height, QImage::Format_RGB32);
  if (canvas.isNull()) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(width).arg(height);
    return false;
  }
  // Areas the drawing leaves unpainted stay white, so the result has no transparency.
  canvas.fill(Qt::white);
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The target rectangle is the whole canvas, so the drawing is stretched to fill width x height
    // whatever its own aspect ratio.
    renderer.render(&painter, QRectF(0, 0, width, height));
  }
  if (!image.Allocate(width, height, PixelFormat::Rgb24)) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(width).arg(height);
    return false;
  }
  for (int y = 0; y < height; ++y) {
    const QRgb* src = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
    uint8_t* dst = image.Row(y);
    for (int x = 0; x < width; ++x) {
      // QRgb packs the pixel as 0xAARRGGBB. The alpha is dropped, and the bytes are stored blue
      // first to match the buffer's Rgb24 layout.
      const QRgb p = src[x];
      dst[0] = uint8_t(qBlue(p));
      dst[1] = uint8_t(qGreen(p));
      dst[2] = uint8_t(qRed(p));
      dst += 3;
    }
  }
  return true;
}

}  // namespace codecs
