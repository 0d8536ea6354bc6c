/*
 * Builds reproducible shuffles. uniformIndexBelow turns 32-bit Mersenne Twister draws into
 * unbiased indices, and checkShuffleSize bounds the sizes they can reach. shuffledPermutation
 * fills 0..n-1 and hands it to seededShuffle.
 */
#include "lumora/data/shuffle_utils.h"

#include <numeric>

#include "lumora/module/Check.h"

namespace lumora::data {

uint64_t uniformIndexBelow(std::mt19937& generator, uint64_t bound) {
  constexpr uint64_t kMax = 0xFFFFFFFFull;
  uint64_t r;
  // Each draw is in [0, 2^32). A draw is kept when it falls below the largest multiple of bound
  // that fits, so every residue is equally likely. For bound 3, kMax % 3 is 0, so only r =
  // 4294967295 is rejected. For bound 2^32, kMax % bound equals bound - 1, so every draw is kept.
  do {
    r = generator();
  } while (!(r / bound < kMax / bound || kMax % bound == bound - 1));
  return r % bound;
}

void checkShuffleSize(uint64_t size) {
  // Beyond 2^32 entries the 32-bit draws could never reach the last positions.
  LUMORA_CHECK_ARG(size <= (uint64_t{1} << 32), "Cannot shuffle more than 2^32 rows.");
}

std::vector<uint64_t> shuffledPermutation(uint64_t num_rows, uint32_t seed) {
  checkShuffleSize(num_rows);
  std::vector<uint64_t> permutation(num_rows);
  std::iota(permutation.begin(), permutation.end(), uint64_t{0});
  seededShuffle(permutation, seed);
  return permutation;
}

}  // namespace lumora::data
