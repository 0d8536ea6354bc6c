#pragma once

#include "lumora/automl/data/GraphDatasetManager.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/automl/model/ClassifierBackend.h"

namespace lumora::automl::axm {

/**
 * The backend of graph nodes with a categorical integer target: each row is a node with its
 * features and the ids of its neighbours. A `GraphDatasetManager` keeps a store of every indexed
 * node (training, validation and evaluation files are indexed first, and `index_nodes` adds
 * more); a fixed network combines the node's features (with its neighbours' normalised
 * features) and an embedding of its neighbours' ids. Reads no model configuration or options.
 *
 * Saved body (registered as "lumora::automl::axm::AXMGraphClassifier", class version 1): the
 * library version text, the classifier and the dataset manager (shared pointers; the manager
 * with its graph store).
 *
 * One call at a time; featurization and training parallelise inside.
 */
class AXMGraphClassifier final : public ClassifierBackend {
 public:
  static constexpr uint32_t kVersion = 1;

  /**
   * @throws NotImplemented "We do not yet support non integer classes on graphs." unless
   *         `integer_target`, before anything is built; the manager's and the network's errors
   */
  AXMGraphClassifier(const DataTypeMap& data_types, const std::string& target,
                     uint32_t n_target_classes, bool integer_target,
                     const data::TabularOptions& tabular_options);

  /// The network is fixed: refused as by a backend without a replaceable model.
  void setModel(const std::shared_ptr<tarn::nn::model::Model>& model) final;

  DataTypeMap dataTypes() final { return manager_->dataTypes(); }

  /// Stores every row of `source` in the graph store.
  void indexNodes(const dataset::DataSourcePtr& source) final;

  /// Empties the graph store.
  void clearGraph() final;

  /**
   * The fixed network over inputs of `input_dims` (node features, neighbour ids): a dense
   * 256-relu layer over the features and a 512-wide averaged hashed embedding of the neighbours,
   * concatenated, a 256-relu layer at sparsity 0.5 with random sampling, and a softmax output of
   * `n_target_classes` with categorical cross-entropy. One `nextRandomSeed` draw.
   */
  static std::shared_ptr<tarn::nn::model::Model> buildGraphModel(
      const std::vector<uint32_t>& input_dims, uint32_t n_target_classes);

  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

  /**
   * @throws std::runtime_error "Unable to load AXMGraphClassifier: …" for a corrupted body;
   *         `checkVersion`'s error for another class version
   */
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  AXMGraphClassifier() = default;  // for loading

  /// The training rows are indexed before the validation rows.
  bool readsTrainingDataFirst() const final { return true; }
  /// Indexes the rows of `data` first.
  LoaderPtr datasetLoader(
      const dataset::DataSourcePtr& data,
      const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) final;
  /// @throws dataset::GraphConstructionError for a node or neighbour not in the store
  tarn::nn::TensorList featurizeSample(const dataset::MapInput& sample) final;
  tarn::nn::TensorList featurizeBatch(const dataset::MapInputBatch& samples) final;

  std::shared_ptr<data::GraphDatasetManager> manager_;
};

}  // namespace lumora::automl::axm
