#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadPnm(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

bool WritePnm(const QString&, const ImageBuffer&, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

}  // namespace codecs
