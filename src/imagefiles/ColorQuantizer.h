#pragma once
// Builds a palette of at most N colours for an image and maps colours to palette indexes.
#include <cstdint>
#include <memory>

#include "imagefiles/ImageParams.h"
#include "imaging/ImageBuffer.h"

class ColorQuantizer {
 public:
  // `image` is Rgb24 (a Bw1 image is treated as black and white). `sourcePalette` is the
  // palette of an 8-bit paletted source (or null): its first N entries are reused.
  ColorQuantizer(const ImageBuffer& image, int n, const Palette* sourcePalette = nullptr);
  ~ColorQuantizer();
  ColorQuantizer(const ColorQuantizer&) = delete;
  ColorQuantizer& operator=(const ColorQuantizer&) = delete;

  const Palette& palette() const;
  // True when the image was grey (R = G = B everywhere) and the palette is the grey ramp.
  bool isGray() const;
  // Palette index for a colour.
  int index(uint8_t r, uint8_t g, uint8_t b) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
