/*
 * Builds the featurizers of a tabular model and keeps the state they share. The constructor first
 * featurizes each categorical column's metadata file into a map from key to vector. It then
 * expands tracked column names into temporal configs and makes two featurizers from the same
 * metadata vectors and temporal state. The labelled one holds the input group plus the caller's
 * label groups and updates temporal history; the unlabelled one holds the input group only and
 * does not update it. Loaders and batch calls send rows through one of the two, and metadata
 * updates replace entries in the shared maps. save and load handle the featurizers, maps, temporal
 * state, types, label columns and options in one fixed order.
 */
#include "lumora/automl/data/TabularDatasetFactory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <limits>
#include <stdexcept>

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/CategoricalMetadataConfig.h"
#include "lumora/automl/data/ErrorMessages.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/dataset/views/MapBatchRef.h"
#include "lumora/engine/nn/tensor_conversion.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

namespace {

constexpr const char* kClassName = "TabularDatasetFactory";

// Every loader here featurizes this many lines per call, which is also the batch size of the
// metadata chunks below.
constexpr uint64_t kLinesPerFeaturization = dataset::DatasetLoader::kDefaultFeaturizationBatchSize;

/// Metadata files are read this many batches of 2048 rows at a time, so the vectors of one chunk
/// move into the map before the next chunk is featurized.
constexpr uint64_t kMetadataBatchesPerLoad = 64;

/// Periods of history kept per numerical column tracked by name, per period of lookahead.
constexpr uint64_t kHistoryPeriodsPerLookahead = 4;

/// `track_last_n` of the autotuned configs of a categorical column tracked by name.
constexpr uint32_t kAutotunedTrackLastN[] = {1, 2, 5, 10, 25};

/// The autotuned config whose tracked items also bring their metadata.
constexpr uint32_t kAutotunedTrackLastNWithMetadata = 5;

/// A saved map entry takes at least its name's u64 length and a u32 pointer id or type tag.
constexpr uint64_t kMinSavedEntryBytes = sizeof(uint64_t) + sizeof(uint32_t);

// Each call draws a new seed from the global generator.
dataset::DatasetShuffleConfig defaultShuffleConfig() {
  return dataset::DatasetShuffleConfig(dataset::DatasetShuffleConfig::kDefaultMinVecsInBuffer,
                                       nextRandomSeed());
}

/// Reads a featurizer pointer as saved: the exact-type marker, then the shared reference.
std::shared_ptr<dataset::TabularFeaturizer> loadFeaturizer(cereal::BinaryInputArchive& archive,
                                                           const char* field) {
  // A tag of 0 marks a null pointer, and the other accepted value is cereal's exact-type marker.
  // Any other tag is refused, so only a featurizer saved as its own exact type is read.
  uint32_t tag = 0;
  archive(tag);
  LUMORA_CHECK_STATE(tag != 0,
                     fmt::format("Unable to load {}: the {} is missing.", kClassName, field));
  LUMORA_CHECK_STATE(tag == cereal::detail::msb2_32bit,
                     fmt::format("Unable to load {}: unexpected type tag {:#x} of the {}.",
                                 kClassName, tag, field));
  std::shared_ptr<dataset::TabularFeaturizer> featurizer;
  // The wrapper reads the pointer id and, the first time that id appears, the body. A repeated id
  // returns the object already read.
  archive(cereal::memory_detail::make_ptr_wrapper(featurizer));
  LUMORA_CHECK_STATE(featurizer != nullptr,
                     fmt::format("Unable to load {}: the {} is missing.", kClassName, field));
  return featurizer;
}

// The count and the least number of bytes one entry takes go to checkCount before any loop runs
// over that count.
uint64_t loadCount(cereal::BinaryInputArchive& archive, uint64_t min_entry_bytes,
                   const char* field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  archive::checkCount(count, min_entry_bytes, kClassName, field);
  return count;
}

}  // namespace

