#pragma once
// Splits a row loop of a pixel operation over short-lived threads. Every chunk writes only
// its own output rows and reads nothing another chunk writes, so the result never depends
// on the number of threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "imaging/ImageOps.h"

// Marks a hot row loop to be compiled twice, for AVX2 and for the baseline, the right one
// being picked when the program loads. Integer code gives the same bytes either way.
// Not under ThreadSanitizer: its instrumented resolver would run before the runtime is up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define PIXMILL_ROW_KERNEL __attribute__((target_clones("avx2", "default"), noinline))
#else
#define PIXMILL_ROW_KERNEL
#endif

namespace imaging_detail {

// Below this much work (in bytes touched) per thread, starting a thread costs more than it
// saves.
inline constexpr int64_t MinWorkPerThread = int64_t(1) << 19;

inline int UsableThreads() { return std::max(1, ImageOps::ThreadBudget()); }

// Zeroes the bytes after the last pixel of every row, so that a freshly allocated result
// holds no leftover memory even where a writer copies whole rows.
inline void ZeroRowPadding(ImageBuffer& b) {
  if (b.IsEmpty()) return;
  const int64_t used = (int64_t(b.Width()) * ImageBuffer::BitsPerPixel(b.Format()) + 7) / 8;
  const size_t pad = size_t(b.RowBytes() - used);
  if (pad == 0) return;
  for (int y = 0; y < b.Height(); ++y) std::memset(b.Row(y) + used, 0, pad);
}

// Converts a non-Rgb24 picture for an operation that works on Rgb24 only. When memory for
// the conversion is lacking the picture is dropped (left empty) rather than passed on
// unprocessed, so the failure shows up when it is saved.
inline bool ToRgb24(ImageBuffer& image) {
  image.EnsureFormat({PixelFormat::Rgb24});
  if (image.Format() == PixelFormat::Rgb24) return true;
  image.Clear();
  return false;
}

// The one band splitter of the engine. Calls fn(begin, end) for `threads` contiguous,
// disjoint bands covering [0, count): all bands but the first on short-lived threads, the
// first on the calling thread. A band whose thread cannot be started runs on the calling
// thread instead. An exception thrown by any band (std::bad_alloc from a vector inside
// the band, say) is caught on its thread and, once every band has ended, the first one
// is rethrown to the caller: a failure inside an operation never ends the process.
template <class Fn>
void RunBands(int count, int threads, Fn&& fn) {
  if (count <= 0) return;
  threads = std::max(1, std::min(threads, count));
  if (threads == 1) {
    fn(0, count);
    return;
  }
  auto bounds = [&](int i) { return int(int64_t(count) * i / threads); };
  std::vector<std::exception_ptr> failures;
  std::vector<std::thread> pool;
  std::vector<int> inlineBands;
  try {
    failures.resize(size_t(threads));
    pool.reserve(size_t(threads - 1));
    inlineBands.reserve(size_t(threads - 1));
  } catch (...) {
    // No memory even for the bookkeeping: the whole range runs here.
    fn(0, count);
    return;
  }
  auto guarded = [&fn, &failures](int band, int b, int e) {
    try {
      fn(b, e);
    } catch (...) {
      failures[size_t(band)] = std::current_exception();
    }
  };
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(guarded, t, bounds(t), bounds(t + 1));
    } catch (...) {
      inlineBands.push_back(t);  // no thread available: the calling thread does it
    }
  }
  guarded(0, 0, bounds(1));
  for (int t : inlineBands) guarded(t, bounds(t), bounds(t + 1));
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

// Calls fn(begin, end) for contiguous, disjoint ranges covering [0, count), with as many
// threads as the work per row justifies within the calling thread's budget.
template <class Fn>
void ParallelRows(int count, int64_t workPerRow, Fn&& fn) {
  if (count <= 0) return;
  const int64_t byWork = std::max<int64_t>(1, int64_t(count) * std::max<int64_t>(workPerRow, 1) /
                                                  MinWorkPerThread);
  const int threads = int(std::min<int64_t>({int64_t(UsableThreads()), int64_t(count), byWork}));
  RunBands(count, threads, std::forward<Fn>(fn));
}

}  // namespace imaging_detail
