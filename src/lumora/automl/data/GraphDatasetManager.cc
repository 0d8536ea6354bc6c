/*
 * Builds and keeps the featurizers of a graph node classifier, all tied to one graph store.
 * makeGraphBlocks creates the store with its builder, neighbour-token and neighbour-vector blocks.
 * The constructor puts the builder alone in an indexing featurizer, and puts the other two, beside
 * the tabular blocks and the label, in the labelled and inference featurizers. A source must be
 * indexed before its rows are featurized, because featurization reads nodes and neighbours from
 * the store that indexing fills. save writes the featurizers before the store; load rebuilds
 * everything into locals, checks that every graph block holds that one store, and only then
 * replaces the members.
 */
#include "lumora/automl/data/GraphDatasetManager.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/automl/data/ErrorMessages.h"
#include "lumora/automl/data/FeatureComposer.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/dataset/views/MapBatchRef.h"
#include "lumora/engine/nn/tensor_conversion.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

namespace {

// Names the class in every load error message of this file.
constexpr const char* kClassName = "GraphDatasetManager";

/// The manager owns its featurizers, so a valid record never refers back to one of them from
/// elsewhere; refusing such references keeps a corrupted id from handing the loader an object of
/// another class.
bool isNeverAReference(const void* /* object */) { return false; }

// Loads one featurizer of exactly the TabularFeaturizer type, turns a null record into an error,
// and checks its group count against what the constructor builds, so a record with the wrong
// layout fails here rather than during featurization.
std::shared_ptr<dataset::TabularFeaturizer> loadFeaturizer(cereal::BinaryInputArchive& archive,
                                                           std::string_view field,
                                                           uint32_t num_groups) {
  auto featurizer = archive::loadSameTypePointerOrNull<dataset::TabularFeaturizer>(
      archive, kClassName, field, &isNeverAReference);
  if (featurizer == nullptr) {
    archive::throwNullPointer(kClassName, field);
  }
  // getNumDatasets counts the featurizer's block groups: 1 for the builder, 3 for labelled
  // (features, neighbours, label), 2 for inference.
  LUMORA_CHECK_STATE(featurizer->getNumDatasets() == num_groups,
                     fmt::format("Unable to load GraphDatasetManager: field '{}' has {} block "
                                 "groups instead of {}.",
                                 field, featurizer->getNumDatasets(), num_groups));
  return featurizer;
}

/**
 * Throws unless every graph block of `featurizers` holds `graph` and each of the three kinds is
 * present: indexing, clearing and featurization must all act on the manager's store.
 */
void checkGraphBlocksShare(const std::vector<const dataset::TabularFeaturizer*>& featurizers,
                           const dataset::GraphInfo* graph) {
  // One flag per graph block kind, plus a running "all point at graph" flag that any mismatch
  // clears for good.
  bool has_builder = false;
  bool has_tokens = false;
  bool has_vectors = false;
  bool shared = true;
  for (const dataset::TabularFeaturizer* featurizer : featurizers) {
    for (const dataset::BlockGroup& group : featurizer->blockGroups()) {
      for (const auto& block : group.blocks()) {
        // The casts are tried in turn on every block of every group; tabular and label blocks
        // match none of them and are ignored. For example, if the inference featurizer's
        // NeighborTokensBlock held a different store, shared would become false and the second
        // check would throw.
        if (auto builder = std::dynamic_pointer_cast<dataset::GraphBuilderBlock>(block)) {
          has_builder = true;
          shared &= builder->graph().get() == graph;
        } else if (auto tokens = std::dynamic_pointer_cast<dataset::NeighborTokensBlock>(block)) {
          has_tokens = true;
          shared &= tokens->graph().get() == graph;
        } else if (auto vectors =
                       std::dynamic_pointer_cast<dataset::NormalizedNeighborVectorsBlock>(block)) {
          has_vectors = true;
          shared &= vectors->graph().get() == graph;
        }
      }
    }
  }
  // The three kinds may come from different featurizers; the check only needs each to appear
  // somewhere among them.
  LUMORA_CHECK_STATE(has_builder && has_tokens && has_vectors,
                     "Unable to load GraphDatasetManager: a graph block is missing.");
  LUMORA_CHECK_STATE(shared,
                     "Unable to load GraphDatasetManager: the graph blocks do not all hold the "
                     "manager's graph store.");
}

}  // namespace