// num_label_groups_ records how many trailing groups of the labelled featurizer are labels, and
// featurizeTrainingBatch uses it to split tensors.
TabularDatasetFactory::TabularDatasetFactory(
    ColumnDataTypes data_types, const UserTemporalRelationships& temporal_tracking_relationships,
    std::vector<dataset::BlockGroup> label_block_groups, std::set<std::string> label_col_names,
    const TabularOptions& options, bool force_parallel)
    : data_types_(std::move(data_types)),
      label_columns_(std::move(label_col_names)),
      num_label_groups_(static_cast<uint32_t>(label_block_groups.size())),
      options_(options) {
  // Every input feature is folded modulo input_dim.
  LUMORA_CHECK_ARG(options_.input_dim > 0, "The input dimension (input_dim) must be at least 1.");

  // Metadata is built before the featurizers because makeFeatureBlocks reads metadata_vectors_.
  for (const auto& [name, type] : data_types_) {
    auto categorical = asCategorical(type);
    if (categorical && categorical->metadata()) {
      metadata_vectors_[name] = makeMetadata(name, *categorical);
    }
  }

  TemporalRelationships relationships = expandRelationships(temporal_tracking_relationships);
  // With any temporal relationship, rows are featurized one after another unless force_parallel is
  // set.
  bool parallel = force_parallel || relationships.empty();

  // Both featurizers share temporal_state_, but only this one writes history to it.
  labeled_featurizer_ = makeFeaturizer(relationships, /* should_update_history= */ true,
                                       std::move(label_block_groups), parallel);
  // The unlabelled featurizer gets no label groups, so it has exactly one group, the input group,
  // which load later checks.
  unlabeled_featurizer_ =
      makeFeaturizer(relationships, /* should_update_history= */ false, {}, parallel);
}

std::shared_ptr<TabularDatasetFactory> TabularDatasetFactory::make(
    ColumnDataTypes data_types, const UserTemporalRelationships& temporal_tracking_relationships,
    std::vector<dataset::BlockGroup> label_block_groups, std::set<std::string> label_col_names,
    const TabularOptions& options, bool force_parallel) {
  return std::make_shared<TabularDatasetFactory>(
      std::move(data_types), temporal_tracking_relationships, std::move(label_block_groups),
      std::move(label_col_names), options, force_parallel);
}

TemporalRelationships TabularDatasetFactory::expandRelationships(
    const UserTemporalRelationships& relationships) const {
  TemporalRelationships expanded;
  // Explicit configs pass through unchanged, and column names are replaced by the configs chosen
  // below for the column's type.
  for (const auto& [key, entries] : relationships) {
    std::vector<TemporalConfig> configs;
    for (const TemporalRelationshipEntry& entry : entries) {
      if (const auto* config = std::get_if<TemporalConfig>(&entry)) {
        configs.push_back(*config);
        continue;
      }
      const std::string& column = std::get<std::string>(entry);
      auto found = data_types_.find(column);
      LUMORA_CHECK_ARG(found != data_types_.end(), error_msg::trackedColumnNotFound(column));
      if (asNumerical(found->second)) {
        // The history is counted in 64 bits so that 4 × lookahead cannot wrap before the check. A
        // lookahead of 0 is treated as 1, giving 4 periods, and a lookahead of 3 gives 12.
        uint64_t history_length =
            kHistoryPeriodsPerLookahead * std::max<uint64_t>(options_.lookahead, 1);
        LUMORA_CHECK_ARG(history_length <= std::numeric_limits<uint32_t>::max(),
                         fmt::format("The tracked column '{}' would keep a history of {} periods "
                                     "(4 x lookahead), more than 4294967295; the lookahead must "
                                     "be at most 1073741823.",
                                     column, history_length));
        configs.push_back(TemporalConfig::numerical(column, static_cast<uint32_t>(history_length)));
      } else if (asCategorical(found->second)) {
        // Each categorical column name becomes five configs, tracking the last 1, 2, 5, 10 and 25
        // items. Only the one tracking the last 5 items brings metadata.
        for (uint32_t track_last_n : kAutotunedTrackLastN) {
          configs.push_back(TemporalConfig::categorical(
              column, track_last_n, /* column_known_during_inference= */ false,
              /* use_metadata= */ track_last_n == kAutotunedTrackLastNWithMetadata));
        }
      } else {
        throw std::invalid_argument(column +
                                    " is neither numerical nor categorical. Only numerical and "
                                    "categorical columns can be tracked temporally.");
      }
    }
    // Every entry either adds configs or throws, so configs is empty only for a key with no
    // entries, and such a key is left out.
    if (!configs.empty()) {
      expanded[key] = std::move(configs);
    }
  }
  return expanded;
}

