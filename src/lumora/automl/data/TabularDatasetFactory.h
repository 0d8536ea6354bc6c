#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/FeatureComposer.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/automl/data/TemporalConfig.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/dataset/temporal/TemporalTrackers.h"
#include "lumora/dataset/vectors/PreprocessedVectors.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/engine/nn/Tensor.h"

namespace lumora::automl::data {

class CategoricalDataType;

/// One entry of a user's tracking list: a column to track with autotuned configs, or a config.
using TemporalRelationshipEntry = std::variant<std::string, TemporalConfig>;

/// Tracking key column → what is tracked for it, as the user gives it; keys in ascending order.
using UserTemporalRelationships = std::map<std::string, std::vector<TemporalRelationshipEntry>>;

/**
 * The dataset factory of the tabular AutoML backends (classifier, extreme classifier,
 * regression). Built once from the table description: the column types, the user's temporal
 * tracking relationships, the label columns with the label block groups that the backend made
 * for its target, and the tabular options. It then holds
 *  - a labelled featurizer (groups [input, labels...]) that yields the input and label vectors
 *    of a row and records temporal history, and
 *  - an unlabelled one (group [input]) that yields the input vector and leaves history alone;
 * both share the history objects of `temporalState()` and the metadata vectors of categorical
 * columns with a metadata file, so training rows build the history that prediction reads and a
 * metadata update is seen by every later featurization.
 *
 * Thread safety: one call at a time, on the calling thread; featurization itself spreads rows
 * over the OpenMP workers (rows with numerical temporal tracking are featurized in order).
 *
 * Saved form (the pickle and the member form inside a backend are the same fields):
 * labelled and unlabelled featurizers (shared references); metadata featurizers (u64 count, then
 * name and shared reference per entry); metadata vectors (likewise); the temporal state's
 * quantity trackers and item histories (u64 count, then u32 id and shared reference per entry);
 * data types (u64 count, then name and polymorphic type per entry, in name order); label columns
 * (u64 count, then the names); the options. Unordered maps are written in their own order.
 */
class TabularDatasetFactory {
 public:
  /**
   * @param data_types           every column of the table, label columns included
   * @param temporal_tracking_relationships tracking key → columns (tracked with autotuned
   *                             configs) or configs (taken as they are)
   * @param label_block_groups   the label groups of the labelled featurizer, in output order
   * @param label_col_names      the columns that get no input blocks
   * @param options              hash range, delimiter and temporal settings
   * @param force_parallel       featurize rows in parallel even with temporal tracking
   * @throws std::invalid_argument for an input_dim of 0, a numerical tracked column whose history
   *         length (4 × max(lookahead, 1) periods) exceeds 4294967295, a tracked column missing
   *         from data_types or neither numerical nor categorical, and the errors of feature
   *         composition; the errors of reading metadata files
   */
  TabularDatasetFactory(ColumnDataTypes data_types,
                        const UserTemporalRelationships& temporal_tracking_relationships,
                        std::vector<dataset::BlockGroup> label_block_groups,
                        std::set<std::string> label_col_names, const TabularOptions& options,
                        bool force_parallel);

  static std::shared_ptr<TabularDatasetFactory> make(
      ColumnDataTypes data_types, const UserTemporalRelationships& temporal_tracking_relationships,
      std::vector<dataset::BlockGroup> label_block_groups, std::set<std::string> label_col_names,
      const TabularOptions& options, bool force_parallel);

  TabularDatasetFactory(const TabularDatasetFactory&) = delete;
  TabularDatasetFactory& operator=(const TabularDatasetFactory&) = delete;

  /**
   * A loader of `data_source` (read as CSV records with the factory's delimiter) through the
   * labelled featurizer, shuffling when `training`, 2048 lines per featurization call. Without
   * `shuffle_config` the loader gets {64000, `nextRandomSeed()`}; with one, no seed is drawn.
   * The caller owns the loader.
   */
  std::unique_ptr<dataset::DatasetLoader> getDatasetLoader(
      const dataset::DataSourcePtr& data_source, bool training,
      std::optional<dataset::DatasetShuffleConfig> shuffle_config = std::nullopt);

  /// The same through the unlabelled featurizer, never shuffling (a seed is always drawn).
  std::unique_ptr<dataset::DatasetLoader> getUnlabeledDatasetLoader(
      const dataset::DataSourcePtr& data_source);

  /**
   * The input tensors (one) of dictionary rows; a column missing from a row reads as empty.
   * @throws std::invalid_argument "Cannot featurize empty batch." for no rows
   */
  tarn::nn::TensorList featurizeInputBatch(const dataset::MapInputBatch& inputs);

