#pragma once

namespace cereal {
class access;
}  // namespace cereal

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumora/hashing/HashFunction.h"

namespace lumora::hashing {

/**
 * Densified winner-take-all hashing, the hash of the engine's LSH neuron index.
 *
 * `permutations` random permutations of the input deal the input elements into
 * num_hashes = hashes_per_table × num_tables bins, `binsize` candidates per bin and permutation.
 * A bin's value is the position (0 … binsize − 1) at which the largest input value landed in it
 * (on ties the element met first, earlier permutation then earlier element, keeps the bin); a
 * table's hash is its bins' positions written side by side, log_binsize bits each, the first bin
 * highest. Sparse inputs densify empty bins; dense inputs do not (an empty bin contributes all
 * ones). Every hash is below `range` = 2^range_pow: the constructor refuses settings whose largest
 * hash would not be.
 *
 * Immutable and thread-safe after construction. Saved with `saveToStream`/`saveToFile`, or
 * polymorphically as "lumora::hashing::DWTAHashFunction" (binary and portable binary archives).
 */
class DWTAHashFunction : public HashFunction {
 public:
  /**
   * Draws the permutations from an MT19937 seeded with `seed`.
   * @param range_pow     log2 of `range`, below 32
   * @param permutations  number of permutations; by default the least count that gives every
   *                      bin `binsize` candidates from a dense input
   * Throws std::invalid_argument for zero sizes, range_pow ≥ 32, sizes whose products do not fit
   * 32 bits, and settings whose largest hash is not below 2^range_pow.
   */
  DWTAHashFunction(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
                   uint32_t range_pow, uint32_t binsize, std::optional<uint32_t> permutations,
                   uint32_t seed);

  /// Throws std::invalid_argument for an index ≥ input_dim.
  void hashSingleSparse(const uint32_t* indices, const float* values, uint32_t length,
                        uint32_t* output) const override;

  /// Throws std::invalid_argument when dim > input_dim.
  void hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const override;

  /**
   * The hashes of `hashSingleDense` for many rows, computed for tiles of rows at once (the rows'
   * values transposed so that one vector instruction serves every row of the tile).
   * Throws std::invalid_argument when dim > input_dim.
   */
  void hashDenseRows(const float* values, uint64_t num_rows, uint32_t dim,
                     uint32_t* output) const override;
  void hashDenseRowsByTable(const float* values, uint64_t num_rows, uint32_t dim, uint32_t* output,
                            uint64_t table_stride) const override;

  /**
   * Same input_dim, hashes_per_table, num_tables, binsize and permutations, a new seed, and
   * range_pow = log_binsize × hashes_per_table (whatever range_pow this object was given).
   */
  std::unique_ptr<HashFunction> copyWithNewSeeds() const override;

  std::string getName() const override { return "DWTA"; }

  /// Writes the saved form as one binary archive.
  void saveToStream(std::ostream& out) const;

  /**
   * Reads a binary archive written by `saveToStream`. Counts are checked against the bytes left
   * and the fields against each other; a bad stream raises std::runtime_error.
   */
  static std::shared_ptr<DWTAHashFunction> loadFromStream(std::istream& in);

  /// `saveToStream` into `path`, replacing the file only once it is fully written.
  void saveToFile(const std::string& path) const;

  /// `loadFromStream` from `path` ("Unable to open input file '<path>'" when it cannot open).
  static std::shared_ptr<DWTAHashFunction> loadFromFile(const std::string& path);

  uint32_t inputDim() const { return input_dim_; }
  uint32_t hashesPerTable() const { return hashes_per_table_; }
  uint32_t numHashes() const { return num_hashes_; }
  uint32_t binsize() const { return binsize_; }
  uint32_t logBinsize() const { return log_binsize_; }
  uint32_t permutations() const { return permutations_; }
  uint32_t randValue() const { return rand_value_; }
  const std::vector<int32_t>& binMap() const { return bin_map_; }
  const std::vector<int32_t>& positions() const { return positions_; }

 private:
  friend class cereal::access;

  DWTAHashFunction() = default;

  /// Combines the winning positions, bin j at bins[j·stride], into one hash per table.
  void combineBins(const int32_t* bins, uint64_t stride, uint32_t* output) const;

  /**
   * Calls `visit(first, count, winners)` for every tile of up to 16 rows of values[num_rows × dim],
   * winners[b·16 + r] holding bin b's winning position for row first + r.
   */
  template <class Visit>
  void forEachTile(const float* values, uint64_t num_rows, uint32_t dim, Visit visit) const;

  /**
   * Lists the members of every bin, in the order the row-at-a-time rule meets them (earlier
   * permutation, then earlier input index), from bin_map_ and positions_.
   */
  void buildBinMembers();

  /// Throws std::runtime_error unless the loaded scalar fields agree with each other.
  void validateLoadedHeader() const;
  /// Throws std::runtime_error unless a loaded map has permutations × input_dim entries.
  void checkLoadedSize(uint64_t size, uint64_t expected, const char* field) const;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  uint32_t hashes_per_table_ = 0;   ///< bins per table
  uint32_t num_hashes_ = 0;         ///< hashes_per_table × num_tables
  uint32_t input_dim_ = 0;          ///< dimension of the inputs
  uint32_t binsize_ = 0;            ///< candidates per bin and permutation
  uint32_t log_binsize_ = 0;        ///< ⌊log2 binsize⌋, bits per bin in a table's hash
  uint32_t permutations_ = 0;       ///< random permutations of the input
  std::vector<int32_t> bin_map_;    ///< [permutations × input_dim] bin of index i under perm. p
  std::vector<int32_t> positions_;  ///< [permutations × input_dim] position inside that bin
  uint32_t rand_value_ = 0;         ///< drawn at construction; saved, not used in hashing

  // Derived from the maps, not saved: the members of bin b are entries
  // [member_starts_[b], member_starts_[b + 1]) of member_inputs_ and member_positions_.
  std::vector<uint64_t> member_starts_;    ///< [num_hashes + 1]
  std::vector<uint32_t> member_inputs_;    ///< input index of each member
  std::vector<int32_t> member_positions_;  ///< position inside its bin of each member
};

}  // namespace lumora::hashing