std::shared_ptr<dataset::TabularFeaturizer> TabularDatasetFactory::makeFeaturizer(
    const TemporalRelationships& relationships, bool should_update_history,
    std::vector<dataset::BlockGroup> label_block_groups, bool parallel) {
  BlockList blocks = FeatureComposer::makeFeatureBlocks(data_types_, label_columns_, relationships,
                                                        metadata_vectors_, temporal_state_,
                                                        should_update_history, options_);
  std::vector<dataset::BlockGroup> groups;
  groups.reserve(1 + label_block_groups.size());
  // Group 0 is always the input group, followed by the label groups in the caller's order.
  // featurizeTrainingBatch splits tensors on this layout.
  groups.emplace_back(std::move(blocks), options_.input_dim);
  for (dataset::BlockGroup& group : label_block_groups) {
    groups.push_back(std::move(group));
  }
  return dataset::TabularFeaturizer::make(std::move(groups), /* has_header= */ true,
                                          options_.delimiter, parallel);
}

// Reads one column's metadata file into vectors keyed by the key column's text. Group 0 featurizes
// the other columns, and group 1 maps the key string to a vocabulary id.
dataset::PreprocessedVectorsPtr TabularDatasetFactory::makeMetadata(
    const std::string& column, const CategoricalDataType& type) {
  const CategoricalMetadataConfigPtr& config = type.metadata();
  LUMORA_CHECK_ARG(config != nullptr, "The given categorical column (" + column +
                                          ") does not have a metadata config.");

  // Line by line: metadata files are not joined across quoted line breaks.
  auto source = dataset::FileDataSource::make(config->filename());

  BlockList input_blocks = FeatureComposer::makeNonTemporalFeatureBlocks(
      config->dataTypes(), {config->keyColumnName()}, /* relationships= */ {},
      /* metadata_vectors= */ {}, options_);
  // Only this vocabulary turns the key block's ids back into key strings below.
  auto vocabulary = dataset::ThreadSafeVocabulary::make();
  auto key_block = dataset::StringLookupCategoricalBlock::make(config->keyColumnName(), vocabulary);

  std::vector<dataset::BlockGroup> groups;
  groups.emplace_back(std::move(input_blocks), options_.input_dim);
  groups.emplace_back(BlockList{key_block});
  auto featurizer = dataset::TabularFeaturizer::make(std::move(groups), /* has_header= */ true,
                                                     config->delimiter(), /* parallel= */ true);
  // The featurizer is kept so that updateMetadata can featurize new rows the same way.
  metadata_featurizers_[column] = featurizer;

  // The rows are not shuffled, so they come back in file order, and the last row of a repeated key
  // wins.
  dataset::DatasetLoader loader(source, featurizer, /* shuffle= */ false, defaultShuffleConfig(),
                                kLinesPerFeaturization);
  std::unordered_map<std::string, TarnVector> vectors;
  bool loaded_any = false;
  // Each chunk is at most 64 batches of 2048 rows, that is 131072 rows, and loadSome returns
  // nothing once the file is exhausted.
  while (auto datasets = loader.loadSome(kLinesPerFeaturization, kMetadataBatchesPerLoad,
                                         /* verbose= */ true)) {
    LUMORA_CHECK_STATE(
        datasets->size() == 2,
        "The featurizer for preprocessed vectors should return only a single input and label");
    loaded_any = true;
    dataset::InMemoryDataset& inputs = *(*datasets)[0];
    dataset::InMemoryDataset& keys = *(*datasets)[1];
    // Input batch b and key batch b hold the same rows in the same order, so index i pairs a row
    // with its key.
    for (uint64_t b = 0; b < inputs.numBatches(); b++) {
      TarnBatch& input_batch = inputs[b];
      const TarnBatch& key_batch = keys[b];
      for (uint32_t i = 0; i < input_batch.getBatchSize(); i++) {
        const TarnVector& key_vector = key_batch[i];
        // The key block adds exactly one feature per row, even for an empty cell.
        LUMORA_CHECK_STATE(key_vector.len > 0 && key_vector.active_neurons != nullptr,
                           "A metadata row has no key.");
        // The single active feature is the key's vocabulary id, which is turned back into the key
        // text.
        std::string key = vocabulary->getString(key_vector.active_neurons[0], "[UNSEEN CLASS]");
        // A later row with the same key replaces the earlier one.
        vectors.insert_or_assign(std::move(key), std::move(input_batch[i]));
      }
    }
  }
  // A metadata file with no data rows is refused.
  LUMORA_CHECK_ARG(loaded_any, "Did not find any data to load from the data source.");
  // The vectors carry the input group's dimension, options_.input_dim, as the width of the
  // metadata feature.
  return dataset::PreprocessedVectors::make(std::move(vectors),
                                            featurizer->getDimensions().front());
}

