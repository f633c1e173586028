// The JPEG and PNG codecs (reached from bitmaps with embedded streams and from PNG icon
// entries) have fuzz targets of their own; here they only have to exist, so that this
// build does not depend on their libraries. Both refuse everything.
#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadJpeg(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("JPEG decoding is not part of this fuzz build");
  return false;
}
bool ReadPng(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("PNG decoding is not part of this fuzz build");
  return false;
}
}  // namespace codecs
