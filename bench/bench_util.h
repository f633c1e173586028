#pragma once
// The generated picture the benchmarks work on: a 6000 x 4000 photo-like image (smooth
// gradients with fine texture), so that codecs and resamplers see realistic entropy
// without a large file in the repository. Each seed gives its own texture.
#include <algorithm>
#include <cstdint>

#include "imaging/ImageBuffer.h"

inline ImageBuffer BenchPhoto(uint32_t seed = 12345) {
  ImageBuffer b;
  b.Allocate(6000, 4000, PixelFormat::Rgb24);
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.Row(y);
    for (int x = 0; x < b.Width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 28) - 8;
      r[3 * x] = uint8_t(std::clamp(60 + x / 40 + noise, 0, 255));
      r[3 * x + 1] = uint8_t(std::clamp(90 + y / 25 + noise, 0, 255));
      r[3 * x + 2] = uint8_t(std::clamp(((x + y) / 50) % 256 + noise, 0, 255));
    }
  }
  return b;
}
