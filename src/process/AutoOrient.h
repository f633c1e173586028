#pragma once
// Turning an image upright by the orientation its EXIF block records, before any task of
// a run works on it (the run option "auto-orient"). Cameras store the pixels as the sensor
// read them and note in EXIF Orientation (2..8) how a viewer should flip or turn them;
// programs that ignore the tag show such photos sideways. With the option, the pixels are
// flipped and turned so that they are upright as stored, and the EXIF block then says
// Orientation 1, so that no viewer turns them a second time.
//
// The turn is the one the thumbnails use (ApplyExifOrientation). The EXIF block is
// changed in place, byte for byte except for the values changed, so every other entry
// (maker note included) stays exactly as the source had it; only the embedded thumbnail,
// which would show the old turn, is left out.
#include <QByteArray>

#include "imagefiles/ImageParams.h"
#include "imaging/ImageBuffer.h"

// The EXIF orientation of the params (1..8), or 0 when there is none.
int ExifOrientationOf(const ImageParams& params);

// Sets the IFD0 Orientation entry of a TIFF-structured EXIF block to 1, unlinks the second
// directory (the embedded thumbnail, which shows the picture as stored; like the lossless
// rotation, better none than one in the old turn) and, with `swapDimensions` (a quarter
// turn), exchanges the values of the EXIF PixelXDimension and PixelYDimension entries.
// Entries that are absent or malformed are left alone; the block is never resized. False
// when the block is not a readable TIFF structure.
bool ResetExifOrientation(QByteArray& block, bool swapDimensions);

// Sets every tiff:Orientation value 2..8 of an XMP packet (attribute or element form) to 1,
// in place, so that XMP does not contradict the EXIF orientation.
void ResetXmpOrientation(QByteArray& xmp);

enum class AutoOrientResult {
  Upright,     // orientation 1 or none: nothing changed
  Turned,      // the image was flipped or turned, the params follow it
  OutOfMemory  // the turn had no memory for its result; the image is empty
};

// Turns `image` upright by the EXIF orientation in `params` (2..8) and makes the params
// describe the upright image: the EXIF (and XMP) orientation becomes 1, and a quarter turn
// (orientations 5..8) exchanges width and height (pixel size, recorded size, resolution,
// EXIF pixel dimensions).
AutoOrientResult AutoOrientImage(ImageBuffer& image, ImageParams& params);
