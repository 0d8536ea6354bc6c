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
#include "lumora/dataset/temporal/QuantityHistoryTracker.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Dense temporal features of a numerical column: for the row's user, the per-period sums of the
 * value over the tracker's `history_length` periods (oldest first), centred on their mean and
 * scaled to unit length (left raw when there is one period). Timestamps are "%Y-%m-%d" dates.
 *
 * With `column_known_during_inference` the row's own value is part of its own features; with
 * `should_update_history` it stays in the tracker afterwards (training), otherwise it is taken
 * out again (prediction). The tracker is shared with the other featurizer of the same factory.
 *
 * Thread safety: a row's additions and reads hold the tracker's row lock, so parallel rows do
 * not race; the sums a row sees still depend on the order of earlier rows, so featurizers run
 * rows through this block in order (`needsOrderedRows`).
 *
 * Saved (registered as "lumora::dataset::UserCountHistoryBlock"): user, value and timestamp
 * identifiers, the tracker as a shared pointer (body once per archive), one byte
 * should_update_history, one byte column_known_during_inference.
 */
class UserCountHistoryBlock final : public Block {
 public:
  /// @throws std::invalid_argument for a null tracker.
  UserCountHistoryBlock(ColumnIdentifier user_column, ColumnIdentifier value_column,
                        ColumnIdentifier timestamp_column, QuantityHistoryTrackerPtr tracker,
                        bool should_update_history, bool column_known_during_inference);

  static std::shared_ptr<UserCountHistoryBlock> make(ColumnIdentifier user_column,
                                                     ColumnIdentifier value_column,
                                                     ColumnIdentifier timestamp_column,
                                                     QuantityHistoryTrackerPtr tracker,
                                                     bool should_update_history,
                                                     bool column_known_during_inference);

  uint32_t featureDim() const final { return tracker_->historyLength(); }
  bool isDense() const final { return true; }

  /// True: each row's features depend on the rows before it through the shared tracker.
  bool needsOrderedRows() const final { return true; }

  /// Advances the tracker's window to the date of the batch's first row.
  void prepareForBatch(ColumnarInputBatch& incoming_batch) final;

  /**
   * "between <date> and <date> value is lower than usual|higher than usual|same as usual" for
   * the period of `index_within_block`. Leaves the tracker as it was (up to float rounding).
   * @throws std::out_of_range for an index at or beyond history_length.
   */
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&user_column_, &value_column_, &timestamp_column_};
  }

  const QuantityHistoryTrackerPtr& tracker() const { return tracker_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated or corrupted archive or a null tracker.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  UserCountHistoryBlock() = default;  // for loading

  /// The row's user, time and value, read before the tracker is touched.
  struct Row {
    std::string user;
    int64_t time;
    float value;
  };
  Row readRow(const ColumnarInputSample& input) const;

  /// Writes the row's centred and scaled features into `out` (history_length floats).
  void features(const Row& row, bool persist, float* out);

  ColumnIdentifier user_column_;
  ColumnIdentifier value_column_;
  ColumnIdentifier timestamp_column_;
  QuantityHistoryTrackerPtr tracker_;
  bool should_update_history_ = false;
  bool column_known_during_inference_ = false;
};

}  // namespace lumora::dataset
