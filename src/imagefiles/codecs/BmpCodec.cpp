#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadBmp(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

bool WriteBmp(const QString&, const ImageBuffer&, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

}  // namespace codecs
