#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadEmf(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

}  // namespace codecs
