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
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/temporal/ItemHistoryCollection.h"
#include "lumora/dataset/vectors/PreprocessedVectors.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Sparse temporal features of a categorical column: for the row's user, the `track_last_n`
 * newest recorded items that are at least `time_lag` seconds older than the row (dates in
 * "%Y-%m-%d"), each hashed into `dim` features or, with metadata, added as its stored vector.
 *
 * With `column_known_during_inference` the row's own items are recorded before the features
 * (so they can be among them); with `should_update_history` they stay recorded, and the user's
 * history is trimmed to the records the row examined. Otherwise the history is left as it was.
 * A failing row leaves the history as it was before the row.
 *
 * Thread safety: the history reads and writes of one row run inside the process-wide history
 * critical section; finding a user's entry takes the collection section inside it (always in
 * that order). `explainIndex` takes only the collection section, so explanations must not run
 * alongside featurization through the same collection.
 *
 * Saved (registered as "lumora::dataset::UserItemHistoryBlock"): user, item and timestamp
 * identifiers, u32 track_last_n, u32 dim, the metadata (shared pointer, 0 for none), the
 * collection (shared pointer, body once per archive), one byte should_update_history, one byte
 * column_known_during_inference, optional item_delimiter (byte 1 absent; byte 0 then the char),
 * u64 time_lag.
 */
class UserItemHistoryBlock final : public Block {
 public:
  /**
   * @throws std::invalid_argument for a null collection, or a `dim` of 0 without metadata.
   */
  UserItemHistoryBlock(ColumnIdentifier user_column, ColumnIdentifier item_column,
                       ColumnIdentifier timestamp_column, ItemHistoryCollectionPtr collection,
                       uint32_t track_last_n, uint32_t dim, bool should_update_history,
                       bool column_known_during_inference, std::optional<char> item_delimiter,
                       uint64_t time_lag, PreprocessedVectorsPtr metadata = nullptr);

  static std::shared_ptr<UserItemHistoryBlock> make(
      ColumnIdentifier user_column, ColumnIdentifier item_column, ColumnIdentifier timestamp_column,
      ItemHistoryCollectionPtr collection, uint32_t track_last_n, uint32_t dim,
      bool should_update_history, bool column_known_during_inference,
      std::optional<char> item_delimiter, uint64_t time_lag,
      PreprocessedVectorsPtr metadata = nullptr);

  /// The metadata's dimension when there is metadata, else `dim`.
  uint32_t featureDim() const final { return metadata_ ? metadata_->dim : dim_; }
  bool isDense() const final { return false; }

  /**
   * "'<item>' is one of last <n> values" for the user's newest item hashing to the index, "One
   * of last <n> values" when none does; "Metadata of previously seen item." with metadata.
   */
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&user_column_, &item_column_, &timestamp_column_};
  }

  const ItemHistoryCollectionPtr& collection() const { return collection_; }
  const PreprocessedVectorsPtr& metadata() const { return metadata_; }
  uint32_t trackLastN() const { return track_last_n_; }
  bool shouldUpdateHistory() const { return should_update_history_; }
  bool columnKnownDuringInference() const { return column_known_during_inference_; }
  uint64_t timeLag() const { return time_lag_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated or corrupted archive.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  UserItemHistoryBlock() = default;  // for loading

  /// The items of a cell: none when empty, the whole cell or its delimited parts otherwise.
  std::vector<std::string> itemsOf(const std::string& cell) const;

  /// Adds the features of the eligible newest records; trims the history when `update` is set.
  void addFeatures(ItemHistory& history, int64_t row_time, bool update,
                   SegmentedFeatureVector& vec) const;

  /// Runs one row's history steps; must be called inside the history section.
  void updateAndFeaturize(const std::string& user, const std::vector<std::string>& items,
                          int64_t row_time, SegmentedFeatureVector& vec);

  ColumnIdentifier user_column_;
  ColumnIdentifier item_column_;
  ColumnIdentifier timestamp_column_;
  uint32_t track_last_n_ = 0;
  uint32_t dim_ = 1;
  PreprocessedVectorsPtr metadata_;
  ItemHistoryCollectionPtr collection_;
  bool should_update_history_ = false;
  bool column_known_during_inference_ = false;
  std::optional<char> item_delimiter_;
  uint64_t time_lag_ = 0;
};

}  // namespace lumora::dataset
