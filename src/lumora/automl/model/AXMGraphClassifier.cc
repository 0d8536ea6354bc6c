/*
 * Trains and queries a classifier of graph nodes with integer class labels over a fixed network. A
 * `GraphDatasetManager` owns the node store: it indexes each data source before loading it, and it
 * featurizes single rows and batches for inference. The manager is built before the network
 * because its `inferenceDims` give the sizes of the network's two inputs. Saving writes the
 * classifier and then the manager. Loading reads both into locals, checks that the manager's input
 * sizes and class count match the model, and only then replaces the members.
 */
#include "lumora/automl/model/AXMGraphClassifier.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <utility>
#include <vector>

#include "lumora/automl/model/backend_loading.h"
#include "lumora/automl/model/backend_registration.h"
#include "lumora/dataset/blocks/GraphInfo.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/Concatenate.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/nn/ops/RobeZ.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/Random.h"
#include "lumora/module/VersionStamp.h"

namespace lumora::automl::axm {

namespace {

constexpr const char* kClassName = "AXMGraphClassifier";
// Row count of the buffer handed to the loader when no training shuffle is given.
constexpr uint64_t kEvaluationBufferRows = 64000;
constexpr uint32_t kHiddenDim = 256;

// A new seed is drawn on each call, but this config is only passed with `shuffle` set to false.
dataset::DatasetShuffleConfig unshuffledConfig() {
  return dataset::DatasetShuffleConfig(kEvaluationBufferRows, nextRandomSeed());
}

}  // namespace

AXMGraphClassifier::AXMGraphClassifier(const DataTypeMap& data_types, const std::string& target,
                                       uint32_t n_target_classes, bool integer_target,
                                       const data::TabularOptions& tabular_options) {
  // Checked before the manager or the network is built, so a text target costs no work.
  if (!integer_target) {
    throw NotImplemented("We do not yet support non integer classes on graphs.");
  }
  // Built first: its `inferenceDims` size the network inputs and `n_target_classes` sizes the
  // output.
  manager_ = data::GraphDatasetManager::make(data_types, target, n_target_classes, tabular_options);
  classifier_ =
      utils::Classifier::make(buildGraphModel(manager_->inferenceDims(), n_target_classes),
                              /* freeze_hash_tables= */ false);
}

std::shared_ptr<tarn::nn::model::Model> AXMGraphClassifier::buildGraphModel(
    const std::vector<uint32_t>& input_dims, uint32_t n_target_classes) {
  namespace ops = tarn::nn::ops;
  // `input_dims` must hold at least two entries, node features first and neighbour ids second;
  // `at` throws `std::out_of_range` otherwise.
  auto node_input = ops::Input::make(input_dims.at(0));
  auto neighbour_input = ops::Input::make(input_dims.at(1));

  // 4 lookups of 128 give the 512-wide neighbour embedding, averaged over the neighbour ids of the
  // row.
  auto neighbour_embedding =
      ops::RobeZ::make(/* num_embedding_lookups= */ 4, /* lookup_size= */ 128,
                       /* log_embedding_block_size= */ 20, "average",
                       /* num_tokens_per_input= */ std::nullopt, /* update_chunk_size= */ 4,
                       nextRandomSeed())
          ->apply(neighbour_input);
  auto hidden =
      ops::FullyConnected::make(kHiddenDim, input_dims.at(0), /* sparsity= */ 1.0F, "relu")
          ->apply(node_input);
  auto concatenated = ops::Concatenate::make()->apply({hidden, neighbour_embedding});
  // Its input is 256 + 512 = 768 wide; the random sampling config picks the active half of the
  // neurons while training.
  auto hidden2 = ops::FullyConnected::make(kHiddenDim, concatenated->dim(), /* sparsity= */ 0.5F,
                                           "relu", std::make_shared<tarn::RandomSamplingConfig>())
                     ->apply(concatenated);
  auto output =
      ops::FullyConnected::make(n_target_classes, kHiddenDim, /* sparsity= */ 1.0F, "softmax")
          ->apply(hidden2);
  // Label input of one slot per class, consumed only by the loss.
  auto labels = ops::Input::make(n_target_classes);
  auto loss = tarn::nn::loss::CategoricalCrossEntropy::make(output, labels);
  return tarn::nn::model::Model::make({node_input, neighbour_input}, {output}, {loss});
}

DatasetBackend::LoaderPtr AXMGraphClassifier::datasetLoader(
    const dataset::DataSourcePtr& data,
    const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) {
  // Both branches index the rows of `data` into the graph store before they are loaded.
  if (training_shuffle) {
    return manager_->indexAndGetLabeledDatasetLoader(data, /* shuffle= */ true, *training_shuffle);
  }
  return manager_->indexAndGetLabeledDatasetLoader(data, /* shuffle= */ false, unshuffledConfig());
}

tarn::nn::TensorList AXMGraphClassifier::featurizeSample(const dataset::MapInput& sample) {
  return manager_->featurizeInput(sample);
}

tarn::nn::TensorList AXMGraphClassifier::featurizeBatch(const dataset::MapInputBatch& samples) {
  return manager_->featurizeInputBatch(samples);
}

// Defers to the base class, which decides whether a new model may replace the fixed network.
void AXMGraphClassifier::setModel(const std::shared_ptr<tarn::nn::model::Model>& model) {
  AXMBackend::setModel(model);
}

void AXMGraphClassifier::indexNodes(const dataset::DataSourcePtr& source) {
  manager_->index(source);
}

// Only the node store is emptied; the network weights and the class count stay.
void AXMGraphClassifier::clearGraph() { manager_->graph()->clear(); }

void AXMGraphClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  // The stamp is written and read with the same tag, so save and load must keep this order.
  versionStamp(archive, version, kVersion, "AXM_GRAPH_CLASSIFIER");
  archive(classifier_, manager_);
}

void AXMGraphClassifier::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_GRAPH_CLASSIFIER");
  utils::ClassifierPtr classifier = utils::Classifier::loadShared(archive);
  auto manager = loadOwnedObject<data::GraphDatasetManager>(archive, kClassName, "dataset manager");
  // The manager's input sizes and class count must agree with the loaded network, or featurized
  // rows would not fit it.
  const auto& model = classifier->model();
  if (model->inputDims() != manager->inferenceDims() ||
      model->outputs().front()->dim() != manager->nTargetClasses()) {
    corruptBackend(kClassName, "the dataset manager does not match the model.");
  }
  // Members are replaced only after every check has passed, so a rejected body leaves the backend
  // as it was.
  classifier_ = std::move(classifier);
  manager_ = std::move(manager);
}

}  // namespace lumora::automl::axm

LUMORA_REGISTER_VERSIONED_AXM_BACKEND(AXMGraphClassifier)
