// Load and save times of large images through the reader-writer: JPEG, PNG and TIFF.
#include <benchmark/benchmark.h>

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QTemporaryDir>

#include "bench_util.h"
#include "imagefiles/ImageFileIO.h"

namespace {

// The generated photo (bench_util.h), made once.
const ImageBuffer& Photo() {
  // Built on the first call and then shared, so the save and load benchmarks of every format work
  // on the same pixels.
  static const ImageBuffer img = BenchPhoto();
  return img;
}

// One temporary folder for the whole run: the file a save benchmark writes stays there for the
// load benchmark of the same extension.
QTemporaryDir& Dir() {
  static QTemporaryDir dir;
  return dir;
}

void SaveAs(benchmark::State& state, const char* ext, int tiffCompression) {
  const ImageBuffer& img = Photo();
  ImageParams params;
  params.TiffCompression = tiffCompression;
  const QString path = Dir().path() + "/photo." + ext;
  // Every iteration overwrites the same path, so the file measured after the loop is the last one
  // written.
  for (auto _ : state) {
    if (!SaveImage(path, img, params)) state.SkipWithError("save failed");
  }
  // Reported in units of 1e6 bytes, so a 3,000,000-byte file shows as 3.
  state.counters["MB"] = double(QFile(path).size()) / 1e6;
}

void LoadFrom(benchmark::State& state, const char* ext, int tiffCompression) {
  const QString path = Dir().path() + "/photo." + ext;
  // The load benchmarks are registered before their save benchmarks, so the file is usually
  // written here, before the timed loop starts.
  if (!QFile::exists(path)) {
    ImageParams params;
    params.TiffCompression = tiffCompression;
    if (!SaveImage(path, Photo(), params)) state.SkipWithError("save failed");
  }
  ImageBuffer img;
  ImageParams params;
  for (auto _ : state) {
    if (!LoadImage(path, img, params)) state.SkipWithError("load failed");
  }
}

void BM_SaveJpeg(benchmark::State& s) { SaveAs(s, "jpg", 0); }
void BM_LoadJpeg(benchmark::State& s) { LoadFrom(s, "jpg", 0); }
void BM_SavePng(benchmark::State& s) { SaveAs(s, "png", 0); }
void BM_LoadPng(benchmark::State& s) { LoadFrom(s, "png", 0); }
void BM_SaveTiffLzw(benchmark::State& s) { SaveAs(s, "tif", 5); }
void BM_LoadTiffLzw(benchmark::State& s) { LoadFrom(s, "tif", 5); }

BENCHMARK(BM_LoadJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadPng)->Unit(benchmark::kMillisecond)->UseRealTime();
// PNG saving runs exactly two timed iterations instead of the count the library would choose.
BENCHMARK(BM_SavePng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LoadTiffLzw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTiffLzw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
