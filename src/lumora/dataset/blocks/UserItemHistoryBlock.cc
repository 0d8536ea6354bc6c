/*
 * Builds features from each user's recent items, kept in a shared ItemHistoryCollection.
 * buildSegment parses the user, items and date, then calls updateAndFeaturize inside a named
 * OpenMP critical section shared by every instance in the process. updateAndFeaturize may append
 * the row's items, emits features for the newest records old enough to pass the time lag, and then
 * removes or keeps the row's items according to the two flags. Each used record becomes either the
 * item's metadata vector or a hashed sparse feature in [0, dim). An exception inside the section
 * is carried out and rethrown, and AppendGuard takes back the row's appended items.
 */
#include "lumora/dataset/blocks/UserItemHistoryBlock.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <exception>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/temporal/Time.h"
#include "lumora/dataset/temporal/temporal_utils.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

namespace {

constexpr const char* kClassName = "UserItemHistoryBlock";

// A dim of 0 is allowed only with metadata, because only the hashing path takes the item hash
// modulo dim.
void checkSizes(uint32_t dim, const PreprocessedVectorsPtr& metadata) {
  LUMORA_CHECK_ARG(dim > 0 || metadata != nullptr,
                   "UserItemHistoryBlock requires a dim of at least 1 when it has no metadata.");
}

/// Removes the `count` newest records when a row's step fails, so a failed row leaves no trace.
class AppendGuard {
 public:
  AppendGuard(ItemHistory& history, size_t count) : history_(history), count_(count) {}
  ~AppendGuard() {
    // Pops at most count records from the back and stops early if the history becomes empty.
    if (armed_) {
      for (size_t i = 0; i < count_ && !history_.empty(); i++) {
        history_.pop_back();
      }
    }
  }
  AppendGuard(const AppendGuard&) = delete;
  AppendGuard& operator=(const AppendGuard&) = delete;
  // Called after featurizing succeeds, so the appended records stay for the steps that follow.
  void release() { armed_ = false; }

 private:
  ItemHistory& history_;
  size_t count_;
  bool armed_ = true;
};

}  // namespace

UserItemHistoryBlock::UserItemHistoryBlock(
    ColumnIdentifier user_column, ColumnIdentifier item_column, ColumnIdentifier timestamp_column,
    ItemHistoryCollectionPtr collection, uint32_t track_last_n, uint32_t dim,
    bool should_update_history, bool column_known_during_inference,
    std::optional<char> item_delimiter, uint64_t time_lag, PreprocessedVectorsPtr metadata)
    : user_column_(std::move(user_column)),
      item_column_(std::move(item_column)),
      timestamp_column_(std::move(timestamp_column)),
      track_last_n_(track_last_n),
      dim_(dim),
      metadata_(std::move(metadata)),
      collection_(std::move(collection)),
      should_update_history_(should_update_history),
      column_known_during_inference_(column_known_during_inference),
      item_delimiter_(item_delimiter),
      time_lag_(time_lag) {
  checkSizes(dim_, metadata_);
  LUMORA_CHECK_ARG(collection_ != nullptr, "UserItemHistoryBlock requires a collection.");
}

std::shared_ptr<UserItemHistoryBlock> UserItemHistoryBlock::make(
    ColumnIdentifier user_column, ColumnIdentifier item_column, ColumnIdentifier timestamp_column,
    ItemHistoryCollectionPtr collection, uint32_t track_last_n, uint32_t dim,
    bool should_update_history, bool column_known_during_inference,
    std::optional<char> item_delimiter, uint64_t time_lag, PreprocessedVectorsPtr metadata) {
  return std::make_shared<UserItemHistoryBlock>(
      std::move(user_column), std::move(item_column), std::move(timestamp_column),
      std::move(collection), track_last_n, dim, should_update_history,
      column_known_during_inference, item_delimiter, time_lag, std::move(metadata));
}

// An empty cell gives no items. With a delimiter the cell is split by the CSV parser, for example
// "a;b" with ';' gives a and b. Without one, the whole cell is a single item.
std::vector<std::string> UserItemHistoryBlock::itemsOf(const std::string& cell) const {
  if (cell.empty()) {
    return {};
  }
  if (item_delimiter_) {
    return parseCsvLine(cell, *item_delimiter_);
  }
  return {cell};
}

void UserItemHistoryBlock::addFeatures(ItemHistory& history, int64_t row_time, bool update,
                                       SegmentedFeatureVector& vec) const {
  // Wide arithmetic: a lag near 2^64 or a row near 1970 must not wrap the cutoff.
  const __int128 cutoff = static_cast<__int128>(row_time) - static_cast<__int128>(time_lag_);
  size_t examined = 0;
  uint32_t used = 0;
  // Walks from newest to oldest, so the features come from the most recent qualifying records.
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (static_cast<__int128>(record->timestamp) <= cutoff) {
      if (metadata_) {
        metadata_->addVectorToSegment(record->item, vec);
      } else {
        // Each record adds its own 1.0, so an item that appears twice in the window contributes
        // twice.
        vec.addSparseFeatureToSegment(text::hashToken(record->item) % dim_, 1.0F);
      }
      used++;
    }
    // examined counts every record visited, qualifying or not, and the loop stops once
    // track_last_n records have been used.
    examined++;
    if (used >= track_last_n_) {
      break;
    }
  }
  if (update) {
    // Keeps only the examined newest records. Example: 10 records, track_last_n 3 and the newest 3
    // all qualifying give examined 3, so the oldest 7 are erased. If the loop reaches the start of
    // the history, examined equals the size and nothing is erased.
    history.erase(history.begin(), history.begin() + (history.size() - examined));
  }
}

