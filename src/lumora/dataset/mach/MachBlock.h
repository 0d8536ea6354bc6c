#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset::mach {

/**
 * The label block of extreme classification: each entity id of the cell (a whole decimal
 * integer from 0 to 4294967295; other text is refused with MalformedLine) becomes one sparse
 * feature of value 1.0 per hash of the entity in a shared `MachIndex`. The dimension is the
 * index's output range.
 *
 * The index is shared, not copied: inserts and erases made through it are seen at once.
 * `buildSegment` only reads the index and may run for many rows at once; `setIndex` runs with no
 * featurization under way.
 *
 * Saved (registered as "lumora::dataset::mach::MachBlock", base `CategoricalBlock`): the common
 * categorical fields, then the index as a shared pointer, so blocks sharing an index load back
 * sharing it. Loading requires the index's output range to equal the block's dimension.
 */
class MachBlock final : public CategoricalBlock {
 public:
  /// @throws std::invalid_argument for a null index.
  MachBlock(ColumnIdentifier column, std::shared_ptr<MachIndex> index,
            std::optional<char> delimiter = std::nullopt);

  static std::shared_ptr<MachBlock> make(ColumnIdentifier column, std::shared_ptr<MachIndex> index,
                                         std::optional<char> delimiter = std::nullopt);

  /**
   * Replaces the shared index; the dimension stays.
   * @throws std::invalid_argument "Output range mismatch in new index. Index output range should
   *         be <dim> but provided an index with range = <range>." and keeps the current index.
   */
  void setIndex(std::shared_ptr<MachIndex> index);

  const std::shared_ptr<MachIndex>& index() const { return index_; }

  /// @throws NotImplemented: buckets cannot be traced back to a keyword.
  std::string explainCategory(uint32_t index_within_block, std::string_view cell) final;

  /// @throws std::invalid_argument "Invalid entity in index: <id>." for an unknown entity.
  void encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                      SegmentedFeatureVector& vec) final;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  MachBlock() = default;  // for loading

  std::shared_ptr<MachIndex> index_;
};

}  // namespace lumora::dataset::mach
