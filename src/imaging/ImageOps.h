#pragma once
// The image operations of the pipeline. Each acts in place on one ImageBuffer (the current
// layer's), converts the format first where it only processes Rgb24, and applies every
// change of size or geometry to the alpha channel as well.
#include <cstdint>

#include "imaging/ImageBuffer.h"

enum class ResampleFilter : int {
  rfNone = 0,
  rfLinear,
  rfFastLinear,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfBilinear,
  rfBicubic,
  rfProjectBW,
  rfProjectWB,
};

enum class FlipDirection : int { Horizontal = 0, Vertical = 1 };

// The nine 3 x 3 convolution presets, by index (0 None .. 8 LowPass2).
struct FilterPreset {
  int k[9];
  int divisor;
};

namespace ImageOps {

// Number of threads an operation called on this thread may use for its own parallel
// passes. The budget belongs to the calling thread, so a batch worker and a preview thread
// each keep their own and never share one by accident. 0 (the default) means one per core.
// Results never depend on it.
void SetThreadBudget(int threads);
int ThreadBudget();

// Sets the calling thread's budget for a scope and restores the previous one afterwards.
class ScopedThreadBudget {
 public:
  explicit ScopedThreadBudget(int threads);
  ~ScopedThreadBudget();
  ScopedThreadBudget(const ScopedThreadBudget&) = delete;
  ScopedThreadBudget& operator=(const ScopedThreadBudget&) = delete;

 private:
  int previous_;
};

// Resample to width x height (-1: follow the aspect ratio, 0: keep, other negatives:
// absolute value).
void Resample(ImageBuffer& image, int width, int height, ResampleFilter filter);
// The size Resample gives a W x H image for the requested width and height (the same
// rules). False when Resample leaves such an image as it is (the same size, or both sides
// negative); a size no image may have is returned as it is, for the caller to refuse.
bool ResampleTargetSize(int W, int H, int width, int height, int64_t& w, int64_t& h);

void Flip(ImageBuffer& image, FlipDirection direction);
// Angle in degrees, positive = counter-clockwise; the system uses 90, 180 and 270 only.
// `background` is the colour for uncovered areas of a free rotation.
void Rotate(ImageBuffer& image, double angle, bool antialias, Color background);
// Keeps the rectangle (x1, y1)-(x2, y2), both corners included.
void Crop(ImageBuffer& image, int x1, int y1, int x2, int y2);

void Colorize(ImageBuffer& image, int hue, int saturation, double luminosity);
void AdjustBrightnessContrastSaturation(ImageBuffer& image, int brightness, int contrast,
                                        int saturation);

const FilterPreset& FilterPresetAt(int index);
void ApplyFilterPreset(ImageBuffer& image, int index);
void ApplyFilter(ImageBuffer& image, const FilterPreset& preset);

void RoundImage(ImageBuffer& image, int roundWidth, int roundHeight);
void AddSoftShadow(ImageBuffer& image, double radius, int offsetX, int offsetY, bool growCanvas,
                   Color color, int intensity);

}  // namespace ImageOps
