#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadTarga(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

bool WriteTarga(const QString&, const ImageBuffer&, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

}  // namespace codecs
