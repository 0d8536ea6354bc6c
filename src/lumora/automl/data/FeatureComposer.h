#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/automl/data/TemporalConfig.h"
#include "lumora/dataset/vectors/PreprocessedVectors.h"

namespace lumora::dataset {
class Block;
class TemporalTrackers;
}  // namespace lumora::dataset

namespace lumora::automl::data {

/// Temporal tracking relationships: tracking key column → its configs, in ascending key order.
using TemporalRelationships = std::map<std::string, std::vector<TemporalConfig>>;

/// Per-category feature vectors of categorical columns with a metadata file, by column name.
using MetadataVectors = std::unordered_map<std::string, dataset::PreprocessedVectorsPtr>;

using BlockList = std::vector<std::shared_ptr<dataset::Block>>;

/**
 * Turns a table description into the ordered blocks that build the input vector of one row.
 * Stateless: the history objects that temporal blocks share live in the caller's
 * `TemporalTrackers`, found by tracking ids that depend only on the relationships, so two calls
 * with the same relationships and trackers give the blocks at the same places the same histories
 * (a factory's training and inference featurizers rely on it). Every block names its columns by
 * name only and hashes into the full 32-bit range (dimension 4294967295); the block group folds
 * it into the input dimension. Runs on the calling thread and takes no lock.
 */
class FeatureComposer {
 public:
  FeatureComposer() = delete;

  /**
   * The blocks of `makeNonTemporalFeatureBlocks`, then, when there are relationships, those of
   * `makeTemporalFeatureBlocks`. `should_update_history` is set for training featurizers.
   */
  static BlockList makeFeatureBlocks(const ColumnDataTypes& data_types,
                                     const std::set<std::string>& label_columns,
                                     const TemporalRelationships& relationships,
                                     const MetadataVectors& metadata_vectors,
                                     dataset::TemporalTrackers& temporal_trackers,
                                     bool should_update_history, const TabularOptions& options);

  /**
   * Walking the columns in name order, skipping labels and tracked columns that are not also
   * tracking keys: categorical → a metadata block when it has vectors and a metadata config,
   * then a text block split on its delimiter or, without one, a categorical tabular column;
   * numerical → a binned tabular column; text → a text block; date → a date block; sequence →
   * a sequence block; node ids and neighbours → nothing. Last, always, one `TabularHashFeatures`
   * block over the tabular columns in order, with pairs when `contextual_columns` is set.
   * @throws std::invalid_argument for an invalid numerical granularity or a non-finite range
   */
  static BlockList makeNonTemporalFeatureBlocks(const ColumnDataTypes& data_types,
                                                const std::set<std::string>& label_columns,
                                                const TemporalRelationships& relationships,
                                                const MetadataVectors& metadata_vectors,
                                                const TabularOptions& options);

  /**
   * One history block per config (a second, sharing the first's history, for a categorical
   * config with `use_metadata` whose column has metadata vectors), keys in name order and
   * configs in list order; tracking ids count the configs from 0 in that order. Of a doubled
   * pair only the second block updates the history, so a labelled row is recorded once and
   * neither block reads the row's own items unless they are known during inference.
   * @throws std::invalid_argument for zero or several date columns, an unknown tracking key or
   *         time granularity, and the errors of the two block makers
   */
  static BlockList makeTemporalFeatureBlocks(const ColumnDataTypes& data_types,
                                             const TemporalRelationships& relationships,
                                             const MetadataVectors& metadata_vectors,
                                             dataset::TemporalTrackers& temporal_trackers,
                                             bool should_update_history,
                                             const TabularOptions& options);

  /**
   * A `UserItemHistoryBlock` of `config` over the item history of `tracking_id`, with a time lag
   * of `lookahead` periods of `granularity`, and the items' metadata vectors when given.
   * @throws std::invalid_argument when the tracked column is missing from `data_types` or not
   *         categorical, or the config is not categorical
   */
  static std::shared_ptr<dataset::Block> makeTemporalCategoricalBlock(
      uint32_t tracking_id, const ColumnDataTypes& data_types, const std::string& key,
      const std::string& timestamp_column, const TemporalConfig& config,
      dataset::TemporalTrackers& temporal_trackers, bool should_update_history,
      TimeGranularity granularity, uint32_t lookahead,
      dataset::PreprocessedVectorsPtr item_metadata = nullptr);

  /**
   * A `UserCountHistoryBlock` of `config` over the quantity tracker of `tracking_id` (created
   * with `lookahead` as lag, the config's history length and `granularity` on first use).
   * @throws std::out_of_range when the tracked column is missing from `data_types`;
   *         std::invalid_argument when it is not numerical or the config is not numerical
   */
  static std::shared_ptr<dataset::Block> makeTemporalNumericalBlock(
      uint32_t tracking_id, const ColumnDataTypes& data_types, const std::string& key,
      const std::string& timestamp_column, const TemporalConfig& config,
      dataset::TemporalTrackers& temporal_trackers, bool should_update_history,
      TimeGranularity granularity, uint32_t lookahead);
};

}  // namespace lumora::automl::data
