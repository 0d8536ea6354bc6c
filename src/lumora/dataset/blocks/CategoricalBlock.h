#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Abstract block for a column that names one or more categories. The segment has one feature
 * slot per category (`dim`). With a delimiter, a cell holds several categories, split with
 * `parseCsvLine` (quotes honoured; an empty cell is one empty category). Each subclass decides
 * how one category becomes features (`encodeCategory`) and how a feature index is explained
 * (`explainCategory`).
 *
 * Always sparse. `buildSegment` and `explainIndex` may run concurrently for different rows.
 *
 * Saving: subclasses are registered with `CategoricalBlock` as their base (and this class with
 * `Block`). Every subclass writes the common part first through `saveCommon` / `loadCommon`:
 * dim (u32), column (`ColumnIdentifier`), delimiter (byte 1 when absent; byte 0 then the
 * delimiter byte).
 */
class CategoricalBlock : public Block {
 public:
  /// @throws std::invalid_argument when `dim` is 0.
  CategoricalBlock(ColumnIdentifier column, uint32_t dim, std::optional<char> delimiter);

  uint32_t featureDim() const final { return dim_; }
  bool isDense() const final { return false; }

  /// The column and `explainCategory` (index, whole cell) of the row.
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  /// Splits the cell by the delimiter (if any) and encodes every category in order.
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }

  const ColumnIdentifier& column() const { return column_; }
  std::optional<char> delimiter() const { return delimiter_; }

  /// The keyword of feature `index_within_block` for a row whose cell is `cell` (whole cell).
  virtual std::string explainCategory(uint32_t index_within_block, std::string_view cell) = 0;

  /**
   * Adds the features of one category of the cell to the current segment of `vec`.
   * `num_categories_in_cell` is the number of categories the cell was split into (1 without a
   * delimiter), for weight normalisation.
   */
  virtual void encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                              SegmentedFeatureVector& vec) = 0;

 protected:
  CategoricalBlock() = default;  // for loading

  /// Writes the common part of the saved form.
  void saveCommon(cereal::BinaryOutputArchive& archive) const;

  /**
   * Reads the common part of the saved form.
   * @throws std::runtime_error for a truncated archive, a bad flag byte or dim 0.
   */
  void loadCommon(cereal::BinaryInputArchive& archive);

  uint32_t dim_ = 0;
  ColumnIdentifier column_;
  std::optional<char> delimiter_;
};

using CategoricalBlockPtr = std::shared_ptr<CategoricalBlock>;

/**
 * The per-category weight of the one-hot blocks: 1 / num_categories (computed in double, stored
 * as float) when normalising, else 1.
 */
float categoryWeight(bool normalize_weights, uint32_t num_categories_in_cell);

}  // namespace lumora::dataset