std::unique_ptr<dataset::DatasetLoader> TabularDatasetFactory::getDatasetLoader(
    const dataset::DataSourcePtr& data_source, bool training,
    std::optional<dataset::DatasetShuffleConfig> shuffle_config) {
  LUMORA_CHECK_ARG(data_source != nullptr, "A data source is required, not None.");
  // A seed is drawn only when none was given, so a given configuration leaves the global
  // generator where it was.
  dataset::DatasetShuffleConfig config = shuffle_config ? *shuffle_config : defaultShuffleConfig();
  auto csv_source = dataset::CsvDataSource::make(data_source, options_.delimiter);
  return std::make_unique<dataset::DatasetLoader>(csv_source, labeled_featurizer_, training, config,
                                                  kLinesPerFeaturization);
}

std::unique_ptr<dataset::DatasetLoader> TabularDatasetFactory::getUnlabeledDatasetLoader(
    const dataset::DataSourcePtr& data_source) {
  LUMORA_CHECK_ARG(data_source != nullptr, "A data source is required, not None.");
  // The loader does not shuffle, and rows go through the featurizer that leaves temporal history
  // unchanged.
  dataset::DatasetShuffleConfig config = defaultShuffleConfig();
  auto csv_source = dataset::CsvDataSource::make(data_source, options_.delimiter);
  return std::make_unique<dataset::DatasetLoader>(csv_source, unlabeled_featurizer_,
                                                  /* shuffle= */ false, config,
                                                  kLinesPerFeaturization);
}

tarn::nn::TensorList TabularDatasetFactory::featurizeInputBatch(
    const dataset::MapInputBatch& inputs) {
  dataset::MapBatchRef batch(inputs);
  // The unlabelled featurizer has one group, so this yields one batch and one tensor.
  std::vector<TarnBatch> batches = unlabeled_featurizer_->featurizeBatch(batch);
  return tarn::nn::convertBatch(std::move(batches), unlabeled_featurizer_->getDimensions());
}

std::pair<tarn::nn::TensorList, tarn::nn::TensorList> TabularDatasetFactory::featurizeTrainingBatch(
    const dataset::MapInputBatch& batch) {
  dataset::MapBatchRef rows(batch);
  std::vector<TarnBatch> batches = labeled_featurizer_->featurizeBatch(rows);
  std::vector<uint32_t> dims = labeled_featurizer_->getDimensions();
  // For example, with one input group and two label groups, dims has 3 entries and num_inputs is
  // 1, so tensor 0 is the input and tensors 1 and 2 are the labels.
  const size_t num_inputs = dims.size() - num_label_groups_;

  tarn::nn::TensorList inputs;
  tarn::nn::TensorList labels;
  inputs.reserve(num_inputs);
  labels.reserve(num_label_groups_);
  for (size_t i = 0; i < dims.size(); i++) {
    auto tensor = tarn::nn::Tensor::convert(std::move(batches[i]), dims[i]);
    (i < num_inputs ? inputs : labels).push_back(std::move(tensor));
  }
  return {std::move(inputs), std::move(labels)};
}

// Returns the columns that are not labels, together with their types.
ColumnDataTypes TabularDatasetFactory::inputDataTypes() const {
  ColumnDataTypes input_types;
  for (const auto& [name, type] : data_types_) {
    if (!label_columns_.contains(name)) {
      input_types.emplace(name, type);
    }
  }
  return input_types;
}

