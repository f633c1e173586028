// The band splitter: full coverage of the range, failures of a band handed back to the
// caller instead of ending the process, and a thread budget that belongs to one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "imaging/ImageOps.h"
#include "imaging/RowParallel.h"

using imaging_detail::RunBands;

TEST(RowParallel, BandsCoverTheRangeOnceForEveryThreadCount) {
  for (int count : {1, 2, 7, 100, 1001}) {
    for (int threads : {1, 2, 3, 8, 2000}) {
      std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
      RunBands(count, threads, [&](int b, int e) {
        for (int i = b; i < e; ++i) seen[size_t(i)]++;
      });
      for (int i = 0; i < count; ++i)
        ASSERT_EQ(seen[size_t(i)].load(), 1) << count << " rows, " << threads << " threads";
    }
  }
}

TEST(RowParallel, FailureOfAnyBandReachesTheCallerAfterAllBandsEnded) {
  // The failing band is the first (calling thread) or one on a worker thread.
  for (int failing : {0, 1, 3}) {
    std::atomic<int> finished{0};
    bool caught = false;
    try {
      RunBands(400, 4, [&](int b, int e) {
        if (b / 100 == failing) throw std::bad_alloc();
        for (int i = b; i < e; ++i) finished++;
      });
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    EXPECT_TRUE(caught) << "band " << failing;
    EXPECT_EQ(finished.load(), 300) << "the other bands ran to their end";
  }
  EXPECT_THROW(imaging_detail::ParallelRows(1000, int64_t(1) << 30,
                                            [](int, int) { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(RowParallel, ThreadBudgetBelongsToTheCallingThread) {
  ImageOps::SetThreadBudget(0);
  const int whole = ImageOps::ThreadBudget();
  EXPECT_GE(whole, 1);
  {
    const ImageOps::ScopedThreadBudget scope(3);
    EXPECT_EQ(ImageOps::ThreadBudget(), 3);
    int other = -1;
    std::thread([&] { other = ImageOps::ThreadBudget(); }).join();
    EXPECT_EQ(other, whole) << "another thread keeps its own budget";
  }
  EXPECT_EQ(ImageOps::ThreadBudget(), whole);
}
