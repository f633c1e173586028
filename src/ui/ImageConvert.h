#pragma once
// An 8-bit RGB ImageBuffer (BGR bytes, optional alpha plane) as a QImage for display:
// RGB32, or ARGB32 when the picture keeps transparency. One conversion for the thumbnail
// grid, the watermark editor's preview and the processed preview, so all three show the
// same pixels.
#include <QImage>

#include "imaging/ImageBuffer.h"

// `b` must be PixelFormat::Rgb24. A null image when memory for the result is lacking.
QImage ToQImage(const ImageBuffer& b);
