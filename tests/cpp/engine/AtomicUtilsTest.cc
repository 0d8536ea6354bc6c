/*
 * Tests the engine's thread-safe primitives under real OpenMP threads: atomicAdd on floats, the
 * MarkBitArray bitset that marks indices and compacts them into a sorted list, and the error
 * handling of the shared parallelFor helper. Each test checks a total that a lost update or a
 * dropped exception would change.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "lumora/engine/nn/atomic_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {
namespace {

TEST(AtomicAdd, SumsFromManyThreadsWithoutLoss) {
  std::vector<float> sums(4, 0.0F);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < 40000; i++) {
    // Every thread shares these four slots; 40000 unit adds give 10000 per slot, and whole numbers
    // this small are exact in float, so exact equality holds.
    atomicAdd(sums[i % 4], 1.0F);
  }
  EXPECT_EQ(sums, std::vector<float>(4, 10000.0F));
}

TEST(MarkBitArray, SetsClearsAndCompacts) {
  // Large enough for the parallel compaction, with marks in the first and last words.
  const uint64_t size = (uint64_t{1} << 22) + 3;
  MarkBitArray marks(size);
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i < size; i += 997) {
    expected.push_back(i);
  }
  // size - 1 is not a multiple of 997, so it is appended by hand to mark the very last bit.
  expected.push_back(size - 1);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < static_cast<int64_t>(expected.size()); i++) {
    // Every mark set twice, from different threads.
    marks.set(expected[i]);
    marks.set(expected[expected.size() - 1 - i]);
  }
  EXPECT_EQ(marks.count(), expected.size());
  // compact returns the marked indices in ascending order, which is the order expected was built
  // in.
  EXPECT_EQ(marks.compact(), expected);
  EXPECT_TRUE(marks.isSet(997));
  EXPECT_FALSE(marks.isSet(998));

  marks.clear(997);
  marks.clear(998);
  EXPECT_FALSE(marks.isSet(997));
  std::vector<uint64_t> indices;
  // This overload fills a caller-supplied vector instead of returning a new one.
  marks.compact(indices);
  EXPECT_EQ(indices.size(), expected.size() - 1);
  marks.clearAll();
  EXPECT_TRUE(marks.compact().empty());

  MarkBitArray small(70);
  small.set(69);
  small.set(0);
  small.set(64);
  EXPECT_EQ(small.compact(), std::vector<uint64_t>({0, 64, 69}));
  small.resize(10);
  // Resizing leaves no marks set, even bit 0, which lies inside the new size.
  EXPECT_EQ(small.count(), 0U);
}

// The engine's loops capture errors through the shared helper; this pins its contract with one
// and with all threads.
TEST(ParallelFor, RethrowsAnIterationErrorAfterTheLoop) {
  const int all_threads = omp_get_max_threads();
  for (int num_threads : {1, all_threads}) {
    omp_set_num_threads(num_threads);
    std::atomic<int> ran{0};
    EXPECT_THROW(parallelFor(0, 1000,
                             [&](int64_t i) {
                               if (i == 5) {
                                 throw std::invalid_argument("iteration 5");
                               }
                               ran++;
                             }),
                 std::invalid_argument);
    // Only iteration 5 throws and every other iteration still runs, so the count is 999 with one
    // thread or with many.
    EXPECT_EQ(ran.load(), 999);
  }
  // Restores the thread count so later tests run with the default.
  omp_set_num_threads(all_threads);
}

}  // namespace
}  // namespace lumora::tarn::nn