const std::shared_ptr<dataset::TabularFeaturizer>& TabularDatasetFactory::checkMetadataColumn(
    const std::string& column) const {
  auto type = data_types_.find(column);
  auto categorical = type != data_types_.end() ? asCategorical(type->second) : nullptr;
  auto featurizer = metadata_featurizers_.find(column);
  // All four must hold: the column exists, it is categorical with a metadata config, and both of
  // its metadata maps have an entry.
  bool valid = categorical != nullptr && categorical->metadata() != nullptr &&
               featurizer != metadata_featurizers_.end() && metadata_vectors_.contains(column);
  LUMORA_CHECK_ARG(valid, "'" + column + "' is an invalid column.");
  // The reference points into metadata_featurizers_ and stays valid while that map is not changed.
  return featurizer->second;
}

const std::string& TabularDatasetFactory::metadataKey(const std::string& col_name,
                                                      const dataset::MapInput& update,
                                                      std::optional<size_t> row) const {
  // The caller must have checked col_name with checkMetadataColumn first, because at() and
  // metadata() are used here without checks.
  const std::string& key_column =
      asCategorical(data_types_.at(col_name))->metadata()->keyColumnName();
  auto key = update.find(key_column);
  if (key == update.end()) {
    // The row index appears only for batch updates. For example: "The metadata update in row 3 of
    // column 'x' has no value for its key column 'id'."
    throw std::invalid_argument(
        fmt::format("The metadata update{} of column '{}' has no value for its key column '{}'.",
                    row ? fmt::format(" in row {}", *row) : "", col_name, key_column));
  }
  return key->second;
}

void TabularDatasetFactory::updateMetadata(const std::string& col_name,
                                           const dataset::MapInput& update) {
  const auto& featurizer = checkMetadataColumn(col_name);
  dataset::MapSampleRef sample(update);
  // The first vector is the input group's, and it is the one stored. The key group's vector is not
  // used.
  std::vector<TarnVector> vectors = featurizer->featurizeSample(sample);
  // A row without the key column fails here, before anything is stored.
  const std::string& key = metadataKey(col_name, update, std::nullopt);
  // An existing key is replaced, and a new key is added.
  metadata_vectors_.at(col_name)->vectors.insert_or_assign(key, std::move(vectors.front()));
}

void TabularDatasetFactory::updateMetadataBatch(const std::string& col_name,
                                                const dataset::MapInputBatch& updates) {
  const auto& featurizer = checkMetadataColumn(col_name);
  dataset::MapBatchRef batch(updates);
  // The whole batch is featurized before anything is stored.
  std::vector<TarnBatch> batches = featurizer->featurizeBatch(batch);
  auto& vectors = metadata_vectors_.at(col_name)->vectors;
  TarnBatch& inputs = batches.front();
  // Rows are stored in order: a row without its key column fails after the rows before it.
  for (size_t i = 0; i < updates.size(); i++) {
    vectors.insert_or_assign(metadataKey(col_name, updates[i], i), std::move(inputs[i]));
  }
}

void TabularDatasetFactory::save(std::ostream& out) const {
  cereal::BinaryOutputArchive archive(out);
  save(archive);
}

// The object is made with new because its default constructor is private, which make_shared cannot
// reach.
std::shared_ptr<TabularDatasetFactory> TabularDatasetFactory::load(std::istream& in) {
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  std::shared_ptr<TabularDatasetFactory> factory(new TabularDatasetFactory());
  factory->load(archive);
  return factory;
}

void TabularDatasetFactory::save(cereal::BinaryOutputArchive& archive) const {
  // The featurizers come first and the maps after them, the same order load reads them in.
  archive(labeled_featurizer_, unlabeled_featurizer_);

  // Each map is written as a u64 count followed by its entries. The iteration order does not
  // matter, because load rebuilds the maps by key.
  archive(cereal::make_size_tag(static_cast<uint64_t>(metadata_featurizers_.size())));
  for (const auto& [column, featurizer] : metadata_featurizers_) {
    archive(column, featurizer);
  }
  archive(cereal::make_size_tag(static_cast<uint64_t>(metadata_vectors_.size())));
  for (const auto& [column, vectors] : metadata_vectors_) {
    archive(column, vectors);
  }

  temporal_state_.save(archive);

  archive(cereal::make_size_tag(static_cast<uint64_t>(data_types_.size())));
  for (const auto& [column, type] : data_types_) {
    archive(column, type);
  }
  archive(cereal::make_size_tag(static_cast<uint64_t>(label_columns_.size())));
  for (const std::string& column : label_columns_) {
    archive(column);
  }

  // The options come last, after the label columns.
  options_.save(archive);
}

