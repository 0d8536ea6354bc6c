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

#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/dataset/blocks/GraphBuilderBlock.h"
#include "lumora/dataset/blocks/GraphInfo.h"
#include "lumora/dataset/blocks/NeighborTokensBlock.h"
#include "lumora/dataset/blocks/NormalizedNeighborVectorsBlock.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/engine/nn/Tensor.h"

namespace lumora::automl::data {

/** A new graph store and the three blocks that share it. */
struct GraphBlocks {
  std::shared_ptr<dataset::GraphInfo> graph;                                  ///< the store
  std::shared_ptr<dataset::GraphBuilderBlock> builder;                        ///< fills the store
  std::shared_ptr<dataset::NeighborTokensBlock> neighbor_tokens;              ///< neighbour ids
  std::shared_ptr<dataset::NormalizedNeighborVectorsBlock> neighbor_vectors;  ///< their features
};

/**
 * The graph blocks of a table, columns in name order: the node-id column and the neighbours
 * column (the last of each type), and every numerical column as a feature, in name order; the
 * store's feature dimension is the number of feature columns.
 * @throws std::invalid_argument when the table has no node-id or no neighbours column
 */
GraphBlocks makeGraphBlocks(const ColumnDataTypes& data_types);

/**
 * The data side of a node classifier. A graph store keeps every indexed node's numeric features
 * and neighbour ids; indexing a source runs its rows through a builder featurizer that only fills
 * the store. Training, evaluation and prediction rows are then featurized with two inputs: the
 * node's own columns (as the tabular composer makes them) with the normalised sum of its
 * neighbours' features, hashed into 100000; and the neighbour ids as sparse tokens (dimension
 * 4294967295). The label is the class id in the target column.
 *
 * Thread safety: one call at a time; featurization runs rows on the OpenMP threads, inserting
 * nodes under the store's lock. Indexing and featurization never overlap.
 *
 * Saved (a cereal record, written behind a shared pointer by its owner): the data types (u64
 * count, then per column in name order its name and polymorphic type), the target column, u32
 * n_target_classes, the delimiter (1 byte), the builder, labelled and inference featurizers
 * (exact-type pointers), then the store as a shared pointer: its body travels with the builder
 * block, so this is a back reference.
 */
class GraphDatasetManager {
 public:
  /// The fixed hash range of the first input.
  static constexpr uint32_t kInputHashRange = 100000;

  /**
   * @throws std::invalid_argument "Must specify a column with features other than neighbors,
   *         node ids, and target." for a table of exactly three columns, for an n_target_classes
   *         of 0, a table without node-id or neighbours column, and the composer's errors.
   */
  GraphDatasetManager(ColumnDataTypes data_types, std::string target_column,
                      uint32_t n_target_classes, const TabularOptions& options);

  static std::shared_ptr<GraphDatasetManager> make(ColumnDataTypes data_types,
                                                   std::string target_column,
                                                   uint32_t n_target_classes,
                                                   const TabularOptions& options);

  /**
   * Stores every row of `source` (read line by line, with a header) in the graph store; a node
   * indexed again takes the later row. Chunks of rows are featurized and dropped as they come.
   * @throws std::invalid_argument "Cannot read empty file." without a header, "Did not find any
   *         data to load from the data source." without rows, and the blocks' errors.
   */
  void index(const dataset::DataSourcePtr& source);

  /**
   * Indexes `source` (as CSV records with the manager's delimiter), rewinds it and returns a
   * loader of labelled rows over it, so every node of the file is known before any row of it is
   * featurized.
   */
  std::unique_ptr<dataset::DatasetLoader> indexAndGetLabeledDatasetLoader(
      const dataset::DataSourcePtr& source, bool shuffle,
      dataset::DatasetShuffleConfig shuffle_config);

  /**
   * The two one-row input tensors of a sample (a missing column reads as "").
   * @throws dataset::GraphConstructionError for a node or neighbour not in the store
   */
  tarn::nn::TensorList featurizeInput(const dataset::MapInput& sample);

  /// The two input tensors of a batch of samples. @throws as `featurizeInput`
  tarn::nn::TensorList featurizeInputBatch(const dataset::MapInputBatch& samples);

  const ColumnDataTypes& dataTypes() const { return data_types_; }
  const std::string& targetColumn() const { return target_column_; }
  uint32_t nTargetClasses() const { return n_target_classes_; }
  /// [100000, 4294967295]: the dimensions of the two model inputs.
  std::vector<uint32_t> inferenceDims() const { return inference_featurizer_->getDimensions(); }
  const std::shared_ptr<dataset::GraphInfo>& graph() const { return graph_; }
  const std::shared_ptr<dataset::TabularFeaturizer>& labelledFeaturizer() const {
    return labelled_featurizer_;
  }

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * @throws std::runtime_error for a truncated or corrupted record: a missing object, groups
   *         other than 1, 3 and 2, an n_target_classes of 0, or graph blocks that do not all hold
   *         the store of the last field. The manager is unchanged on failure.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  GraphDatasetManager() = default;  // for loading

  ColumnDataTypes data_types_;
  std::string target_column_;
  uint32_t n_target_classes_ = 0;
  char delimiter_ = ',';
  std::shared_ptr<dataset::TabularFeaturizer> builder_featurizer_;
  std::shared_ptr<dataset::TabularFeaturizer> labelled_featurizer_;
  std::shared_ptr<dataset::TabularFeaturizer> inference_featurizer_;
  std::shared_ptr<dataset::GraphInfo> graph_;
};

}  // namespace lumora::automl::data
