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
constexpr uint64_t kEvaluationBufferRows = 64000;
constexpr uint32_t kHiddenDim = 256;

dataset::DatasetShuffleConfig unshuffledConfig() {
  return dataset::DatasetShuffleConfig(kEvaluationBufferRows, nextRandomSeed());
}

}  // namespace

AXMGraphClassifier::AXMGraphClassifier(const DataTypeMap& data_types, const std::string& target,
                                       uint32_t n_target_classes, bool integer_target,
                                       const data::TabularOptions& tabular_options) {
  if (!integer_target) {
    throw NotImplemented("We do not yet support non integer classes on graphs.");
  }
  manager_ =
      data::GraphDatasetManager::make(data_types, target, n_target_classes, tabular_options);
  classifier_ = utils::Classifier::make(
      buildGraphModel(manager_->inferenceDims(), n_target_classes),
      /* freeze_hash_tables= */ false);
}

std::shared_ptr<tarn::nn::model::Model> AXMGraphClassifier::buildGraphModel(
    const std::vector<uint32_t>& input_dims, uint32_t n_target_classes) {
  namespace ops = tarn::nn::ops;
  auto node_input = ops::Input::make(input_dims.at(0));
  auto neighbour_input = ops::Input::make(input_dims.at(1));

  auto neighbour_embedding =
      ops::RobeZ::make(/* num_embedding_lookups= */ 4, /* lookup_size= */ 128,
                       /* log_embedding_block_size= */ 20, "average",
                       /* num_tokens_per_input= */ std::nullopt, /* update_chunk_size= */ 4,
                       nextRandomSeed())
          ->apply(neighbour_input);
  auto hidden = ops::FullyConnected::make(kHiddenDim, input_dims.at(0), /* sparsity= */ 1.0F,
                                          "relu")
                    ->apply(node_input);
  auto concatenated = ops::Concatenate::make()->apply({hidden, neighbour_embedding});
  auto hidden2 = ops::FullyConnected::make(kHiddenDim, concatenated->dim(), /* sparsity= */ 0.5F,
                                           "relu",
                                           std::make_shared<tarn::RandomSamplingConfig>())
                     ->apply(concatenated);
  auto output =
      ops::FullyConnected::make(n_target_classes, kHiddenDim, /* sparsity= */ 1.0F, "softmax")
          ->apply(hidden2);
  auto labels = ops::Input::make(n_target_classes);
  auto loss = tarn::nn::loss::CategoricalCrossEntropy::make(output, labels);
  return tarn::nn::model::Model::make({node_input, neighbour_input}, {output}, {loss});
}

BackendOutput AXMGraphClassifier::train(const dataset::DataSourcePtr& data, float learning_rate,
                                        uint32_t epochs, const MetricNames& train_metrics,
                                        const dataset::DataSourcePtr& val_data,
                                        const MetricNames& val_metrics, const Callbacks& callbacks,
                                        TrainOptions options,
                                        const tarn::train::DistributedCommPtr& comm,
                                        const InterruptCheck& interrupt_check) {
  std::unique_ptr<dataset::DatasetLoader> train_loader = manager_->indexAndGetLabeledDatasetLoader(
      data, /* shuffle= */ true, options.shuffle_config);
  std::unique_ptr<dataset::DatasetLoader> val_loader;
  if (val_data != nullptr) {
    val_loader = manager_->indexAndGetLabeledDatasetLoader(val_data, /* shuffle= */ false,
                                                           unshuffledConfig());
  }
  return classifier_->train(*train_loader, learning_rate, epochs, train_metrics, val_loader.get(),
                            val_metrics, callbacks, options, comm, interrupt_check);
}

BackendOutput AXMGraphClassifier::evaluate(const dataset::DataSourcePtr& data,
                                           const MetricNames& metrics, bool sparse_inference,
                                           bool verbose, std::optional<uint32_t> /* top_k */,
                                           const InterruptCheck& interrupt_check) {
  std::unique_ptr<dataset::DatasetLoader> loader =
      manager_->indexAndGetLabeledDatasetLoader(data, /* shuffle= */ false, unshuffledConfig());
  return classifier_->evaluate(*loader, metrics, sparse_inference, verbose, interrupt_check);
}

BackendOutput AXMGraphClassifier::predict(const dataset::MapInput& sample, bool sparse_inference,
                                          bool return_predicted_class,
                                          std::optional<uint32_t> top_k) {
  return classifier_->predict(manager_->featurizeInput(sample), sparse_inference,
                              return_predicted_class, /* single= */ true, top_k);
}

BackendOutput AXMGraphClassifier::predictBatch(const dataset::MapInputBatch& samples,
                                               bool sparse_inference, bool return_predicted_class,
                                               std::optional<uint32_t> top_k) {
  return classifier_->predict(manager_->featurizeInputBatch(samples), sparse_inference,
                              return_predicted_class, /* single= */ false, top_k);
}

void AXMGraphClassifier::indexNodes(const dataset::DataSourcePtr& source) {
  manager_->index(source);
}

void AXMGraphClassifier::clearGraph() { manager_->graph()->clear(); }

void AXMGraphClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  versionStamp(archive, version, kVersion, "AXM_GRAPH_CLASSIFIER");
  archive(classifier_, manager_);
}

void AXMGraphClassifier::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_GRAPH_CLASSIFIER");
  utils::ClassifierPtr classifier = utils::Classifier::loadShared(archive);
  auto manager =
      loadOwnedObject<data::GraphDatasetManager>(archive, kClassName, "dataset manager");
  const auto& model = classifier->model();
  if (model->inputDims() != manager->inferenceDims() ||
      model->outputs().front()->dim() != manager->nTargetClasses()) {
    corruptBackend(kClassName, "the dataset manager does not match the model.");
  }
  classifier_ = std::move(classifier);
  manager_ = std::move(manager);
}

}  // namespace lumora::automl::axm

LUMORA_REGISTER_VERSIONED_AXM_BACKEND(AXMGraphClassifier)
