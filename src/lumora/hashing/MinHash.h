#pragma once

namespace cereal {
class access;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/hashing/HashFunction.h"
#include "lumora/module/TabulationHash.h"

namespace lumora::hashing {

/**
 * Classic minhash with one tabulation hash per bin, a hash whose collisions estimate the Jaccard
 * similarity of index sets (the query-reformulation family of the LSH search index).
 *
 * Bin i is the smallest low 32 bits of `tabulation_hashes[i]` over the input's indices
 * (4294967295 for an empty input; no densification); each table mixes its bins into one value
 * modulo `range`. Values are ignored and dense input is refused. Costs num_hashes tabulation
 * hashes per index and 16 KiB of tables per bin.
 *
 * Immutable and thread-safe after construction. Saved polymorphically as
 * "lumora::hashing::MinHash" (binary archive only).
 */
class MinHash : public HashFunction {
 public:
  /**
   * Draws one tabulation-hash seed per bin from an MT19937 seeded with `seed`. Throws
   * std::invalid_argument for zero sizes and when hashes_per_table × num_tables does not fit
   * 32 bits.
   */
  MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range, uint32_t seed);

  /// Only `indices` is read; `values` may be null.
  void hashSingleSparse(const uint32_t* indices, const float* values, uint32_t length,
                        uint32_t* output) const override;

  /// Always throws NotImplemented: only sets of indices can be hashed.
  void hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const override;

  std::unique_ptr<HashFunction> copyWithNewSeeds() const override;

  std::string getName() const override { return "Minhash"; }

  uint32_t hashesPerTable() const { return hashes_per_table_; }
  uint32_t numHashes() const { return num_hashes_; }
  const std::vector<TabulationHash>& tabulationHashes() const { return tabulation_hashes_; }

 private:
  friend class cereal::access;

  MinHash() = default;

  /// Throws std::runtime_error unless the loaded scalar fields agree with each other.
  void validateLoadedHeader() const;

  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

  uint32_t hashes_per_table_ = 0;                  ///< bins per table
  uint32_t num_hashes_ = 0;                        ///< hashes_per_table × num_tables
  std::vector<TabulationHash> tabulation_hashes_;  ///< [num_hashes] the hash of each bin
};

}  // namespace lumora::hashing
