#pragma once
// Thumbnails for display: a small upright picture of an image file, decoded with this
// library's readers.
//
// A thumbnail of a photo is needed fast and small, so a JPEG is not decoded whole: libjpeg
// scales it down while it decodes (DCT scaling by 1/8 .. 8/8, the smallest scale that still
// covers the requested size), and, when the caller allows it, the small JPEG that cameras
// embed in the EXIF block is used instead when it is large enough, without reading the rest
// of the file. Every other format is decoded in full by its reader (LoadImageAuto) and
// resampled. The result is turned upright by the EXIF orientation the file records.
//
// Thread-safe: nothing is kept between calls, so thumbnails are decoded on several threads
// at once. The file is treated as hostile: sizes are checked before anything is allocated
// and a broken file is a failure with a reason, never a crash.
#include <QByteArray>
#include <QString>

#include "imaging/ImageBuffer.h"

struct ThumbnailSource {
  int width = 0, height = 0;       // the picture's size as stored (before orientation)
  int orientation = 1;             // EXIF orientation applied (1..8; 1 when none)
  bool fromExifThumbnail = false;  // the embedded EXIF thumbnail was used
};

// The embedded EXIF thumbnail is used only when its longer side has at least this many
// pixels (cameras embed 160 x 120; some old ones 80 x 60, too small for a 100 pixel cell).
constexpr int kMinExifThumbnailSide = 100;

// Decodes `path` into `out` (Rgb24, with an alpha channel when the picture has one) so that
// it fits a maxSide x maxSide box keeping its aspect ratio, upright by its EXIF orientation;
// a picture smaller than the box keeps its size. `useExifThumb` allows a JPEG's embedded
// EXIF thumbnail when its longer side has at least kMinExifThumbnailSide pixels (or
// maxSide, when that is smaller). On failure returns false with the reason in `error` and leaves
// `out` empty. `source`, when given, receives what the thumbnail was made from.
bool LoadThumbnail(const QString& path, int maxSide, bool useExifThumb, ImageBuffer& out,
                   QString& error, ThumbnailSource* source = nullptr);

// The size that fits a picture of w x h into a maxSide box keeping the aspect ratio (each
// side at least 1, never larger than the picture).
void FitThumbnailSize(int w, int h, int maxSide, int& outW, int& outH);

// Turns `image` upright for an EXIF orientation value (1..8; other values do nothing).
void ApplyExifOrientation(ImageBuffer& image, int orientation);

// The embedded EXIF thumbnail (JPEG bytes) of a TIFF-structured EXIF block (without the
// "Exif\0\0" header), found through the second directory's JPEGInterchangeFormat tags;
// empty when there is none or it does not lie inside the block.
QByteArray ExifThumbnailBytes(const QByteArray& tiffBlock);
