#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * One column of a `TabularHashFeatures` block. A categorical column needs only its identifier
 * and kind; a numerical column must carry `range`, `num_bins` and `bin_size`
 * ((max − min) / `num_bins`). The salt is drawn by the block, never supplied.
 */
struct HashedColumnSpec {
  enum Kind : uint32_t { Numerical = 0, Categorical = 1 };

  ColumnIdentifier column;                         ///< the cell to read
  uint32_t kind = Categorical;                     ///< a `Kind`; other values fail on use
  std::optional<std::pair<double, double>> range;  ///< (min, max), numerical only
  std::optional<uint32_t> num_bins;                ///< numerical only
  std::optional<double> bin_size;                  ///< numerical only
  uint32_t salt = 0;                               ///< set by the block's constructor

  static HashedColumnSpec categorical(ColumnIdentifier column);
  /// @throws std::invalid_argument for no bins, or a range that is not finite with min <= max
  ///         and a finite width max − min
  static HashedColumnSpec numerical(ColumnIdentifier column, double min, double max,
                                    uint32_t num_bins);
};

/**
 * Hashes the categorical and numerical cells of a row into one sparse segment of
 * `output_range` features: every non-empty cell gives a salted 32-bit column hash (a string hash
 * of a category, a bin number of a value), and the block emits either one index per column or,
 * with pairs, one index per unordered pair of columns (self-pairs included). Repeated indices
 * are added once with their count.
 *
 * Salts come from a fresh mt19937 seeded with 2948, one draw per column in order, so a column's
 * salt depends only on its position. Immutable after construction: any number of threads may
 * featurize and explain at once.
 *
 * Saved (registered as "lumora::dataset::TabularHashFeatures"): u64 column count; per column
 * the identifier, u32 kind, optional (f64 min, f64 max), optional u32 num_bins, optional f64
 * bin_size (optionals: byte 1 absent, byte 0 then the value), u32 salt; then u32 output_range
 * and one byte with_pairs. Loading keeps the saved salts.
 */
class TabularHashFeatures final : public Block {
 public:
  /// @throws std::invalid_argument when `output_range` is 0.
  TabularHashFeatures(std::vector<HashedColumnSpec> columns, uint32_t output_range,
                      bool with_pairs);

  static std::shared_ptr<TabularHashFeatures> make(std::vector<HashedColumnSpec> columns,
                                                   uint32_t output_range, bool with_pairs);

  uint32_t featureDim() const final { return output_range_; }
  bool isDense() const final { return false; }

  /**
   * The column (or pair of columns, names and cells joined by ",") whose hash gave
   * `index_within_block` for `input`; column_number is always 0.
   */
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final;

  const std::vector<HashedColumnSpec>& columns() const { return columns_; }
  bool withPairs() const { return with_pairs_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * @throws std::runtime_error for a truncated archive and for a numerical column that `numerical`
   *         would not make (its range, num_bins or bin_size missing, a range that is not finite
   *         with min <= max, no bins, or a bin_size other than (max − min) / num_bins);
   *         std::invalid_argument for range 0.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TabularHashFeatures() = default;  // for loading

  /// Hashes of the non-empty columns of `input` and, in `sources`, the column each came from.
  void columnHashes(const ColumnarInputSample& input, std::vector<uint32_t>& hashes,
                    std::vector<uint32_t>* sources) const;

  /// The emitted indices of `hashes`, reduced mod `output_range`.
  void indices(const std::vector<uint32_t>& hashes, std::vector<uint32_t>& out) const;

  std::vector<HashedColumnSpec> columns_;
  uint32_t output_range_ = 1;
  bool with_pairs_ = false;
};

}  // namespace lumora::dataset
