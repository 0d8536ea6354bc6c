/*
 * Builds dense per-user history features from a numeric column through a shared
 * QuantityHistoryTracker. readRow parses the user, date and value before the tracker is touched.
 * features then adds, reads and removes values under the tracker's row lock according to the two
 * flags, and centres and scales the result outside the lock. prepareForBatch moves the tracker's
 * window to the date of the batch's first row before its rows are built. explainIndex reuses
 * features without persisting and maps the index back to the date range of its period.
 */
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/temporal/Time.h"
#include "lumora/dataset/temporal/temporal_utils.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputBatch.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

constexpr const char* kClassName = "UserCountHistoryBlock";

// Converts a date cell in the shared temporal format to seconds, the unit the tracker's periods
// use.
int64_t rowTime(const std::string& cell) { return dateToSeconds(Time(cell, kTemporalDateFormat)); }

// With fewer than two values the input is returned raw, because a single value would always centre
// to 0. Example: [1, 3] has mean 2, becomes [-1, 1], has squared sum 2 and norm about 1.414, and
// ends as about [-0.707, 0.707].
void centreAndScale(float* values, uint32_t n) {
  if (n < 2) {
    return;
  }
  float sum = 0;
  for (uint32_t i = 0; i < n; i++) {
    sum += values[i];
  }
  float mean = sum / static_cast<float>(n);
  float squares = 0;
  for (uint32_t i = 0; i < n; i++) {
    values[i] -= mean;
    squares += values[i] * values[i];
  }
  // When all values are equal, centring leaves only zeros, and skipping the division avoids
  // turning them into 0/0.
  if (squares != 0) {
    float norm = std::sqrt(squares);
    for (uint32_t i = 0; i < n; i++) {
      values[i] /= norm;
    }
  }
}

// gmtime_r converts in UTC and into a caller-owned struct, so the result does not depend on the
// local time zone or on other threads.
std::string utcDate(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm broken_down{};
  LUMORA_CHECK_STATE(gmtime_r(&time, &broken_down) != nullptr,
                     "Unable to convert a period boundary to a UTC date.");
  return formatDate(broken_down);
}

}  // namespace

UserCountHistoryBlock::UserCountHistoryBlock(ColumnIdentifier user_column,
                                             ColumnIdentifier value_column,
                                             ColumnIdentifier timestamp_column,
                                             QuantityHistoryTrackerPtr tracker,
                                             bool should_update_history,
                                             bool column_known_during_inference)
    : user_column_(std::move(user_column)),
      value_column_(std::move(value_column)),
      timestamp_column_(std::move(timestamp_column)),
      tracker_(std::move(tracker)),
      should_update_history_(should_update_history),
      column_known_during_inference_(column_known_during_inference) {
  LUMORA_CHECK_ARG(tracker_ != nullptr, "UserCountHistoryBlock requires a tracker.");
}

std::shared_ptr<UserCountHistoryBlock> UserCountHistoryBlock::make(
    ColumnIdentifier user_column, ColumnIdentifier value_column, ColumnIdentifier timestamp_column,
    QuantityHistoryTrackerPtr tracker, bool should_update_history,
    bool column_known_during_inference) {
  return std::make_shared<UserCountHistoryBlock>(
      std::move(user_column), std::move(value_column), std::move(timestamp_column),
      std::move(tracker), should_update_history, column_known_during_inference);
}

void UserCountHistoryBlock::prepareForBatch(ColumnarInputBatch& incoming_batch) {
  int64_t time = rowTime(incoming_batch.at(0).column(timestamp_column_));
  // The row lock keeps advance from interleaving with rows that other threads are adding or
  // reading.
  auto lock = tracker_->lockRows();
  tracker_->advance(time);
}

UserCountHistoryBlock::Row UserCountHistoryBlock::readRow(const ColumnarInputSample& input) const {
  Row row;
  row.user = input.column(user_column_);
  row.time = rowTime(input.column(timestamp_column_));
  row.value = 0;
  // The value column is read only when the value will be added to the tracker, so otherwise the
  // cell never has to hold a number.
  if (column_known_during_inference_ || should_update_history_) {
    std::string cell = input.column(value_column_);
    // strtof gives 0 for a cell that does not start with a number, and the next line maps
    // infinities and NaN to 0, so one bad cell cannot spoil a user's sums.
    float value = std::strtof(cell.c_str(), nullptr);
    row.value = std::isfinite(value) ? value : 0.0F;
  }
  return row;
}

