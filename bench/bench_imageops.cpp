// Pixel operations of the pipeline on a 24-megapixel Rgb24 picture (6000 x 4000).
// The argument is the thread budget (1 = single thread, 0 = one per core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "imaging/ImageOps.h"

namespace {

// 24,000,000 pixels, used both to allocate the picture and to count the pixels processed.
constexpr int kWidth = 6000, kHeight = 4000;

const ImageBuffer& Photo() {
  // The lambda runs once, on the first call; every benchmark then copies this picture.
  static const ImageBuffer photo = [] {
    ImageBuffer b;
    b.Allocate(kWidth, kHeight, PixelFormat::Rgb24);
    uint32_t seed = 1;
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* p = b.Row(y);
      for (int x = 0; x < kWidth; ++x, p += 3) {
        // Smooth gradients with some noise, like a photograph.
        seed = seed * 1664525u + 1013904223u;
        // The top four bits of the seed give 0..15, so the noise lies in -8..7.
        const int n = int(seed >> 28) - 8;
        // For example, x = 3000 gives 3000 * 255 / 6000 = 127, plus noise, clamped to 0..255.
        p[0] = uint8_t(std::clamp((x * 255) / kWidth + n, 0, 255));
        p[1] = uint8_t(std::clamp((y * 255) / kHeight + n, 0, 255));
        p[2] = uint8_t(std::clamp(((x + y) * 255) / (kWidth + kHeight) + n, 0, 255));
      }
    }
    return b;
  }();
  return photo;
}

void SetPixels(benchmark::State& state) {
  // Items are iterations times 24,000,000 pixels, so the report gives a pixel rate; 10 iterations
  // count as 240,000,000 items.
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

// Operations that keep the size run repeatedly on one copy.
template <class Op>
void InPlace(benchmark::State& state, Op op) {
  // The budget from the argument holds for the whole loop and is put back to 0 at the end, so the
  // next benchmark does not inherit it.
  ImageOps::SetThreadBudget(int(state.range(0)));
  // Each iteration works on what the previous one left, so the operation is timed on already
  // processed pixels after the first pass.
  ImageBuffer img = Photo();
  for (auto _ : state) {
    op(img);
    // Keeps the result observable so the work cannot be dropped as unused.
    benchmark::DoNotOptimize(img.Row(0));
  }
  SetPixels(state);
  ImageOps::SetThreadBudget(0);
}

// Operations that change the size start from a fresh copy each time (copy not timed).
template <class Op>
void FromCopy(benchmark::State& state, Op op) {
  ImageOps::SetThreadBudget(int(state.range(0)));
  for (auto _ : state) {
    // The copy and the Clear below happen with the timer paused, so only the operation itself is
    // measured.
    state.PauseTiming();
    ImageBuffer img = Photo();
    state.ResumeTiming();
    op(img);
    benchmark::DoNotOptimize(img.Row(0));
    state.PauseTiming();
    // Frees the result before the next copy is made, outside the timed part.
    img.Clear();
    state.ResumeTiming();
  }
  SetPixels(state);
  ImageOps::SetThreadBudget(0);
}

void BM_Colorize(benchmark::State& s) {
  InPlace(s, [](ImageBuffer& b) { ImageOps::Colorize(b, 30, 50, 1.0); });
}
void BM_Adjust(benchmark::State& s) {
  InPlace(s, [](ImageBuffer& b) { ImageOps::AdjustBrightnessContrastSaturation(b, 10, 20, 30); });
}
void BM_FilterBlur(benchmark::State& s) {
  InPlace(s, [](ImageBuffer& b) { ImageOps::ApplyFilterPreset(b, 1); });
}
void BM_FilterHighPass3(benchmark::State& s) {
  InPlace(s, [](ImageBuffer& b) { ImageOps::ApplyFilterPreset(b, 6); });
}
void BM_SoftShadow(benchmark::State& s) {
  FromCopy(s, [](ImageBuffer& b) { ImageOps::AddSoftShadow(b, 4.0, 4, 4, true, 0, 100); });
}
void BM_RoundImage(benchmark::State& s) {
  FromCopy(s, [](ImageBuffer& b) { ImageOps::RoundImage(b, 300, 200); });
}
void BM_FlipHorizontal(benchmark::State& s) {
  InPlace(s, [](ImageBuffer& b) { ImageOps::Flip(b, FlipDirection::Horizontal); });
}
void BM_Rotate90(benchmark::State& s) {
  InPlace(s, [](ImageBuffer& b) { ImageOps::Rotate(b, 90, false, 0xF0F0F0); });
}
void BM_Crop(benchmark::State& s) {
  FromCopy(s, [](ImageBuffer& b) { ImageOps::Crop(b, 100, 100, 5899, 3899); });
}

}  // namespace

// Operations with both 1 and 0 compare one thread against one per core; those registered with
// Arg(1) only run single-threaded.
BENCHMARK(BM_Colorize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Adjust)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilterBlur)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilterHighPass3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoftShadow)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundImage)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlipHorizontal)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rotate90)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crop)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
