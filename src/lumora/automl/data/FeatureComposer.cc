/*
 * Turns a table's column types, label columns and temporal relationships into the ordered list of
 * feature blocks that a dataset factory runs. Non-temporal blocks come first: one or two per
 * column that nonTemporalColumns keeps and that is not a label. Single-valued categorical and
 * numerical columns are pooled into one TabularHashFeatures block at the end of that part.
 * Temporal blocks follow only when relationships exist. Each config gets a running tracking id
 * that picks its history out of the shared TemporalTrackers, so the ids depend on the order in
 * which relationships and their configs are iterated.
 */
#include "lumora/automl/data/FeatureComposer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/DateDataType.h"
#include "lumora/automl/data/ErrorMessages.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/dataset/blocks/DateBlock.h"
#include "lumora/dataset/blocks/MetadataCategoricalBlock.h"
#include "lumora/dataset/blocks/SequenceBlock.h"
#include "lumora/dataset/blocks/TabularHashFeatures.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"
#include "lumora/dataset/blocks/UserItemHistoryBlock.h"
#include "lumora/dataset/temporal/TemporalTrackers.h"
#include "lumora/dataset/temporal/temporal_utils.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/module/Check.h"

namespace lumora::automl::data {

namespace {

/// Composed blocks hash into the full 32-bit range; the block group folds it into input_dim.
constexpr uint32_t kFullRange = std::numeric_limits<uint32_t>::max();

// Lists every column name and, per tracking key, the columns its configs track, in the shapes
// dataset::nonTemporalColumns takes; that call decides which names stay.
std::unordered_set<std::string> ordinaryColumns(const ColumnDataTypes& data_types,
                                                const TemporalRelationships& relationships) {
  std::vector<std::string> names;
  names.reserve(data_types.size());
  for (const auto& [name, type] : data_types) {
    names.push_back(name);
  }
  std::unordered_map<std::string, std::vector<std::string>> tracked;
  for (const auto& [key, configs] : relationships) {
    // tracked[key] adds an entry even for a key with no configs, so every key reaches
    // nonTemporalColumns.
    auto& columns = tracked[key];
    for (const TemporalConfig& config : configs) {
      columns.push_back(config.column_name);
    }
  }
  return dataset::nonTemporalColumns(names, tracked);
}

// Builds the binned spec of a numerical column from its declared range and granularity. Each bound
// can be finite while their difference is not: min = -1e308 and max = 1e308 give a width that
// overflows to infinity, which the third test rejects.
dataset::HashedColumnSpec numericalSpec(const std::string& column, const NumericalDataType& type) {
  const auto& [min, max] = type.range();
  uint32_t num_bins = dataset::numericalGranularityFromString(type.granularity());
  // Binning divides (value − min) by (max − min) / bins: a non-finite bound or width would turn
  // it into NaN.
  LUMORA_CHECK_ARG(std::isfinite(min) && std::isfinite(max) && std::isfinite(max - min),
                   fmt::format("The range of numerical column '{}' must be finite, but it is "
                               "[{}, {}].",
                               column, min, max));
  return dataset::HashedColumnSpec::numerical(column, min, max, num_bins);
}

/// The single date column of the table, which dates the rows of temporal tracking.
std::string timestampColumn(const ColumnDataTypes& data_types) {
  // Scans every column so that a second date column throws instead of being ignored; with none the
  // call throws, so it runs only on the temporal path.
  std::optional<std::string> timestamp;
  for (const auto& [name, type] : data_types) {
    if (asDate(type)) {
      LUMORA_CHECK_ARG(!timestamp, "There can only be one timestamp column.");
      timestamp = name;
    }
  }
  LUMORA_CHECK_ARG(timestamp.has_value(),
                   "There has to be a timestamp column in order to use temporal tracking "
                   "relationships.");
  return *timestamp;
}

}  // namespace

BlockList FeatureComposer::makeFeatureBlocks(const ColumnDataTypes& data_types,
                                             const std::set<std::string>& label_columns,
                                             const TemporalRelationships& relationships,
                                             const MetadataVectors& metadata_vectors,
                                             dataset::TemporalTrackers& temporal_trackers,
                                             bool should_update_history,
                                             const TabularOptions& options) {
  // Non-temporal blocks always come first; temporal_trackers is only touched by the temporal part.
  BlockList blocks = makeNonTemporalFeatureBlocks(data_types, label_columns, relationships,
                                                  metadata_vectors, options);
  // Without relationships the table needs no date column, since timestampColumn is never called.
  if (!relationships.empty()) {
    BlockList temporal = makeTemporalFeatureBlocks(data_types, relationships, metadata_vectors,
                                                   temporal_trackers, should_update_history,
                                                   options);
    blocks.insert(blocks.end(), temporal.begin(), temporal.end());
  }
  return blocks;
}

BlockList FeatureComposer::makeNonTemporalFeatureBlocks(const ColumnDataTypes& data_types,
                                                        const std::set<std::string>& label_columns,
                                                        const TemporalRelationships& relationships,
                                                        const MetadataVectors& metadata_vectors,
                                                        const TabularOptions& options) {
  std::unordered_set<std::string> columns = ordinaryColumns(data_types, relationships);
  BlockList blocks;
  std::vector<dataset::HashedColumnSpec> tabular_columns;

  // data_types is ordered by name, so the blocks and pooled specs follow ascending column names.
  for (const auto& [name, type] : data_types) {
    // Label columns and names that nonTemporalColumns dropped get no block here.
    if (!columns.contains(name) || label_columns.contains(name)) {
      continue;
    }
    if (auto categorical = asCategorical(type)) {
      auto vectors = metadata_vectors.find(name);
      // The metadata block needs both the column's metadata flag and vectors under its name; it
      // comes on top of the block added below, so such a column yields two blocks.
      if (vectors != metadata_vectors.end() && categorical->metadata()) {
        blocks.push_back(dataset::MetadataCategoricalBlock::make(name, vectors->second,
                                                                 categorical->delimiter()));
      }
      // A delimited column holds several values per cell and goes to a text block that splits on
      // the delimiter, encodes unigrams and keeps case; a single-valued column is hashed with the
      // others in the pooled block.
      if (auto delimiter = categorical->delimiter()) {
        blocks.push_back(dataset::TextBlock::make(
            name, dataset::NaiveSplitTokenizer::make(*delimiter), dataset::NGramEncoder::make(1),
            /* lowercase= */ false, kFullRange));
      } else {
        tabular_columns.push_back(dataset::HashedColumnSpec::categorical(name));
      }
    } else if (auto numerical = asNumerical(type)) {
      // numericalSpec throws for a non-finite range, so no block list is returned for such a
      // table.
      tabular_columns.push_back(numericalSpec(name, *numerical));
    } else if (auto text = asText(type)) {
      blocks.push_back(dataset::TextBlock::make(name, text->tokenizer(), text->encoder(),
                                                text->lowercase(), kFullRange));
    } else if (asDate(type)) {
      blocks.push_back(dataset::DateBlock::make(name));
    } else if (auto sequence = asSequence(type)) {
      blocks.push_back(dataset::SequenceBlock::make(name, sequence->delimiter(), kFullRange));
    }
    // Node ids and neighbours are featurized by the graph factory.
  }

  // Added even when no column fed it, so the non-temporal part always ends with this block.
  blocks.push_back(dataset::TabularHashFeatures::make(std::move(tabular_columns), kFullRange,
                                                      options.contextual_columns));
  return blocks;
}

BlockList FeatureComposer::makeTemporalFeatureBlocks(const ColumnDataTypes& data_types,
                                                     const TemporalRelationships& relationships,
                                                     const MetadataVectors& metadata_vectors,
                                                     dataset::TemporalTrackers& temporal_trackers,
                                                     bool should_update_history,
                                                     const TabularOptions& options) {
  // The timestamp and granularity are resolved once, before any block is made, so a missing or
  // doubled date column fails before the trackers are asked for histories.
  std::string timestamp = timestampColumn(data_types);
  TimeGranularity granularity = timeGranularityFromString(options.time_granularity);
  uint32_t lookahead = options.lookahead;

  BlockList blocks;
  // Counts configs, not keys: key A with two configs and key B with one get ids 0, 1 and 2, and
  // both blocks of a metadata pair share one id.
  uint32_t tracking_id = 0;
  for (const auto& [key, configs] : relationships) {
    // Every key must be a column, though its type is not checked here.
    LUMORA_CHECK_ARG(data_types.contains(key),
                     "The tracking key '" + key + "' is not found in data_types.");
    for (const TemporalConfig& config : configs) {
      if (config.isCategorical()) {
        auto vectors = metadata_vectors.find(config.column_name);
        // A pair needs both use_metadata and vectors for the tracked column; without vectors a
        // single block without metadata is made.
        bool with_metadata = config.use_metadata && vectors != metadata_vectors.end();
        // Both blocks of a doubled pair read one history. Only the second records the row:
        // recording twice would store each row twice and let the second block read the row's
        // own items in training, which prediction never does.
        blocks.push_back(makeTemporalCategoricalBlock(
            tracking_id, data_types, key, timestamp, config, temporal_trackers,
            should_update_history && !with_metadata, granularity, lookahead));
        if (with_metadata) {
          blocks.push_back(makeTemporalCategoricalBlock(
              tracking_id, data_types, key, timestamp, config, temporal_trackers,
              should_update_history, granularity, lookahead, vectors->second));
        }
      } else {
        blocks.push_back(makeTemporalNumericalBlock(tracking_id, data_types, key, timestamp,
                                                    config, temporal_trackers,
                                                    should_update_history, granularity,
                                                    lookahead));
      }
      // Incremented once per config, after the one or two blocks it made.
      tracking_id++;
    }
  }
  return blocks;
}

std::shared_ptr<dataset::Block> FeatureComposer::makeTemporalCategoricalBlock(
    uint32_t tracking_id, const ColumnDataTypes& data_types, const std::string& key,
    const std::string& timestamp_column, const TemporalConfig& config,
    dataset::TemporalTrackers& temporal_trackers, bool should_update_history,
    TimeGranularity granularity, uint32_t lookahead,
    dataset::PreprocessedVectorsPtr item_metadata) {
  // The tracked column must exist and be categorical; checkCategorical then supplies the fields
  // the block reads.
  auto tracked = data_types.find(config.column_name);
  LUMORA_CHECK_ARG(tracked != data_types.end(),
                   error_msg::trackedColumnNotFound(config.column_name));
  auto categorical = asCategorical(tracked->second);
  LUMORA_CHECK_ARG(categorical != nullptr,
                   "temporal.categorical can only be used with categorical columns.");
  CategoricalTemporalConfig fields = config.checkCategorical();

  // Lag in seconds, the granularity's seconds times lookahead, widened to 64 bits before
  // multiplying: e.g. 86400 seconds and lookahead 7 give 604800.
  uint64_t time_lag =
      uint64_t{dataset::trackingGranularitySeconds(static_cast<uint32_t>(granularity))} *
      lookahead;
  // The history comes from itemHistoryCollection by tracking id; for a metadata pair this runs
  // twice with the same id.
  return dataset::UserItemHistoryBlock::make(
      key, fields.column_name, timestamp_column,
      temporal_trackers.itemHistoryCollection(tracking_id), fields.track_last_n, kFullRange,
      should_update_history, fields.column_known_during_inference, categorical->delimiter(),
      time_lag, std::move(item_metadata));
}

std::shared_ptr<dataset::Block> FeatureComposer::makeTemporalNumericalBlock(
    uint32_t tracking_id, const ColumnDataTypes& data_types, const std::string& key,
    const std::string& timestamp_column, const TemporalConfig& config,
    dataset::TemporalTrackers& temporal_trackers, bool should_update_history,
    TimeGranularity granularity, uint32_t lookahead) {
  // Same presence check as the categorical path, but the column must be numerical and
  // checkNumerical supplies the fields.
  auto tracked = data_types.find(config.column_name);
  LUMORA_CHECK_ARG(tracked != data_types.end(),
                   error_msg::trackedColumnNotFound(config.column_name));
  LUMORA_CHECK_ARG(asNumerical(tracked->second) != nullptr,
                   "temporal.numerical can only be used with numerical columns.");
  NumericalTemporalConfig fields = config.checkNumerical();

  // Granularity and lookahead go to the tracker itself, together with the history length, and no
  // lag is computed here.
  auto tracker = temporal_trackers.quantityHistoryTracker(
      tracking_id, static_cast<uint32_t>(granularity), lookahead, fields.history_length);
  return dataset::UserCountHistoryBlock::make(key, fields.column_name, timestamp_column,
                                              std::move(tracker), should_update_history,
                                              fields.column_known_during_inference);
}

}  // namespace lumora::automl::data
