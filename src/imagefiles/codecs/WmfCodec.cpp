#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadWmf(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

}  // namespace codecs