  /**
   * (input tensors, label tensors) of dictionary rows through the labelled featurizer, which
   * records their temporal history.
   * @throws std::invalid_argument "Cannot featurize empty batch." for no rows
   */
  std::pair<tarn::nn::TensorList, tarn::nn::TensorList> featurizeTrainingBatch(
      const dataset::MapInputBatch& batch);

  /// The column types of the non-label columns (the type objects are shared).
  ColumnDataTypes inputDataTypes() const;

  /**
   * Replaces (or adds) the metadata vector of the category named by the row's key column.
   * @throws std::invalid_argument "'<column>' is an invalid column." unless `col_name` is a
   *         categorical column with metadata, and "The metadata update of column '<column>' has
   *         no value for its key column '<key>'." when the row lacks the key column
   */
  void updateMetadata(const std::string& col_name, const dataset::MapInput& update);

  /**
   * `updateMetadata` of every row, featurized as one batch; later rows win over earlier ones
   * with the same key. A row without the key column fails (its message names the row) before
   * any row is stored.
   */
  void updateMetadataBatch(const std::string& col_name, const dataset::MapInputBatch& updates);

  /**
   * Empties the temporal history (quantity sums and item histories); the trackers, their keys
   * and configurations, and the metadata vectors stay.
   */
  void resetTemporalTrackers() { temporal_state_.clearHistories(); }

  const std::shared_ptr<dataset::TabularFeaturizer>& labeledFeaturizer() const {
    return labeled_featurizer_;
  }
  const std::shared_ptr<dataset::TabularFeaturizer>& unlabeledFeaturizer() const {
    return unlabeled_featurizer_;
  }
  const std::unordered_map<std::string, std::shared_ptr<dataset::TabularFeaturizer>>&
  metadataFeaturizers() const {
    return metadata_featurizers_;
  }
  const MetadataVectors& metadataVectors() const { return metadata_vectors_; }
  const dataset::TemporalTrackers& temporalState() const { return temporal_state_; }
  const ColumnDataTypes& dataTypes() const { return data_types_; }
  const std::set<std::string>& labelColumns() const { return label_columns_; }
  uint32_t numLabelGroups() const { return num_label_groups_; }
  const TabularOptions& options() const { return options_; }
  char delimiter() const { return options_.delimiter; }

  /// Writes the saved form as one binary archive (the pickle).
  void save(std::ostream& out) const;

  /**
   * Reads a factory written by `save(std::ostream&)`.
   * @throws std::runtime_error for a truncated or corrupted input (see the archive `load`)
   */
  static std::shared_ptr<TabularDatasetFactory> load(std::istream& in);

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Replaces the factory with a saved one. Counts are checked against the bytes left before
   * allocating; afterwards both featurizers must be present, the labelled one with at least one
   * label group and the unlabelled one with exactly one group, and no type or map entry null.
   * @throws std::runtime_error otherwise; the factory is unchanged then
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TabularDatasetFactory() = default;  // for loading

  /// Expands names into autotuned configs; keys whose list is empty are dropped.
  TemporalRelationships expandRelationships(const UserTemporalRelationships& relationships) const;

  std::shared_ptr<dataset::TabularFeaturizer> makeFeaturizer(
      const TemporalRelationships& relationships, bool should_update_history,
      std::vector<dataset::BlockGroup> label_block_groups, bool parallel);

  /// Reads the metadata file of `column` into per-category vectors (keeps its featurizer).
  dataset::PreprocessedVectorsPtr makeMetadata(const std::string& column,
                                               const CategoricalDataType& type);

  /// The metadata featurizer of `column`, after checking that updates may touch it.
  const std::shared_ptr<dataset::TabularFeaturizer>& checkMetadataColumn(
      const std::string& column) const;

  /// The value of `update` in the key column of `col_name`'s metadata; `row` is the update's
  /// place in a batch, for the message.
  const std::string& metadataKey(const std::string& col_name, const dataset::MapInput& update,
                                 std::optional<size_t> row) const;

  std::shared_ptr<dataset::TabularFeaturizer> labeled_featurizer_;
  std::shared_ptr<dataset::TabularFeaturizer> unlabeled_featurizer_;
  std::unordered_map<std::string, std::shared_ptr<dataset::TabularFeaturizer>>
      metadata_featurizers_;
  MetadataVectors metadata_vectors_;
  dataset::TemporalTrackers temporal_state_;
  ColumnDataTypes data_types_;
  std::set<std::string> label_columns_;
  uint32_t num_label_groups_ = 0;
  TabularOptions options_;
};

using TabularDatasetFactoryPtr = std::shared_ptr<TabularDatasetFactory>;

}  // namespace lumora::automl::data
