#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "lumora/engine/nn/PartialSums.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {

// Threads of a loop (more than the shards, so that some share one) add into their shards; the
// drain adds every written shard into the target once and leaves the shards clear for the next
// batch.
TEST(PartialSums, DrainAddsEveryThreadsSumsOnce) {
  PartialSums sums;
  sums.resize(37);
  std::vector<float> ones(37, 1.0F);
  omp_set_num_threads(20);
  parallelFor(
      0, 1000, [&](int64_t) { sums.add(ones.data()); }, Schedule::Dynamic);
  omp_set_num_threads(omp_get_num_procs());
  std::vector<float> target(37, 5.0F);
  sums.drainInto(target.data());
  EXPECT_EQ(target, std::vector<float>(37, 1005.0F));
  sums.drainInto(target.data());
  EXPECT_EQ(target, std::vector<float>(37, 1005.0F));

  {
    PartialSums::Lease lease = sums.lease();
    lease.data()[3] = 2.0F;
  }
  sums.drainInto(target.data());
  EXPECT_EQ(target[3], 1007.0F);

  PartialSums empty;
  empty.drainInto(nullptr);
  EXPECT_EQ(empty.size(), 0U);
}

}  // namespace lumora::tarn::nn
