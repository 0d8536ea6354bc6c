#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "lumora/engine/nn/StripeLocks.h"

namespace lumora::tarn::nn {

// More threads than cores, on few stripes and pairs of stripes that overlap: waiters spin, then
// sleep and are woken; every plain add under the locks must count, and nothing may deadlock.
TEST(StripeLocks, GuardsPlainAddsWhenWaitersSleep) {
  StripeLocks locks;
  constexpr int kThreads = 32;
  constexpr int kRounds = 20000;
  constexpr uint64_t kStripes = 3;
  std::vector<uint64_t> counters(kStripes, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        const uint64_t first = static_cast<uint64_t>(t + r) % kStripes;
        // A pair given in either order, and a stripe equal to another modulo the lock count.
        const uint64_t second =
            (r % 2 == 0) ? (first + 1) % kStripes : first + StripeLocks::kNumLocks;
        locks.lock(second, first);
        counters[first]++;
        if (second % StripeLocks::kNumLocks != first) {
          counters[second % kStripes]++;
        }
        locks.unlock(second, first);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  uint64_t total = 0;
  for (uint64_t counter : counters) {
    total += counter;
  }
  // Even rounds add twice, odd rounds once.
  EXPECT_EQ(total, uint64_t{kThreads} * (kRounds / 2) * 3);
}

}  // namespace lumora::tarn::nn
