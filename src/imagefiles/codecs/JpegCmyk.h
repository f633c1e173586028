#pragma once
// RGB to CMYK for JPEG output: through one named press CMYK output profile (lcms2, from
// sRGB), else by the plain rule. The profile is a fixed file, never the first one found
// among the installed profiles, so the written CMYK values do not depend on what else
// the machine has installed. The result is stored inverted (255 = no ink), as Adobe CMYK
// JPEG files are.
#include <QString>
#include <cstdint>

namespace codecs {

class CmykConverter {
 public:
  // The press profile of the JPEG writer: Debian's libgs-common installs it (see
  // scripts/install-deps.sh).
  static constexpr const char* kPressProfilePath = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

  // Uses the CMYK output profile in `profilePath`; Available() tells whether it could.
  // An empty path selects the plain rule.
  explicit CmykConverter(const QString& profilePath);
  ~CmykConverter();
  CmykConverter(const CmykConverter&) = delete;
  CmykConverter& operator=(const CmykConverter&) = delete;

  // The converter of the JPEG writer: the profile at kPressProfilePath, else the plain
  // rule (said once on stderr). The returned object lives until the program ends.
  static const CmykConverter& System();
  // Replaces the profile System() uses from now on (an empty path: the plain rule, without
  // a notice), so tests can fix the conversion regardless of the installed profiles.
  static void SetSystemProfilePath(const QString& profilePath);

  bool Available() const { return transform_ != nullptr; }
  // Converts one row of B, G, R pixels into C, M, Y, K (inverted); thread-safe.
  void Convert(const uint8_t* bgr, uint8_t* cmyk, int width) const;

 private:
  void* transform_ = nullptr;
};

// The plain rule: K' = max(R, G, B), C' = R * 255 / K', M' = G * 255 / K',
// Y' = B * 255 / K'; black gives C' = M' = Y' = 255, K' = 0.
void PlainCmyk(const uint8_t* bgr, uint8_t* cmyk, int width);

}  // namespace codecs
