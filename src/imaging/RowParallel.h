#pragma once
// Splits a row loop of a pixel operation over short-lived threads. Every chunk writes only
// its own output rows and reads nothing another chunk writes, so the result never depends
// on the number of threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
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

inline int UsableThreads() {
  int n = ImageOps::ThreadBudget();
  if (n <= 0) n = int(std::max(1u, std::thread::hardware_concurrency()));
  return n;
}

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

// Calls fn(begin, end) for contiguous, disjoint ranges covering [0, count).
template <class Fn>
void ParallelRows(int count, int64_t workPerRow, Fn&& fn) {
  if (count <= 0) return;
  const int64_t byWork = std::max<int64_t>(1, int64_t(count) * std::max<int64_t>(workPerRow, 1) /
                                                  MinWorkPerThread);
  const int threads = int(std::min<int64_t>({int64_t(UsableThreads()), int64_t(count), byWork}));
  if (threads <= 1) {
    fn(0, count);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(size_t(threads - 1));
  auto bounds = [&](int i) { return int(int64_t(count) * i / threads); };
  int started = 1;
  for (; started < threads; ++started) {
    try {
      pool.emplace_back([&fn, b = bounds(started), e = bounds(started + 1)] { fn(b, e); });
    } catch (const std::system_error&) {
      break;  // no more threads available: the calling thread does the rest
    }
  }
  fn(0, bounds(1));
  if (started < threads) fn(bounds(started), count);
  for (std::thread& t : pool) t.join();
}

}  // namespace imaging_detail
