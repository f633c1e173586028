// ImageOps::Resample: target size resolution, choice of scheme by filter and format, the
// alpha channel, and the per-thread budget of the parallel passes.
#include <cstring>
#include <new>
#include <thread>

#include "imaging/ImageOps.h"
#include "imaging/ResampleInternal.h"

namespace {

// The calling thread's budget (see ImageOps::ThreadBudget); 0 is one per core.
thread_local int t_threadBudget = 0;

enum class Scheme { Nearest, Kernel, FastLinear, Area, Project };

Scheme SchemeOf(ResampleFilter f) {
  switch (f) {
    case ResampleFilter::rfNone: return Scheme::Nearest;
    case ResampleFilter::rfFastLinear: return Scheme::FastLinear;
    case ResampleFilter::rfBilinear:
    case ResampleFilter::rfBicubic: return Scheme::Area;
    case ResampleFilter::rfProjectBW:
    case ResampleFilter::rfProjectWB: return Scheme::Project;
    default:
      // Values outside the enumeration are never produced; they pick the nearest pixel.
      return resample::IsKernelFilter(f) ? Scheme::Kernel : Scheme::Nearest;
  }
}

// Every target pixel takes the colour of a 1 x 1 source.
bool FillFromSinglePixel(const ImageBuffer& src, ImageBuffer& dst, int w, int h) {
  if (!dst.Allocate(w, h, src.Format())) return false;
  const uint8_t* p = src.Row(0);
  if (src.Format() == PixelFormat::Rgb24)
    dst.FillBuffer(MakeColor(p[2], p[1], p[0]));
  else
    dst.FillBuffer(p[0]);
  return true;
}

// Gray8 or Rgb24 source through one scheme; the projections' channels (the alpha channel)
// go through the fixed-point linear scheme. `awareAlpha` is the alpha channel for the
// alpha-aware bilinear rule.
bool ResampleChannels(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                      ResampleFilter filter, const ImageBuffer* awareAlpha) {
  const Scheme scheme = SchemeOf(filter);
  if (scheme == Scheme::Nearest) return resample::Nearest(src, dst, w, h);
  if (src.Width() == 1 && src.Height() == 1) return FillFromSinglePixel(src, dst, w, h);
  switch (scheme) {
    case Scheme::Kernel: return resample::KernelResample(src, dst, w, h, filter);
    case Scheme::Area:
      return resample::AreaResample(src, dst, w, h, filter == ResampleFilter::rfBicubic,
                                    filter == ResampleFilter::rfBilinear ? awareAlpha : nullptr);
    default: return resample::FastLinear(src, dst, w, h, false);
  }
}

// Bw1 pixels as 0 / 255 bytes.
bool UnpackBw(const ImageBuffer& src, ImageBuffer& grey) {
  if (!grey.Allocate(src.Width(), src.Height(), PixelFormat::Gray8)) return false;
  for (int y = 0; y < src.Height(); ++y) {
    const uint8_t* s = src.Row(y);
    uint8_t* o = grey.Row(y);
    for (int x = 0; x < src.Width(); ++x) o[x] = ((s[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
  }
  return true;
}

bool GreyToRgb(const ImageBuffer& grey, ImageBuffer& rgb) {
  if (!rgb.Allocate(grey.Width(), grey.Height(), PixelFormat::Rgb24)) return false;
  for (int y = 0; y < grey.Height(); ++y) {
    const uint8_t* s = grey.Row(y);
    uint8_t* o = rgb.Row(y);
    for (int x = 0; x < grey.Width(); ++x, o += 3) o[0] = o[1] = o[2] = s[x];
  }
  return true;
}

// A bilevel source with any filter but the nearest pixel and the projections: the 0 / 255
// values are resampled and the result is a grey Rgb24 image.
bool ResampleBwToGrey(const ImageBuffer& src, ImageBuffer& dst, int w, int h,
                      ResampleFilter filter) {
  ImageBuffer grey, out;
  if (!UnpackBw(src, grey)) return false;
  bool ok;
  if (grey.Width() == 1 && grey.Height() == 1) {
    ok = FillFromSinglePixel(grey, out, w, h);
  } else if (SchemeOf(filter) == Scheme::Kernel) {
    ok = resample::KernelResample(grey, out, w, h, filter);
  } else if (double(w) / double(src.Width()) >= 1.0 || double(h) / double(src.Height()) >= 1.0) {
    // Enlarging on either axis interpolates linearly on both, a reduced axis included.
    ok = resample::FastLinear(grey, out, w, h, true);
  } else {
    ok = resample::BoxMean(grey, out, w, h);
  }
  return ok && GreyToRgb(out, dst);
}

// The target side for a requested one: -1 follows the aspect ratio, 0 keeps the side, other
// negatives are taken by absolute value, and nothing goes below 1.
int64_t ResolveSide(int requested, int64_t other, int64_t ownSide, int64_t otherSide) {
  int64_t v;
  if (requested == -1)
    v = other * ownSide / otherSide;
  else if (requested == 0)
    v = ownSide;
  else if (requested < 0)
    v = -int64_t(requested);
  else
    v = requested;
  return v < 1 ? 1 : v;
}

}  // namespace

namespace ImageOps {

void SetThreadBudget(int threads) { t_threadBudget = threads < 0 ? 0 : threads; }

ScopedThreadBudget::ScopedThreadBudget(int threads) : previous_(t_threadBudget) {
  SetThreadBudget(threads);
}
ScopedThreadBudget::~ScopedThreadBudget() { t_threadBudget = previous_; }

int ThreadBudget() {
  const int t = t_threadBudget;
  if (t > 0) return t;
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? int(hc) : 1;
}

bool ResampleTargetSize(int W, int H, int width, int height, int64_t& nw, int64_t& nh) {
  if (W < 1 || H < 1) return false;
  if (width == W && height == H) return false;
  // Both sides negative has no meaning (the aspect ratio cannot follow itself).
  if (width < 0 && height < 0) return false;
  // A height of 0 keeps the height, so a width following the aspect ratio keeps the width
  // too (a literal 0 x W / H would squash the picture to one column).
  const int64_t heightForWidth = height == 0 ? H : height;
  nw = ResolveSide(width, heightForWidth, W, H);
  nh = ResolveSide(height, nw, H, W);
  return !(nw == W && nh == H);
}

void Resample(ImageBuffer& image, int width, int height, ResampleFilter filter) {
  if (image.IsEmpty()) return;
  int64_t nw = 0, nh = 0;
  if (!ResampleTargetSize(image.Width(), image.Height(), width, height, nw, nh)) return;
  // The per-axis tables are built before the target is allocated: a target that no buffer
  // can hold, or with a side longer than any image may have in pixels, fails up front.
  const Scheme scheme = SchemeOf(filter);
  PixelFormat resultFormat = image.Format();
  if (scheme == Scheme::Project)
    resultFormat = PixelFormat::Bw1;
  else if (scheme != Scheme::Nearest && resultFormat == PixelFormat::Bw1)
    resultFormat = PixelFormat::Rgb24;
  if (nw > ImageBuffer::MaxPixels || nh > ImageBuffer::MaxPixels ||
      !ImageBuffer::SizeAllowed(int(nw), int(nh), resultFormat)) {
    image.Clear();
    return;
  }
  const int w = int(nw), h = int(nh);

  try {
    ImageBuffer result;
    bool ok;
    const ImageBuffer* alpha = image.AlphaIfAny();
    if (alpha && alpha->IsEmpty()) alpha = nullptr;
    if (scheme == Scheme::Nearest) {
      ok = resample::Nearest(image, result, w, h);
    } else if (scheme == Scheme::Project) {
      if (image.Format() == PixelFormat::Gray8) {
        ImageBuffer rgb(image);
        rgb.ConvertToRgb24();
        ok = resample::Project(rgb, result, w, h, filter == ResampleFilter::rfProjectBW);
      } else {
        ok = resample::Project(image, result, w, h, filter == ResampleFilter::rfProjectBW);
      }
    } else if (image.Format() == PixelFormat::Bw1) {
      ok = ResampleBwToGrey(image, result, w, h, filter);
    } else {
      ok = ResampleChannels(image, result, w, h, filter, alpha);
    }
    if (ok && alpha) {
      ImageBuffer newAlpha;
      ok = ResampleChannels(*alpha, newAlpha, w, h, filter, nullptr);
      if (ok) {
        newAlpha.SetAlphaFull(alpha->AlphaFull());
        result.SetAlphaChannel(std::move(newAlpha));
      }
    }
    if (ok)
      image.Swap(result);
    else
      image.Clear();
  } catch (const std::bad_alloc&) {
    image.Clear();
  }
}

}  // namespace ImageOps
