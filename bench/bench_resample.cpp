// Resample on a 24-megapixel Rgb24 photo-like image (6000 x 4000): down to 1280 wide and up
// by 2x, one benchmark per scheme. Arguments: direction (0 down, 1 up), thread budget.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageOps.h"

namespace {

const ImageBuffer& Source() {
  static const ImageBuffer image = [] {
    ImageBuffer b;
    b.Allocate(6000, 4000, PixelFormat::Rgb24);
    // A fixed seed gives the same picture in every run.
    std::mt19937 rng(7);
    for (int y = 0; y < b.Height(); ++y) {
      uint8_t* r = b.Row(y);
      for (int x = 0; x < b.Width(); ++x) {
        // Smooth gradients with some noise, closer to a photo than pure noise.
        const int n = int(rng() & 15);
        // The & 0xFF wraps instead of clamping: at x = 5999, 5999 / 24 = 249, plus noise 15 gives
        // 264, stored as 8.
        r[3 * x] = uint8_t((x / 24 + n) & 0xFF);
        r[3 * x + 1] = uint8_t((y / 16 + n) & 0xFF);
        r[3 * x + 2] = uint8_t(((x + y) / 40 + n) & 0xFF);
      }
    }
    return b;
  }();
  return image;
}

void BM_Resample(benchmark::State& state, ResampleFilter filter) {
  const ImageBuffer& src = Source();
  const bool up = state.range(0) != 0;
  ImageOps::SetThreadBudget(int(state.range(1)));
  // Down gives width 1280 with height -1; up doubles both sides, to 12000 x 8000.
  const int w = up ? src.Width() * 2 : 1280;
  const int h = up ? src.Height() * 2 : -1;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh copy is made outside the timed part, because Resample changes the copy it is given.
    ImageBuffer img = src;
    state.ResumeTiming();
    ImageOps::Resample(img, w, h, filter);
    benchmark::DoNotOptimize(img.Bits());
    state.PauseTiming();
    img.Clear();
    state.ResumeTiming();
  }
  ImageOps::SetThreadBudget(0);
  // The label tells the direction in the report next to each row.
  state.SetLabel(up ? "up 2x" : "down to 1280");
}

// Registers four argument pairs per scheme: (up 0, threads 1), (0, 2), (1, 1) and (1, 2), each run
// for exactly two iterations.
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"up", "threads"});
  for (int up : {0, 1})
    for (int threads : {1, 2}) b->Args({up, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
}

// Each capture passes one filter as the extra argument and adds its name to the benchmark's name.
BENCHMARK_CAPTURE(BM_Resample, None, ResampleFilter::rfNone)->Apply(Args);
BENCHMARK_CAPTURE(BM_Resample, Triangle, ResampleFilter::rfTriangle)->Apply(Args);
BENCHMARK_CAPTURE(BM_Resample, Lanczos3, ResampleFilter::rfLanczos3)->Apply(Args);
BENCHMARK_CAPTURE(BM_Resample, Mitchell, ResampleFilter::rfMitchell)->Apply(Args);
BENCHMARK_CAPTURE(BM_Resample, FastLinear, ResampleFilter::rfFastLinear)->Apply(Args);
BENCHMARK_CAPTURE(BM_Resample, Bilinear, ResampleFilter::rfBilinear)->Apply(Args);
BENCHMARK_CAPTURE(BM_Resample, Bicubic, ResampleFilter::rfBicubic)->Apply(Args);
BENCHMARK_CAPTURE(BM_Resample, ProjectBW, ResampleFilter::rfProjectBW)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
