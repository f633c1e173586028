// RGB to CMYK conversion of the JPEG writer: the plain rule and the profile path.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>

#include <lcms2.h>

#include "imagefiles/codecs/JpegCmyk.h"

using codecs::CmykConverter;

namespace {

struct Pixel {
  uint8_t c, m, y, k;  // as stored: inverted, 255 = no ink
};

// Packs one pixel in B, G, R order, the layout the converter takes, and returns its four output
// bytes.
Pixel Convert(const CmykConverter& conv, uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t bgr[3] = {b, g, r};
  uint8_t out[4];
  conv.Convert(bgr, out, 1);
  return {out[0], out[1], out[2], out[3]};
}

// A small press-like CMYK output profile: Lab -> sRGB -> naive CMYK with full black
// generation, and the inverse for the other direction.
struct Samplers {
  // The two sRGB/Lab transforms handed as cargo to the grid-sampling callbacks below.
  cmsHTRANSFORM labToRgb, rgbToLab;
};

// Lab → sRGB → naive CMY, with all shared ink moved to K. For example rgb (1, 0, 0) gives C 0, M
// 65535, Y 65535, K 0, and mid grey 0.5 gives CMY 0 and K 32768. `d` avoids a division by zero for
// pure black, where k = 1.
cmsInt32Number LabToCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto* s = static_cast<Samplers*>(cargo);
  double rgb[3];
  cmsDoTransform(s->labToRgb, in, rgb, 1);
  const double c = 1 - std::clamp(rgb[0], 0.0, 1.0), m = 1 - std::clamp(rgb[1], 0.0, 1.0),
               y = 1 - std::clamp(rgb[2], 0.0, 1.0);
  const double k = std::min({c, m, y});
  const double d = k < 1 ? 1 - k : 1;
  out[0] = cmsUInt16Number((c - k) / d * 65535 + 0.5);
  out[1] = cmsUInt16Number((m - k) / d * 65535 + 0.5);
  out[2] = cmsUInt16Number((y - k) / d * 65535 + 0.5);
  out[3] = cmsUInt16Number(k * 65535 + 0.5);
  return TRUE;
}

// The inverse of LabToCmyk: each RGB channel is (1 − ink) × (1 − k), then taken to Lab.
cmsInt32Number CmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto* s = static_cast<Samplers*>(cargo);
  const double k = in[3] / 65535.0;
  double rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = (1 - in[i] / 65535.0) * (1 - k);
  cmsDoTransform(s->rgbToLab, rgb, out, 1);
  return TRUE;
}

// Builds a version 2.1 output-class CMYK profile with a Lab connection space: a 17-point 3→4 grid
// for BToA0 and a 9-point 4→3 grid for AToB0, both filled by the callbacks above. Only the result
// of the save is returned.
bool MakeCmykProfile(const QString& path) {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  Samplers s{cmsCreateTransform(lab, TYPE_Lab_16, srgb, TYPE_RGB_DBL, INTENT_PERCEPTUAL, 0),
             cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, 0)};
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());

  cmsPipeline* b2a = cmsPipelineAlloc(nullptr, 3, 4);
  cmsStage* clut1 = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
  cmsStageSampleCLut16bit(clut1, LabToCmyk, &s, 0);
  cmsPipelineInsertStage(b2a, cmsAT_BEGIN, clut1);
  cmsWriteTag(p, cmsSigBToA0Tag, b2a);

  cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clut2 = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut2, CmykToLab, &s, 0);
  cmsPipelineInsertStage(a2b, cmsAT_BEGIN, clut2);
  cmsWriteTag(p, cmsSigAToB0Tag, a2b);

  const bool ok = cmsSaveProfileToFile(p, path.toLocal8Bit().constData());
  cmsPipelineFree(b2a);
  cmsPipelineFree(a2b);
  cmsCloseProfile(p);
  cmsDeleteTransform(s.labToRgb);
  cmsDeleteTransform(s.rgbToLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return ok;
}

}  // namespace

TEST(JpegCmyk, PlainRule) {
  const struct {
    uint8_t r, g, b;
    Pixel want;
  } cases[] = {
      {0, 0, 0, {255, 255, 255, 0}},        // black: all inks, stored inverted
      {255, 255, 255, {255, 255, 255, 255}},  // white: no ink
      {200, 100, 50, {255, 127, 63, 200}},  // C' = R * 255 / K' etc., truncated
      {0, 0, 128, {0, 0, 255, 128}},
  };
  uint8_t bgr[12], out[16];
  for (int i = 0; i < 4; ++i) {
    bgr[3 * i] = cases[i].b, bgr[3 * i + 1] = cases[i].g, bgr[3 * i + 2] = cases[i].r;
  }
  // All four pixels go in one call, so per-pixel offsets in the packed buffers are checked too.
  codecs::PlainCmyk(bgr, out, 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[4 * i], cases[i].want.c);
    EXPECT_EQ(out[4 * i + 1], cases[i].want.m);
    EXPECT_EQ(out[4 * i + 2], cases[i].want.y);
    EXPECT_EQ(out[4 * i + 3], cases[i].want.k);
  }
}

