#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Featurizes a column whose cell is a delimited sequence of elements (split by `parseCsvLine`,
 * so quotes are honoured and an empty cell is one empty element). Every element is hashed
 * together with its position into [0, dim), so the same element at another position gives
 * another feature; each index is added once with the number of elements that landed on it.
 * Sparse. Immutable: any number of threads may use it.
 *
 * Saved (registered as "lumora::dataset::SequenceBlock"): column (`ColumnIdentifier`),
 * delimiter (1 byte), dim (u32).
 */
class SequenceBlock final : public Block {
 public:
  /// @throws std::invalid_argument when `dim` is 0.
  SequenceBlock(ColumnIdentifier column, char delimiter, uint32_t dim);

  static std::shared_ptr<SequenceBlock> make(ColumnIdentifier column, char delimiter, uint32_t dim);

  uint32_t featureDim() const final { return dim_; }
  bool isDense() const final { return false; }

  /**
   * The last element, in sequence order, whose index is `index_within_block`; an empty keyword
   * when none is (not an error).
   */
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  /// Fails with `parseCsvLine`'s error for a newline, carriage return, quote or backslash
  /// delimiter.
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }

  const ColumnIdentifier& column() const { return column_; }
  char delimiter() const { return delimiter_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error (or cereal's) for a truncated archive or a dim of 0.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  SequenceBlock() = default;  // for loading

  /// The index of every element of the cell, in sequence order, into `indices`.
  void elementIndices(ColumnarInputSample& input, std::vector<std::string>& elements,
                      std::vector<uint32_t>& indices) const;

  ColumnIdentifier column_;
  char delimiter_ = ' ';
  uint32_t dim_ = 0;
};

}  // namespace lumora::dataset
