// The JPEG codec (reached from bitmaps with embedded JPEG data) is fuzzed by its own
// owner; here it only has to exist. It refuses everything.
#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadJpeg(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("JPEG decoding is not part of this fuzz build");
  return false;
}
}  // namespace codecs
