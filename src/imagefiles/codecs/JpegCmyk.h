#pragma once
// RGB to CMYK for JPEG output: through a press CMYK output profile (lcms2, from sRGB)
// when one is available, else by the plain rule. The result is stored inverted
// (255 = no ink), as Adobe CMYK JPEG files are.
#include <QString>
#include <cstdint>

namespace codecs {

class CmykConverter {
 public:
  // Uses the CMYK output profile in `profilePath`; Available() tells whether it could.
  explicit CmykConverter(const QString& profilePath);
  ~CmykConverter();
  CmykConverter(const CmykConverter&) = delete;
  CmykConverter& operator=(const CmykConverter&) = delete;

  // The converter of the JPEG writer: the first CMYK output profile installed under the
  // system's colour folders (searched once), else the plain rule.
  static const CmykConverter& System();

  bool Available() const { return transform_ != nullptr; }
  // Converts one row of B, G, R pixels into C, M, Y, K (inverted); thread-safe.
  void Convert(const uint8_t* bgr, uint8_t* cmyk, int width) const;

 private:
  CmykConverter() = default;
  void* transform_ = nullptr;
};

// The plain rule: K' = max(R, G, B), C' = R * 255 / K', M' = G * 255 / K',
// Y' = B * 255 / K'; black gives C' = M' = Y' = 255, K' = 0.
void PlainCmyk(const uint8_t* bgr, uint8_t* cmyk, int width);

}  // namespace codecs
