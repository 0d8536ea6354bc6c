#pragma once

namespace cereal {
class access;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/hashing/HashFunction.h"

namespace lumora::hashing {

/**
 * Sparse signed random projection, a hash whose collisions estimate cosine similarity.
 *
 * Random permutations of the input, laid end to end, are cut into bins of eight elements; bin b
 * is one bit, set when the sum of its elements' values times the sign `signs[b]` is negative (or
 * NaN). A table's hash is its hashes_per_table bits side by side, the first bin highest, reduced
 * modulo `range` = min(2^hashes_per_table, requested range). Sparse inputs densify empty bits;
 * dense inputs do not (a dense input of input_dim values leaves none empty).
 *
 * Immutable and thread-safe after construction. Saved polymorphically as
 * "lumora::hashing::FastSRP" (binary and portable binary archives).
 */
class FastSRP : public HashFunction {
 public:
  /**
   * Draws the signs and permutations from an MT19937 seeded with `seed`.
   * Throws std::invalid_argument "For now, we require <31 SRP per hash" when hashes_per_table is
   * 32 or more, and for zero sizes or sizes whose products do not fit 32 bits.
   */
  FastSRP(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
          uint32_t seed);

  /// Throws std::invalid_argument for an index ≥ input_dim.
  void hashSingleSparse(const uint32_t* indices, const float* values, uint32_t length,
                        uint32_t* output) const override;

  /// Throws std::invalid_argument when dim > input_dim.
  void hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const override;

  /// Same input_dim, hashes_per_table, num_tables and (capped) range; a new seed.
  std::unique_ptr<HashFunction> copyWithNewSeeds() const override;

  std::string getName() const override { return "FastSRP"; }

  uint32_t inputDim() const { return input_dim_; }
  uint32_t hashesPerTable() const { return hashes_per_table_; }
  uint32_t numHashes() const { return num_hashes_; }
  uint32_t permutations() const { return permutations_; }
  uint32_t randValue() const { return rand_value_; }
  const std::vector<int32_t>& binMap() const { return bin_map_; }
  const std::vector<int32_t>& positions() const { return positions_; }
  const std::vector<int8_t>& signs() const { return signs_; }

 private:
  friend class cereal::access;

  FastSRP() = default;

  /// Writes each table's bits side by side, reduced modulo `range`.
  void combineBits(const int32_t* bits, uint32_t* output) const;

  /// Throws std::runtime_error unless the loaded scalar fields agree with each other.
  void validateLoadedHeader() const;
  /// Throws std::runtime_error unless a loaded array has permutations × input_dim entries.
  void checkLoadedSize(uint64_t size, uint64_t expected, const char* field) const;

  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

  static constexpr uint32_t kBinsize = 8;

  /// The permutations of the input dimensions that give `num_hashes` bins of `kBinsize` each.
  static uint64_t permutationsFor(uint64_t num_hashes, uint32_t input_dim);

  uint32_t hashes_per_table_ = 0;   ///< bits per table, at most 31
  uint32_t num_hashes_ = 0;         ///< hashes_per_table × num_tables, the number of bins
  uint32_t log_num_hashes_ = 0;     ///< ⌊log2 num_hashes⌋
  uint32_t input_dim_ = 0;          ///< dimension of the inputs
  uint32_t binsize_ = kBinsize;     ///< input elements per bin and permutation
  uint32_t permutations_ = 0;       ///< ⌈num_hashes × 8 / input_dim⌉
  uint32_t rand_value_ = 0;         ///< the generator's first draw; saved, not used in hashing
  std::vector<int32_t> bin_map_;    ///< [permutations × input_dim] bin of index i under perm. p
  std::vector<int32_t> positions_;  ///< [permutations × input_dim] slot inside the bin; saved only
  std::vector<int8_t> signs_;       ///< [permutations × input_dim] +1 or −1, read at the bin number
};

}  // namespace lumora::hashing
