/*
 * Checks TrainOptions defaults and its checked accessors for the batch counts. Each default object
 * draws a new shuffle seed from the global generator, so reseeding that generator repeats the
 * seed. The accessors accept values from 1 up to the 32-bit maximum and throw outside that range.
 */
#include "lumora/automl/model/TrainOptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "TestUtils.h"
#include "lumora/module/Random.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectThrowsMessage;

TEST(TrainOptions, DefaultsDrawAFreshShuffleSeedFromTheGlobalGenerator) {
  TrainOptions first;
  TrainOptions second;
  // Two objects made one after another get different seeds, because each draws the next value.
  EXPECT_NE(first.shuffle_config.seed, second.shuffle_config.seed);
  EXPECT_EQ(first.shuffle_config.min_vecs_in_buffer, 64000);
  // All four optional counts start unset.
  EXPECT_FALSE(first.batch_size || first.max_in_memory_batches || first.steps_per_validation ||
               first.logging_interval);
  EXPECT_FALSE(first.sparse_validation);
  EXPECT_TRUE(first.verbose);

  // Setting the same global seed before each construction makes both draws equal.
  setGlobalSeed(5);
  TrainOptions seeded;
  setGlobalSeed(5);
  TrainOptions reseeded;
  EXPECT_EQ(seeded.shuffle_config.seed, reseeded.shuffle_config.seed);
}

// Both counts are narrowed to 32 bits by the backends, and a zero batch or chunk divides by zero.
TEST(TrainOptions, BatchCountsAreCheckedWhenNarrowed) {
  TrainOptions options;
  // When batch_size is unset, batchSizeOr returns its argument, which defaults to 2048.
  EXPECT_EQ(options.batchSizeOr(), 2048);
  EXPECT_EQ(options.batchSizeOr(10000), 10000);
  EXPECT_EQ(options.maxInMemoryBatches(), std::nullopt);

  // The largest 32-bit value is still accepted by both accessors.
  options.batch_size = 4294967295ULL;
  options.max_in_memory_batches = 1;
  EXPECT_EQ(options.batchSizeOr(), 4294967295U);
  EXPECT_EQ(options.maxInMemoryBatches(), 1U);

  // Zero and 2^32 fall just outside the range, and each message quotes the value received.
  for (uint64_t bad : {uint64_t{0}, uint64_t{1} << 32}) {
    SCOPED_TRACE(bad);
    options.batch_size = bad;
    options.max_in_memory_batches = bad;
    expectThrowsMessage<std::invalid_argument>(
        [&] { options.batchSizeOr(); },
        "batch_size must be between 1 and 4294967295, but received " + std::to_string(bad) +
            ".");
    expectThrowsMessage<std::invalid_argument>(
        [&] { options.maxInMemoryBatches(); },
        "max_in_memory_batches must be between 1 and 4294967295, but received " +
            std::to_string(bad) + ".");
  }
}

}  // namespace
}  // namespace lumora::automl::axm
