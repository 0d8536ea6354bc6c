/*
 * Hashes sparse inputs by densified MinHash, using only their indices and never reading their
 * values. Each index is hashed with MurmurHash3 under the seed. The 32-bit hash space is cut into
 * num_hashes equal bins, and each bin keeps the smallest hash that falls into it. Empty bins are
 * then filled by densifyAllBins. Each table's hashes_per_table consecutive bins are combined into
 * one hash and reduced modulo range. Dense input is rejected.
 */
#include "lumora/hashing/DensifiedMinHash.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/Random.h"
#include "lumora/module/murmur_hash.h"

namespace lumora::hashing {

namespace {

// Marks a bin no index reached, and is the top of the hash space divided among the bins.
constexpr uint32_t kEmptyHash = std::numeric_limits<uint32_t>::max();

}  // namespace

DensifiedMinHash::DensifiedMinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
                                   uint32_t seed)
    : HashFunction(num_tables, range), hashes_per_table_(hashes_per_table), seed_(seed) {
  LUMORA_CHECK_ARG(hashes_per_table > 0, "MinHash requires hashes_per_table of at least 1.");
  LUMORA_CHECK_ARG(num_tables > 0, "MinHash requires num_tables of at least 1.");
  LUMORA_CHECK_ARG(range > 0, "MinHash requires range of at least 1.");
  const uint64_t num_hashes = uint64_t{hashes_per_table} * num_tables;
  LUMORA_CHECK_ARG(num_hashes <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("MinHash with {} hashes per table and {} tables needs {} bins, "
                               "more than fit in 32 bits.",
                               hashes_per_table, num_tables, num_hashes));
  num_hashes_ = static_cast<uint32_t>(num_hashes);
  // Rounds down, so the last bin can also receive hashes past num_hashes × bin_width_; binOf
  // clamps those.
  bin_width_ = kEmptyHash / num_hashes_;
}

uint32_t DensifiedMinHash::binOf(uint32_t hash) const {
  // With 3 bins, bin_width_ is 1431655765, and hash 4294967295 divides to 3, which is clamped to
  // bin 2.
  return std::min(num_hashes_ - 1, hash / bin_width_);
}

void DensifiedMinHash::hashSingleSparse(const uint32_t* indices, const float* values,
                                        uint32_t length, uint32_t* output) const {
  // The bins are unsigned minima, but the all-ones empty marker is the same word densification
  // looks for, so the one i32 scratch serves both views.
  int32_t* scratch = threadLocalBins(num_hashes_);
  uint32_t* bins = reinterpret_cast<uint32_t*>(scratch);
  std::fill_n(bins, num_hashes_, kEmptyHash);

  for (uint32_t j = 0; j < length; j++) {
    const uint32_t index = indices[j];
    // Little-endian bytes whatever the host order, as the saved ids were computed.
    const uint8_t bytes[4] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
    const uint32_t hash = murmurHash3(bytes, 4, seed_);
    uint32_t& bin = bins[binOf(hash)];
    // Since an empty bin starts at the all-ones marker, the first hash landing there replaces it.
    bin = std::min(bin, hash);
  }

  densifyAllBins(scratch, num_hashes_);
  for (uint32_t t = 0; t < num_tables_; t++) {
    // The table's bins start at t × hashes_per_table_.
    output[t] =
        combineMinHashBins(bins + uint64_t{t} * hashes_per_table_, hashes_per_table_) % range_;
  }
}

void DensifiedMinHash::hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const {
  throw NotImplemented("DensifiedMinHash cannot hash dense arrays.");
}

std::unique_ptr<HashFunction> DensifiedMinHash::copyWithNewSeeds() const {
  return std::make_unique<DensifiedMinHash>(hashes_per_table_, num_tables_, range_,
                                            nextRandomSeed());
}

}  // namespace lumora::hashing
