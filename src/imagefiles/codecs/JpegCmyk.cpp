/*
 * Converts rows of B, G, R pixels to inverted C, M, Y, K for the JPEG writer, through an lcms2
 * transform from sRGB to a CMYK output profile, or through PlainCmyk when there is none. System()
 * keeps one converter per selected profile path in a map guarded by a mutex. It builds each
 * converter on first use, so SetSystemProfilePath only changes which converter later calls get.
 */
#include "imagefiles/codecs/JpegCmyk.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <lcms2.h>

namespace codecs {

CmykConverter::CmykConverter(const QString& profilePath) {
  if (profilePath.isEmpty()) return;
  cmsHPROFILE out = cmsOpenProfileFromFile(QFile::encodeName(profilePath).constData(), "r");
  if (!out) return;
  // Only a CMYK profile of the output class gets a transform; any other profile, or a file that
  // does not open, leaves transform_ null, so Available() is false and Convert falls back to
  // PlainCmyk.
  if (cmsGetColorSpace(out) == cmsSigCmykData && cmsGetDeviceClass(out) == cmsSigOutputClass) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // No 1-pixel cache: one transform is shared by every thread that writes JPEG.
    transform_ = cmsCreateTransform(srgb, TYPE_BGR_8, out, TYPE_CMYK_8_REV, INTENT_PERCEPTUAL,
                                    cmsFLAGS_NOCACHE);
    cmsCloseProfile(srgb);
  }
  cmsCloseProfile(out);
}

CmykConverter::~CmykConverter() {
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

namespace {

std::mutex systemMutex;
QString systemPath = QString::fromLatin1(CmykConverter::kPressProfilePath);
// One converter per path ever selected; never freed before exit, so references handed
// out by System() stay valid while a writer uses them.
std::map<QString, std::unique_ptr<CmykConverter>>& Converters() {
  static std::map<QString, std::unique_ptr<CmykConverter>> converters;
  return converters;
}

}  // namespace

const CmykConverter& CmykConverter::System() {
  std::lock_guard<std::mutex> lock(systemMutex);
  // Keyed by the current path, so switching back to a path already used returns its existing
  // converter without reopening the profile.
  std::unique_ptr<CmykConverter>& slot = Converters()[systemPath];
  if (!slot) {
    slot = std::make_unique<CmykConverter>(systemPath);
    // Function-level static, so the stderr notice appears at most once per process, whichever path
    // fails.
    static bool told = false;
    if (!slot->Available() && !systemPath.isEmpty() && !told) {
      told = true;
      const char* why = QFile::exists(systemPath) ? "is not a usable CMYK output profile"
                                                  : "is missing (install libgs-common)";
      std::fprintf(stderr,
                   "pixmill: the CMYK profile %s %s; CMYK JPEG files are converted by the "
                   "plain rule\n",
                   QFile::encodeName(systemPath).constData(), why);
    }
  }
  return *slot;
}

void CmykConverter::SetSystemProfilePath(const QString& profilePath) {
  std::lock_guard<std::mutex> lock(systemMutex);
  systemPath = profilePath;
}

void CmykConverter::Convert(const uint8_t* bgr, uint8_t* cmyk, int width) const {
  if (transform_)
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), bgr, cmyk, cmsUInt32Number(width));
  else
    PlainCmyk(bgr, cmyk, width);
}

void PlainCmyk(const uint8_t* bgr, uint8_t* cmyk, int width) {
  // Worked example: B=0, G=0, R=128 gives K'=128, C'=128*255/128=255, M'=0, Y'=0. Because the
  // values are inverted, that is no cyan ink, full magenta and yellow, and about half black.
  for (int x = 0; x < width; ++x, bgr += 3, cmyk += 4) {
    const int b = bgr[0], g = bgr[1], r = bgr[2];
    const int k = std::max({r, g, b});
    if (k == 0) {
      cmyk[0] = cmyk[1] = cmyk[2] = 255;
      cmyk[3] = 0;
    } else {
      cmyk[0] = uint8_t(r * 255 / k);
      cmyk[1] = uint8_t(g * 255 / k);
      cmyk[2] = uint8_t(b * 255 / k);
      cmyk[3] = uint8_t(k);
    }
  }
}

}  // namespace codecs
