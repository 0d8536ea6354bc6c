#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/hashing/HashFunction.h"

namespace lumora::hashing {

/**
 * One-permutation minhash with densification, a hash whose collisions estimate the Jaccard
 * similarity of index sets (Python `hashing.MinHash`).
 *
 * Every index is hashed once with MurmurHash3 under `seed`; the 32-bit hash space is cut into
 * num_hashes equal bins (the last absorbs the remainder), each bin keeps the smallest hash that
 * falls into it, empty bins are densified, and each table mixes its bins into one value modulo
 * `range`. Values are ignored and dense input is refused.
 *
 * Immutable and thread-safe after construction. Has no saved form: saving it through a
 * `HashFunction` pointer fails as an unregistered polymorphic type.
 */
class DensifiedMinHash : public HashFunction {
 public:
  /**
   * Nothing is drawn: `seed` is the MurmurHash3 seed. Throws std::invalid_argument for zero
   * sizes and when hashes_per_table × num_tables does not fit 32 bits.
   */
  DensifiedMinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range, uint32_t seed);

  /// Only `indices` is read; `values` may be null.
  void hashSingleSparse(const uint32_t* indices, const float* values, uint32_t length,
                        uint32_t* output) const override;

  /// Always throws NotImplemented: only sets of indices can be hashed.
  void hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const override;

  std::unique_ptr<HashFunction> copyWithNewSeeds() const override;

  std::string getName() const override { return "DensifiedMinhash"; }

  uint32_t hashesPerTable() const { return hashes_per_table_; }
  uint32_t numHashes() const { return num_hashes_; }
  uint32_t binWidth() const { return bin_width_; }
  uint32_t seed() const { return seed_; }

  /// The bin a 32-bit element hash falls into.
  uint32_t binOf(uint32_t hash) const;

 private:
  uint32_t hashes_per_table_ = 0;  ///< bins per table
  uint32_t num_hashes_ = 0;        ///< hashes_per_table × num_tables
  uint32_t bin_width_ = 0;         ///< 4294967295 / num_hashes: width of one bin in hash space
  uint32_t seed_ = 0;              ///< MurmurHash3 seed
};

}  // namespace lumora::hashing