// data_types is walked in name order, so when several columns share the node-id or neighbours
// type, the last one wins. Every numerical column becomes a feature, including the target if it is
// typed numerical. Example: a, b numerical, id node id, nbrs neighbours and y categorical give
// features [a, b] and a store of dimension 2.
GraphBlocks makeGraphBlocks(const ColumnDataTypes& data_types) {
  std::optional<std::string> node_id_column;
  std::optional<std::string> neighbors_column;
  std::vector<dataset::ColumnIdentifier> feature_columns;
  for (const auto& [column, type] : data_types) {
    if (asNodeID(type)) {
      node_id_column = column;
    } else if (asNeighbors(type)) {
      neighbors_column = column;
    } else if (asNumerical(type)) {
      feature_columns.emplace_back(column);
    }
  }
  LUMORA_CHECK_ARG(node_id_column && neighbors_column,
                   "A graph needs a node id column and a neighbors column in data_types.");

  GraphBlocks blocks;
  // The feature count is read here, before feature_columns is moved into the builder's columns on
  // the next statement; swapping the two would size the store from an emptied vector.
  blocks.graph = dataset::GraphInfo::make(feature_columns.size());
  blocks.builder = dataset::GraphBuilderBlock::make(
      dataset::GraphBuilderColumns{*node_id_column, *neighbors_column, std::move(feature_columns)},
      blocks.graph);
  // Both neighbour blocks key on the node-id column only; they look up the node's neighbours and
  // features in the shared store rather than reading the neighbours column.
  blocks.neighbor_tokens = dataset::NeighborTokensBlock::make(*node_id_column, blocks.graph);
  blocks.neighbor_vectors =
      dataset::NormalizedNeighborVectorsBlock::make(*node_id_column, blocks.graph);
  return blocks;
}

GraphDatasetManager::GraphDatasetManager(ColumnDataTypes data_types, std::string target_column,
                                         uint32_t n_target_classes, const TabularOptions& options)
    : data_types_(std::move(data_types)),
      target_column_(std::move(target_column)),
      n_target_classes_(n_target_classes),
      delimiter_(options.delimiter) {
  // Zero classes would give the label block an empty class range.
  LUMORA_CHECK_ARG(n_target_classes_ >= 1, error_msg::sizeBelowOne("n_target_classes"));
  GraphBlocks graph_blocks = makeGraphBlocks(data_types_);
  graph_ = graph_blocks.graph;

  // The target is passed as the only label column so it gets no feature block. With no
  // relationships or metadata, only non-temporal blocks come back, and node-id and neighbours
  // columns add nothing.
  BlockList feature_blocks = FeatureComposer::makeNonTemporalFeatureBlocks(
      data_types_, {target_column_}, /* relationships= */ {}, /* metadata_vectors= */ {}, options);
  // Node id, neighbours and target leave no column for node features. This test comes after the
  // composer, so the composer's own errors are raised first.
  if (data_types_.size() == 3) {
    throw std::invalid_argument(
        "Must specify a column with features other than neighbors, node ids, and target.");
  }

  // The builder featurizer holds only the builder block, so running a source through it fills the
  // store and yields no useful vectors.
  builder_featurizer_ = dataset::TabularFeaturizer::make(
      {dataset::BlockGroup({graph_blocks.builder})}, /* has_header= */ true, delimiter_,
      /* parallel= */ true);

  // Appending the neighbour-vector block makes the first input the node's own features followed by
  // its neighbours' normalised feature sum, all folded into kInputHashRange.
  feature_blocks.push_back(graph_blocks.neighbor_vectors);
  dataset::BlockGroup features(std::move(feature_blocks), kInputHashRange);
  dataset::BlockGroup neighbors({graph_blocks.neighbor_tokens});
  // No delimiter means each row carries exactly one class id, read as a number below
  // n_target_classes_.
  dataset::BlockGroup label({dataset::NumericalCategoricalBlock::make(
      target_column_, n_target_classes_, /* delimiter= */ std::nullopt,
      /* normalize_weights= */ false)});
  // features and neighbors are passed by copy here and moved only into the inference featurizer
  // afterwards; reversing these two calls would hand the labelled featurizer moved-from groups.
  labelled_featurizer_ = dataset::TabularFeaturizer::make({features, neighbors, std::move(label)},
                                                          /* has_header= */ true, delimiter_,
                                                          /* parallel= */ true);
  inference_featurizer_ = dataset::TabularFeaturizer::make(
      {std::move(features), std::move(neighbors)}, /* has_header= */ true, delimiter_,
      /* parallel= */ true);
}

