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
 * A date column ("%Y-%m-%d", trailing text ignored) as four one-hot features out of 77:
 * weekday 0–6 (0 being Thursday), month 7–18, week of the month 19–23, week of the year 24–76.
 * Immutable: any number of threads may use it.
 *
 * Saved (registered as "lumora::dataset::DateBlock"): the column only.
 */
class DateBlock final : public Block {
 public:
  static constexpr uint32_t kDim = 77;

  explicit DateBlock(ColumnIdentifier column);

  static std::shared_ptr<DateBlock> make(ColumnIdentifier column);

  uint32_t featureDim() const final { return kDim; }
  bool isDense() const final { return false; }

  /**
   * The day name, month name, "week_of_month" or "week_of_year" of the index; the row is not
   * read.
   * @throws std::invalid_argument "index is out of bounds for date block." above 76.
   */
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  /// @throws std::invalid_argument with the `Time` message for a bad date.
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }

  const ColumnIdentifier& column() const { return column_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  DateBlock() = default;  // for loading

  ColumnIdentifier column_;
};

}  // namespace lumora::dataset
