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
 * Reserves a named segment of a group and adds nothing to it; something else fills the segment
 * later, row by row (the recurrence augmentation owns its "RecurrenceInput" and
 * "RecurrenceLabel" segments this way). A dense placeholder thus leaves its segment unfilled
 * in the group's vector. Immutable: any number of threads may use it.
 *
 * Saved (registered as "lumora::dataset::PlaceholderBlock"): name (u64 length, bytes), dim
 * (u32), dense (1 byte), column (`ColumnIdentifier`).
 */
class PlaceholderBlock final : public Block {
 public:
  PlaceholderBlock(std::string name, uint32_t dim, bool dense, ColumnIdentifier column);

  static std::shared_ptr<PlaceholderBlock> make(std::string name, uint32_t dim, bool dense,
                                                ColumnIdentifier column);

  uint32_t featureDim() const final { return dim_; }
  bool isDense() const final { return dense_; }

  /// @throws std::runtime_error "<name> currently does not support RCA."
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  /// Adds nothing.
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }

  const std::string& name() const { return name_; }
  const ColumnIdentifier& column() const { return column_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// Checks the name's length against the bytes left before allocating.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  PlaceholderBlock() = default;  // for loading

  std::string name_;
  uint32_t dim_ = 0;
  bool dense_ = false;
  ColumnIdentifier column_;
};

}  // namespace lumora::dataset