void UserCountHistoryBlock::features(const Row& row, bool persist, float* out) {
  {
    // One unit per row: parallel rows must not interleave their additions and reads.
    auto lock = tracker_->lockRows();
    // Four cases. Known and persist: add, read including the row's own value, and keep it. Known
    // and not persist: add, read, then subtract it, restoring the sums up to float rounding. Not
    // known and persist: read first, then add, so only later rows see the value. Neither: read
    // only.
    if (column_known_during_inference_) {
      tracker_->add(row.user, row.time, row.value);
    }
    tracker_->history(row.user, row.time, out);
    if (column_known_during_inference_ && !persist) {
      tracker_->add(row.user, row.time, -row.value);
    }
    if (!column_known_during_inference_ && persist) {
      tracker_->add(row.user, row.time, row.value);
    }
  }
  // Scaling happens after the lock is released, because it touches only the caller's buffer.
  centreAndScale(out, tracker_->historyLength());
}

void UserCountHistoryBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  Row row = readRow(input);
  // Per-thread scratch keeps the row loop free of allocations once it has grown.
  thread_local std::vector<float> values;
  // The buffer is sized to historyLength on every call, matching the number of floats features
  // writes.
  values.resize(tracker_->historyLength());
  // Building a segment persists the row exactly when should_update_history is set.
  features(row, should_update_history_, values.data());
  for (float value : values) {
    vec.addDenseFeatureToSegment(value);
  }
}

Explanation UserCountHistoryBlock::explainIndex(uint32_t index_within_block,
                                                ColumnarInputSample& input) {
  Row row = readRow(input);
  std::vector<float> values(tracker_->historyLength());
  // persist is false, so explaining a row leaves the tracker as it found it.
  features(row, /* persist= */ false, values.data());
  // at() throws std::out_of_range for an index at or beyond historyLength.
  float value = values.at(index_within_block);
  // After centring, the sign compares this period with the user's mean over the window.
  const char* word = value < 0   ? "lower than usual"
                     : value > 0 ? "higher than usual"
                                 : "same as usual";
  int64_t period = tracker_->periodSeconds();
  // Example: with a period of 86400 s and index 2, the period starts 172800 s after the oldest
  // period's start and ends 86400 s later.
  int64_t start = tracker_->oldestPeriodStart(row.time) + index_within_block * period;
  std::string keyword =
      "between " + utcDate(start) + " and " + utcDate(start + period) + " value is " + word;
  return Explanation(value_column_, std::move(keyword));
}

void UserCountHistoryBlock::save(cereal::BinaryOutputArchive& archive) const {
  // Field order must match the reads in load.
  archive(user_column_, value_column_, timestamp_column_, tracker_, should_update_history_,
          column_known_during_inference_);
}

void UserCountHistoryBlock::load(cereal::BinaryInputArchive& archive) {
  ColumnIdentifier user_column;
  ColumnIdentifier value_column;
  ColumnIdentifier timestamp_column;
  archive(user_column, value_column, timestamp_column);
  // Shared with the factory's trackers: a reference must name an object read as a tracker.
  QuantityHistoryTrackerPtr tracker =
      archive::loadSharedOrNull<QuantityHistoryTracker>(archive, kClassName, "tracker");
  LUMORA_CHECK_STATE(tracker != nullptr,
                     "Unable to load UserCountHistoryBlock: the tracker is missing.");
  bool should_update_history = archive::loadBool(archive, kClassName, "should_update_history");
  bool column_known_during_inference =
      archive::loadBool(archive, kClassName, "column_known_during_inference");
  // Members are assigned only after every read has succeeded.
  user_column_ = std::move(user_column);
  value_column_ = std::move(value_column);
  timestamp_column_ = std::move(timestamp_column);
  tracker_ = std::move(tracker);
  should_update_history_ = should_update_history;
  column_known_during_inference_ = column_known_during_inference;
}

}  // namespace lumora::dataset

// Registration lets the block be saved and restored through Block pointers.
CEREAL_REGISTER_TYPE(lumora::dataset::UserCountHistoryBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::UserCountHistoryBlock)