// Shared-pointer factory; forwards its arguments to the constructor and throws what the
// constructor throws.
std::shared_ptr<GraphDatasetManager> GraphDatasetManager::make(ColumnDataTypes data_types,
                                                               std::string target_column,
                                                               uint32_t n_target_classes,
                                                               const TabularOptions& options) {
  return std::make_shared<GraphDatasetManager>(std::move(data_types), std::move(target_column),
                                               n_target_classes, options);
}

void GraphDatasetManager::index(const dataset::DataSourcePtr& source) {
  // Nothing is shuffled, so no rows need to wait in the buffer; the seed is still drawn so that
  // the global generator advances as with any default loader.
  dataset::DatasetLoader loader(source, builder_featurizer_, /* shuffle= */ false,
                                dataset::DatasetShuffleConfig(0, nextRandomSeed()),
                                dataset::DatasetLoader::kDefaultFeaturizationBatchSize);
  // The builder's output is empty vectors; each chunk is dropped as soon as its rows are in the
  // store instead of keeping a dataset of the whole source.
  bool any_rows = false;
  // Each pass featurizes one batch and adds its rows to the store as a side effect; the loop ends
  // when loadSome has nothing more to return.
  while (loader.loadSome(dataset::DatasetLoader::kDefaultFeaturizationBatchSize,
                         /* num_batches= */ 1, /* verbose= */ false)) {
    any_rows = true;
  }
  LUMORA_CHECK_ARG(any_rows, "Did not find any data to load from the data source.");
}

std::unique_ptr<dataset::DatasetLoader> GraphDatasetManager::indexAndGetLabeledDatasetLoader(
    const dataset::DataSourcePtr& source, bool shuffle,
    dataset::DatasetShuffleConfig shuffle_config) {
  // Wrapping once gives index and the returned loader the same CSV record splitting with the
  // manager's delimiter.
  auto csv_source = dataset::CsvDataSource::make(source, delimiter_);
  index(csv_source);
  // Indexing has read the source to its end; without the rewind, the loader would find no rows.
  csv_source->restart();
  return std::make_unique<dataset::DatasetLoader>(
      csv_source, labelled_featurizer_, shuffle, shuffle_config,
      dataset::DatasetLoader::kDefaultFeaturizationBatchSize);
}

// The inference featurizer yields one vector per group; conversion uses its dimensions [100000,
// 4294967295] to size the two tensors.
tarn::nn::TensorList GraphDatasetManager::featurizeInput(const dataset::MapInput& sample) {
  dataset::MapSampleRef sample_ref(sample);
  return tarn::nn::convertVectors(inference_featurizer_->featurizeSample(sample_ref),
                                  inference_featurizer_->getDimensions());
}

tarn::nn::TensorList GraphDatasetManager::featurizeInputBatch(
    const dataset::MapInputBatch& samples) {
  dataset::MapBatchRef batch_ref(samples);
  return tarn::nn::convertBatch(inference_featurizer_->featurizeBatch(batch_ref),
                                inference_featurizer_->getDimensions());
}

