#include "imagefiles/codecs/Codec.h"

namespace codecs {
bool ReadPng(const CodecInput&, ImageBuffer*, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

bool WritePng(const QString&, const ImageBuffer&, ImageParams&, QString& error) {
  error = QStringLiteral("Codec not available");
  return false;
}

}  // namespace codecs
