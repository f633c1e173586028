#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadDcx(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

bool WriteDcx(const QString&, const ImageBuffer&, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

}  // namespace codecs