// Everything is read into locals first, and the members change only after the group checks at the
// end.
void TabularDatasetFactory::load(cereal::BinaryInputArchive& archive) {
  std::shared_ptr<dataset::TabularFeaturizer> labeled;
  std::shared_ptr<dataset::TabularFeaturizer> unlabeled;
  std::unordered_map<std::string, std::shared_ptr<dataset::TabularFeaturizer>> featurizers;
  MetadataVectors metadata_vectors;
  dataset::TemporalTrackers temporal_state;
  ColumnDataTypes data_types;
  std::set<std::string> label_columns;
  TabularOptions options;

  try {
    labeled = loadFeaturizer(archive, "labeled featurizer");
    unlabeled = loadFeaturizer(archive, "unlabeled featurizer");

    uint64_t num_featurizers = loadCount(archive, kMinSavedEntryBytes, "metadata_featurizers");
    for (uint64_t i = 0; i < num_featurizers; i++) {
      std::string column;
      archive::loadString(archive, column, kClassName, "metadata_featurizers");
      featurizers[std::move(column)] = loadFeaturizer(archive, "metadata featurizer");
    }

    uint64_t num_vectors = loadCount(archive, kMinSavedEntryBytes, "metadata_vectors");
    for (uint64_t i = 0; i < num_vectors; i++) {
      std::string column;
      archive::loadString(archive, column, kClassName, "metadata_vectors");
      // The metadata blocks read earlier hold the same vectors.
      dataset::PreprocessedVectorsPtr vectors =
          archive::loadSharedOrNull<dataset::PreprocessedVectors>(archive, kClassName,
                                                                  "metadata_vectors");
      LUMORA_CHECK_STATE(vectors != nullptr,
                         "Unable to load TabularDatasetFactory: null metadata vectors.");
      metadata_vectors[std::move(column)] = std::move(vectors);
    }

    temporal_state.load(archive);

    uint64_t num_types = loadCount(archive, kMinSavedEntryBytes, "data_types");
    for (uint64_t i = 0; i < num_types; i++) {
      std::string column;
      archive::loadString(archive, column, kClassName, "data_types");
      data_types[std::move(column)] =
          archive::loadPolymorphic<DataType>(archive, kClassName, "data_types");
    }

    // A label entry is only a string, so it takes at least its u64 length.
    uint64_t num_labels = loadCount(archive, sizeof(uint64_t), "label_columns");
    for (uint64_t i = 0; i < num_labels; i++) {
      std::string column;
      archive::loadString(archive, column, kClassName, "label_columns");
      label_columns.insert(std::move(column));
    }

    options.load(archive);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever a corrupted input makes a reader throw reaches callers as a load failure.
    throw std::runtime_error(fmt::format("Unable to load {}: {}", kClassName, e.what()));
  }

  // Every factory has exactly one input group, followed by its label groups.
  LUMORA_CHECK_STATE(labeled->getNumDatasets() >= 2,
                     "Unable to load TabularDatasetFactory: the labeled featurizer has no label "
                     "groups.");
  // The unlabelled featurizer must consist only of the input group.
  LUMORA_CHECK_STATE(unlabeled->getNumDatasets() == 1,
                     "Unable to load TabularDatasetFactory: the unlabeled featurizer must have "
                     "exactly one group.");

  // The record has been read and checked, so all members are replaced together.
  labeled_featurizer_ = std::move(labeled);
  unlabeled_featurizer_ = std::move(unlabeled);
  metadata_featurizers_ = std::move(featurizers);
  metadata_vectors_ = std::move(metadata_vectors);
  temporal_state_ = std::move(temporal_state);
  data_types_ = std::move(data_types);
  label_columns_ = std::move(label_columns);
  // The label group count is not saved. It is derived from the loaded featurizer, so 3 groups give
  // 2 label groups.
  num_label_groups_ = labeled_featurizer_->getNumDatasets() - 1;
  options_ = std::move(options);
}

}  // namespace lumora::automl::data