void GraphDatasetManager::save(cereal::BinaryOutputArchive& archive) const {
  // A size tag followed by name and type pairs in the map's name order, which load reads back one
  // entry at a time.
  archive(cereal::make_size_tag(static_cast<uint64_t>(data_types_.size())));
  for (const auto& [column, type] : data_types_) {
    archive(column, type);
  }
  // The builder featurizer is written before graph_, so cereal has already emitted the store's
  // body inside the builder block and graph_ goes out as a bare id.
  archive(target_column_, n_target_classes_, delimiter_, builder_featurizer_, labelled_featurizer_,
          inference_featurizer_, graph_);
}

void GraphDatasetManager::load(cereal::BinaryInputArchive& archive) {
  uint64_t num_types = 0;
  // The count comes from the archive, so it is bounded by checkCount before any entry is read.
  archive(cereal::make_size_tag(num_types));
  // Each entry takes at least its name's u64 length and the type's u32 id.
  archive::checkCount(num_types, sizeof(uint64_t) + sizeof(uint32_t), kClassName, "data_types");
  ColumnDataTypes data_types;
  for (uint64_t i = 0; i < num_types; i++) {
    std::string column;
    archive::loadString(archive, column, kClassName, "data_types");
    data_types[std::move(column)] =
        archive::loadPolymorphic<DataType>(archive, kClassName, "data_types");
  }
  std::string target_column;
  archive::loadString(archive, target_column, kClassName, "target_column");
  uint32_t n_target_classes = 0;
  char delimiter = 0;
  // Both are raw fixed-size values with no framing; the delimiter is one byte.
  archive(n_target_classes, delimiter);
  LUMORA_CHECK_STATE(n_target_classes >= 1,
                     "Unable to load GraphDatasetManager: n_target_classes is 0.");

  // Read in the order save wrote them; any missing or mis-sized featurizer throws before a member
  // changes.
  auto builder = loadFeaturizer(archive, "graph_builder_featurizer", 1);
  auto labelled = loadFeaturizer(archive, "labelled_featurizer", 3);
  auto inference = loadFeaturizer(archive, "inference_featurizer", 2);

  // The store's body was written with the builder block, so a valid record holds only a
  // reference to it here; only its address is compared, never used as a store before that.
  uint32_t graph_id = 0;
  // In cereal's shared-pointer encoding, id 0 is a null pointer.
  archive(graph_id);
  if (graph_id == 0) {
    archive::throwNullPointer(kClassName, "graph");
  }
  // A set high bit would mean the store's body follows here as a new object, which cannot be the
  // store the builder block already loaded.
  LUMORA_CHECK_STATE((graph_id & cereal::detail::msb_32bit) == 0,
                     "Unable to load GraphDatasetManager: the graph store is not the one its "
                     "blocks hold.");
  // Resolves the id to the object cereal registered under it earlier in this archive, that is, a
  // store met while loading the featurizers.
  std::shared_ptr<void> graph_object =
      archive::loadSharedPointerReference(archive, graph_id, kClassName, "graph", nullptr);
  std::shared_ptr<dataset::GraphInfo> graph;
  // The builder featurizer has exactly one group (checked above); its graph builder block gives
  // the store the other blocks must share.
  for (const auto& block : builder->blockGroups().front().blocks()) {
    if (auto builder_block = std::dynamic_pointer_cast<dataset::GraphBuilderBlock>(block)) {
      graph = builder_block->graph();
    }
  }
  // Only addresses are compared: the referenced object must be the very store the builder block
  // holds.
  LUMORA_CHECK_STATE(graph != nullptr && graph.get() == graph_object.get(),
                     "Unable to load GraphDatasetManager: the graph store is not the one its "
                     "blocks hold.");
  // Extends the check from the builder block to every graph block in all three featurizers.
  checkGraphBlocksShare({builder.get(), labelled.get(), inference.get()}, graph.get());

  // All checks have passed, so the members are replaced together and a failed load leaves the old
  // state intact.
  data_types_ = std::move(data_types);
  target_column_ = std::move(target_column);
  n_target_classes_ = n_target_classes;
  delimiter_ = delimiter;
  builder_featurizer_ = std::move(builder);
  labelled_featurizer_ = std::move(labelled);
  inference_featurizer_ = std::move(inference);
  graph_ = std::move(graph);
}

}  // namespace lumora::automl::data
