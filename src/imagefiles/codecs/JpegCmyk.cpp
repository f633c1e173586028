#include "imagefiles/codecs/JpegCmyk.h"

#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <algorithm>

#include <lcms2.h>

namespace codecs {

CmykConverter::CmykConverter(const QString& profilePath) {
  cmsHPROFILE out = cmsOpenProfileFromFile(QFile::encodeName(profilePath).constData(), "r");
  if (!out) return;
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

const CmykConverter& CmykConverter::System() {
  static const CmykConverter* const converter = [] {
    QStringList candidates;
    for (const char* root : {"/usr/share/color/icc", "/usr/local/share/color/icc"}) {
      QDirIterator it(QString::fromLatin1(root),
                      {QStringLiteral("*.icc"), QStringLiteral("*.icm"), QStringLiteral("*.ICC"),
                       QStringLiteral("*.ICM")},
                      QDir::Files, QDirIterator::Subdirectories);
      while (it.hasNext()) candidates << it.next();
    }
    candidates.sort();
    for (const QString& path : candidates) {
      auto* c = new CmykConverter(path);
      if (c->Available()) return static_cast<const CmykConverter*>(c);
      delete c;
    }
    return static_cast<const CmykConverter*>(new CmykConverter());
  }();
  return *converter;
}

void CmykConverter::Convert(const uint8_t* bgr, uint8_t* cmyk, int width) const {
  if (transform_)
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), bgr, cmyk, cmsUInt32Number(width));
  else
    PlainCmyk(bgr, cmyk, width);
}

void PlainCmyk(const uint8_t* bgr, uint8_t* cmyk, int width) {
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
