#pragma once

#include <cstdint>

#include "lumora/module/Random.h"

namespace lumora::dataset {

/**
 * Shuffle settings of a `DatasetLoader` (Python `ShuffleConfig`): how many rows stay buffered
 * beyond what a load takes out, which bounds how far apart two consecutive output rows can be in
 * the source, and the seed of the shuffling generator.
 */
struct DatasetShuffleConfig {
  static constexpr uint64_t kDefaultMinVecsInBuffer = 64000;

  /// The default configuration: 64000 rows and a seed drawn now with `nextRandomSeed`.
  DatasetShuffleConfig() : DatasetShuffleConfig(kDefaultMinVecsInBuffer, nextRandomSeed()) {}

  DatasetShuffleConfig(uint64_t min_vecs_in_buffer, uint32_t seed)
      : min_vecs_in_buffer(min_vecs_in_buffer), seed(seed) {}

  uint64_t min_vecs_in_buffer;  ///< rows kept buffered beyond what a load takes out
  uint32_t seed;                ///< seed of the shuffling generator
};

}  // namespace lumora::dataset
