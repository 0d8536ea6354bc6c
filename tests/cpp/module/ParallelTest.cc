#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "lumora/module/parallel.h"

namespace lumora {

TEST(ParallelFor, RethrowsAfterEveryOtherIterationRan) {
  for (Schedule schedule : {Schedule::Static, Schedule::Dynamic}) {
    std::vector<std::atomic<int>> ran(1000);
    EXPECT_THROW(parallelFor(
                     0, 1000,
                     [&](int64_t i) {
                       if (i == 37 || i == 512) {
                         throw std::invalid_argument("bad row");
                       }
                       ran[i]++;
                     },
                     schedule),
                 std::invalid_argument);
    for (int64_t i = 0; i < 1000; i++) {
      EXPECT_EQ(ran[i].load(), (i == 37 || i == 512) ? 0 : 1) << i;
    }
  }
}

TEST(ParallelFor, NoExceptionRunsEverything) {
  std::atomic<int64_t> sum{0};
  parallelFor(0, 100, [&](int64_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950);
}

}  // namespace lumora
