#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/automl/data/GraphDatasetManager.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/automl/model/AXMBackend.h"
#include "lumora/automl/model/Classifier.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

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
class AXMGraphClassifier final : public AXMBackend {
 public:
  static constexpr uint32_t kVersion = 1;

  /**
   * @throws NotImplemented "We do not yet support non integer classes on graphs." unless
   *         `integer_target`, before anything is built; the manager's and the network's errors
   */
  AXMGraphClassifier(const DataTypeMap& data_types, const std::string& target,
                     uint32_t n_target_classes, bool integer_target,
                     const data::TabularOptions& tabular_options);

  BackendOutput train(const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const MetricNames& train_metrics, const dataset::DataSourcePtr& val_data,
                      const MetricNames& val_metrics, const Callbacks& callbacks,
                      TrainOptions options, const tarn::train::DistributedCommPtr& comm,
                      const InterruptCheck& interrupt_check) final;

  BackendOutput evaluate(const dataset::DataSourcePtr& data, const MetricNames& metrics,
                         bool sparse_inference, bool verbose, std::optional<uint32_t> top_k,
                         const InterruptCheck& interrupt_check) final;

  /// @throws dataset::GraphConstructionError for a node or neighbour not in the store
  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) final;

  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) final;

  std::shared_ptr<tarn::nn::model::Model> getModel() final { return classifier_->model(); }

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

  utils::ClassifierPtr classifier_;
  std::shared_ptr<data::GraphDatasetManager> manager_;
};

}  // namespace lumora::automl::axm