TEST(JpegCmyk, ProfilePathStoresInvertedInksInChannelOrder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("press.icc");
  ASSERT_TRUE(MakeCmykProfile(path));
  const CmykConverter conv(path);
  ASSERT_TRUE(conv.Available());

  const Pixel white = Convert(conv, 255, 255, 255);
  // Stored values are inverted, so more than 240 means almost no ink, and less than 40 means heavy
  // ink.
  EXPECT_GT(std::min({white.c, white.m, white.y, white.k}), 240) << "white needs no ink";
  const Pixel black = Convert(conv, 0, 0, 0);
  EXPECT_LT(black.k, 40) << "black is mostly K";
  // Pure red takes magenta and yellow, no cyan; pure blue cyan and magenta, no yellow.
  const Pixel red = Convert(conv, 255, 0, 0);
  EXPECT_GT(red.c, 200);
  EXPECT_LT(red.m, 80);
  EXPECT_LT(red.y, 80);
  const Pixel blue = Convert(conv, 0, 0, 255);
  EXPECT_GT(blue.y, 200);
  EXPECT_LT(blue.c, 80);

  // Something that is not a CMYK output profile is refused.
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  const QString rgbPath = dir.filePath("srgb.icc");
  ASSERT_TRUE(cmsSaveProfileToFile(srgb, rgbPath.toLocal8Bit().constData()));
  cmsCloseProfile(srgb);
  // A profile that is not CMYK, and a missing file, both leave the converter unavailable.
  EXPECT_FALSE(CmykConverter(rgbPath).Available());
  EXPECT_FALSE(CmykConverter(dir.filePath("missing.icc")).Available());
}

// The writer's converter comes from one named profile, set through SetSystemProfilePath
// here so that the result does not depend on the profiles installed on the machine.
TEST(JpegCmyk, WriterConverterUsesTheNamedProfileOnly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString press = dir.filePath("press.icc");
  ASSERT_TRUE(MakeCmykProfile(press));
  const CmykConverter direct(press);
  const uint8_t bgr[] = {0, 0, 0, 255, 255, 255, 50, 100, 200, 128, 0, 0, 10, 200, 90};
  constexpr int n = 5;
  uint8_t want[4 * n], plain[4 * n], got[4 * n];
  direct.Convert(bgr, want, n);
  codecs::PlainCmyk(bgr, plain, n);
  // If the profile and the plain rule agreed on these pixels, the cases below could not tell which
  // one was used.
  ASSERT_NE(0, std::memcmp(want, plain, sizeof want)) << "the fixture must tell the two apart";

  struct Case {
    const char* name;
    QString path;
    const uint8_t* expected;
    bool notice;  // a fallback notice on stderr
  };
  // Order matters: the second missing path relies on the notice already printed for the first.
  const Case cases[] = {
      {"missing profile: plain rule, with a notice", dir.filePath("missing.icc"), plain, true},
      {"missing again: no second notice", dir.filePath("missing2.icc"), plain, false},
      {"the named profile", press, want, false},
      {"empty path: plain rule, silently", QString(), plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmykConverter::SetSystemProfilePath(c.path);
    // Stderr is captured around both the lookup and the conversion, since either may print the
    // fallback notice.
    testing::internal::CaptureStderr();
    const CmykConverter& conv = CmykConverter::System();
    conv.Convert(bgr, got, n);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, std::memcmp(got, c.expected, sizeof got));
    // Calling System() again for the same path must return the same converter object.
    EXPECT_EQ(&conv, &CmykConverter::System()) << "one converter per profile";
    EXPECT_EQ(err.find("plain rule") != std::string::npos, c.notice) << err;
  }

  // By default exactly the press profile of libgs-common, when it is installed.
  CmykConverter::SetSystemProfilePath(QString::fromLatin1(CmykConverter::kPressProfilePath));
  const CmykConverter gs(QString::fromLatin1(CmykConverter::kPressProfilePath));
  if (gs.Available()) {
    gs.Convert(bgr, want, n);
    CmykConverter::System().Convert(bgr, got, n);
    EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
  }
}
