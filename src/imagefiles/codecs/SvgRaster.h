#pragma once
// Rasterises an SVG document (the intermediate form of the WMF and EMF readers) into an
// opaque Rgb24 image on a white background.
#include <QByteArray>
#include <QString>

#include "imaging/ImageBuffer.h"

namespace codecs {

// Renders `svg` stretched to width x height pixels with antialiasing onto white.
// Fails (with a message) for an unparsable document, a refused size, a failed
// allocation, or when no QGuiApplication exists (text drawing needs one).
bool RenderSvgToImage(const QByteArray& svg, int width, int height, ImageBuffer& image,
                      QString& error);

// Largest raster a metafile is rendered to, in pixels and per side; bigger declared
// frames are scaled down (keeping their aspect ratio) so that a small vector file can
// demand neither gigabytes nor millions of scan lines.
inline constexpr int64_t MaxMetafilePixels = int64_t(4096) * 4096;
inline constexpr int64_t MaxMetafileSide = 16384;

// Scales (width, height, dpiX, dpiY) down proportionally when width x height exceeds
// MaxMetafilePixels or a side exceeds MaxMetafileSide. Each value stays at least 1.
void FitMetafileRaster(int64_t& width, int64_t& height, int& dpiX, int& dpiY);

}  // namespace codecs
