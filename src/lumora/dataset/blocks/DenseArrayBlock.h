#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Columns start … start + dim − 1 as a dense segment of dim floats, each cell read as strtof
 * reads it (no leading number reads 0; infinities and NaN become 0). The start column may be
 * named if a header resolves it; the following columns are addressed by number relative to it.
 * Immutable: any number of threads may use it.
 *
 * Saved (registered as "lumora::dataset::DenseArrayBlock"): start column, then dim (u32).
 */
class DenseArrayBlock final : public Block {
 public:
  /// @throws std::invalid_argument when `dim` is 0 or the last column would pass 4294967295.
  DenseArrayBlock(uint32_t start_column, uint32_t dim);

  static std::shared_ptr<DenseArrayBlock> make(uint32_t start_column, uint32_t dim);

  uint32_t featureDim() const final { return dim_; }
  bool isDense() const final { return true; }

  /// Column start + index with the cell's value (not replaced) formatted with "%f".
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&start_column_}; }

  const ColumnIdentifier& startColumn() const { return start_column_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  DenseArrayBlock() = default;  // for loading

  ColumnIdentifier start_column_;
  uint32_t dim_ = 0;
};

}  // namespace lumora::dataset
