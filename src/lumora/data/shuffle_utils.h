#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace lumora::data {

/**
 * A uniform index below `bound` (1 <= bound <= 2^32) from 32-bit draws of `generator`: draws r
 * until r / bound < M / bound or M mod bound = bound - 1 (M = 2^32 - 1), then returns r mod bound.
 * The rejection keeps the draw unbiased; the exact rule fixes the order a seed gives.
 */
uint64_t uniformIndexBelow(std::mt19937& generator, uint64_t bound);

/**
 * Shuffles `values` in place, front to back: for each position i from 1 on, exchanges entries i
 * and `uniformIndexBelow(generator, i + 1)`. Every seeded shuffle of the column pipeline (column
 * maps, the loader, augmentations) goes through it, so equal seeds give equal orders; the order
 * differs from std::shuffle's.
 * @throws std::invalid_argument when `values` has more than 2^32 entries
 */
template <class T>
void seededShuffle(std::vector<T>& values, std::mt19937& generator);

/// `seededShuffle` with a generator seeded with `seed`.
template <class T>
void seededShuffle(std::vector<T>& values, uint32_t seed) {
  std::mt19937 generator(seed);
  seededShuffle(values, generator);
}

/// 0, 1, ..., num_rows - 1 shuffled by `seededShuffle` with `seed`.
std::vector<uint64_t> shuffledPermutation(uint64_t num_rows, uint32_t seed);

/// Throws unless `size` fits the 32-bit draws of the shuffle.
void checkShuffleSize(uint64_t size);

template <class T>
void seededShuffle(std::vector<T>& values, std::mt19937& generator) {
  checkShuffleSize(values.size());
  for (uint64_t i = 1; i < values.size(); i++) {
    uint64_t j = uniformIndexBelow(generator, i + 1);
    if (j != i) {
      using std::swap;
      swap(values[i], values[j]);
    }
  }
}

}  // namespace lumora::data