void UserItemHistoryBlock::updateAndFeaturize(const std::string& user,
                                              const std::vector<std::string>& items,
                                              int64_t row_time, SegmentedFeatureVector& vec) {
  ItemHistory& history = collection_->historyOf(user);
  size_t appended = 0;
  // The row's own items are appended before featurizing so that the row sees them when the column
  // is known at inference.
  if (column_known_during_inference_) {
    for (const std::string& item : items) {
      history.push_back({item, row_time});
      appended++;
    }
  }
  // If addFeatures throws, the guard's destructor pops the records appended above.
  AppendGuard guard(history, appended);
  addFeatures(history, row_time, should_update_history_, vec);
  guard.release();
  // In prediction the row's own items are taken off again. addFeatures did not erase in this case,
  // so the last appended records are exactly these.
  if (column_known_during_inference_ && !should_update_history_) {
    for (size_t i = 0; i < appended; i++) {
      history.pop_back();
    }
  }
  // In training without the column at inference, the items are added only after featurizing, so
  // only later rows see them.
  if (!column_known_during_inference_ && should_update_history_) {
    for (const std::string& item : items) {
      history.push_back({item, row_time});
    }
  }
}

void UserItemHistoryBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  // Everything that can fail on the row's text happens before the history is touched.
  std::string user = input.column(user_column_);
  std::vector<std::string> items = itemsOf(input.column(item_column_));
  // Parsing happens outside the critical section, so a malformed cell fails without holding the
  // lock or touching the history.
  int64_t row_time = dateToSeconds(Time(input.column(timestamp_column_), kTemporalDateFormat));

  // An exception must not leave an OpenMP critical section, so it is carried out of it.
  std::exception_ptr failure;
#pragma omp critical(lumora_item_history)
  {
    try {
      updateAndFeaturize(user, items, row_time, vec);
    } catch (...) {
      // The exception is only stored here and rethrown after the section ends.
      failure = std::current_exception();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

Explanation UserItemHistoryBlock::explainIndex(uint32_t index_within_block,
                                               ColumnarInputSample& input) {
  // With metadata, features are vectors rather than hashed ids, so a fixed text is given. This
  // also avoids the modulo when dim is 0.
  if (metadata_) {
    return Explanation(item_column_, "Metadata of previously seen item.");
  }
  // Scans the whole history newest first for an item whose hash lands on the index, without
  // applying the time lag or the track_last_n limit.
  ItemHistory& history = collection_->historyOf(input.column(user_column_));
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (text::hashToken(record->item) % dim_ == index_within_block) {
      return Explanation(item_column_,
                         fmt::format("'{}' is one of last {} values", record->item, track_last_n_));
    }
  }
  // Reached when no record in the history hashes to this index.
  return Explanation(item_column_, fmt::format("One of last {} values", track_last_n_));
}

void UserItemHistoryBlock::save(cereal::BinaryOutputArchive& archive) const {
  // Field order must match the reads in load.
  archive(user_column_, item_column_, timestamp_column_, track_last_n_, dim_, metadata_,
          collection_, should_update_history_, column_known_during_inference_);
  // The delimiter is written as an absent flag (1 when there is none) followed by the char only
  // when present, which load reads with loadBool.
  uint8_t absent = item_delimiter_.has_value() ? 0 : 1;
  archive(absent);
  if (item_delimiter_) {
    archive(*item_delimiter_);
  }
  archive(time_lag_);
}

void UserItemHistoryBlock::load(cereal::BinaryInputArchive& archive) {
  ColumnIdentifier user_column;
  ColumnIdentifier item_column;
  ColumnIdentifier timestamp_column;
  uint32_t track_last_n = 0;
  uint32_t dim = 0;
  archive(user_column, item_column, timestamp_column, track_last_n, dim);
  // Both may be shared with other blocks and the factory's trackers: a reference must name an
  // object read as one of these.
  PreprocessedVectorsPtr metadata =
      archive::loadSharedOrNull<PreprocessedVectors>(archive, kClassName, "metadata");
  ItemHistoryCollectionPtr collection =
      archive::loadSharedOrNull<ItemHistoryCollection>(archive, kClassName, "collection");
  LUMORA_CHECK_STATE(collection != nullptr,
                     "Unable to load UserItemHistoryBlock: the collection is missing.");
  // Applies the constructor's dim-or-metadata rule to the loaded values.
  checkSizes(dim, metadata);
  bool should_update_history = archive::loadBool(archive, kClassName, "should_update_history");
  bool column_known_during_inference =
      archive::loadBool(archive, kClassName, "column_known_during_inference");
  std::optional<char> item_delimiter;
  if (!archive::loadBool(archive, kClassName, "item_delimiter absent")) {
    char delimiter = 0;
    archive(delimiter);
    item_delimiter = delimiter;
  }
  uint64_t time_lag = 0;
  archive(time_lag);
  // Members are assigned only after every read and check has succeeded.
  user_column_ = std::move(user_column);
  item_column_ = std::move(item_column);
  timestamp_column_ = std::move(timestamp_column);
  track_last_n_ = track_last_n;
  dim_ = dim;
  metadata_ = std::move(metadata);
  collection_ = std::move(collection);
  should_update_history_ = should_update_history;
  column_known_during_inference_ = column_known_during_inference;
  item_delimiter_ = item_delimiter;
  time_lag_ = time_lag;
}

}  // namespace lumora::dataset

// Registration lets the block be saved and restored through Block pointers.
CEREAL_REGISTER_TYPE(lumora::dataset::UserItemHistoryBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::UserItemHistoryBlock)
