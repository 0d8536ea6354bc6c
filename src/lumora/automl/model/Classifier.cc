/*
 * Implements the single-output classifier wrapper. The constructor and `setModel` check a model
 * and take its embedding computation. Both `train` overloads run through a `Trainer` built fresh
 * by `makeTrainer`, and only the name-based one then tunes a two-class decision threshold with a
 * forward pass over loaded batches. `predict` turns the model's first output into classes (via
 * `predictedClass`) or activation arrays. `save` and `load` write and read the model, the
 * embedding reference, the freeze flag and the optional threshold in one fixed order; `load`
 * rebuilds the model's shared pointer by hand and checks everything before assigning any member.
 */
#include "lumora/automl/model/Classifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/automl/model/threshold_tuning.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelArchive.h"
#include "lumora/engine/nn/tensor_arrays.h"
#include "lumora/engine/train/LabeledDataset.h"
#include "lumora/engine/train/metrics/metric_functions.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::axm::utils {

namespace nn = tarn::nn;
namespace train = tarn::train;

namespace {

// Owner name passed to the archive helpers in `load` for their error messages.
constexpr const char* kClass = "Classifier";
/// Tuning reads at most this many batches of this many rows (999,424 rows).
constexpr uint32_t kTuningBatchSize = 2048;
constexpr uint32_t kTuningMaxBatches = 488;
/// Bit of a cereal shared-pointer id marking the first occurrence, followed by the object.
constexpr uint32_t kFirstOccurrence = 0x80000000U;

// The null test comes first so the short-circuit never dereferences a null model.
void checkSingleOutput(const Classifier::ModelPtr& model) {
  LUMORA_CHECK_ARG(model != nullptr && model->outputs().size() == 1,
                   "Classifier utility is intended for single output models.");
}

// For a list [input, embedding, output] of size 3, index 3 - 2 = 1 picks the embedding.
nn::ComputationPtr embeddingComputationOf(const Classifier::ModelPtr& model) {
  const nn::ComputationList computations = model->computationOrderWithInputs();
  // Below two entries, size() - 2 would wrap around as an unsigned value, so the size is checked
  // first.
  if (computations.size() < 2) {
    throw std::out_of_range(
        "Classifier utility needs a model with a computation before its output.");
  }
  return computations[computations.size() - 2];
}

// Marked noreturn so callers need no path after it; every load error shares this prefix.
[[noreturn]] void corrupt(const std::string& what) {
  throw std::runtime_error("Unable to load Classifier: " + what);
}

/// The id of a shared pointer whose object must follow it here.
uint32_t readFirstOccurrence(cereal::BinaryInputArchive& archive, const std::string& field) {
  uint32_t id = 0;
  archive(id);
  // A null pointer (id 0) and a back reference both lack the bit, so both are rejected here.
  if ((id & kFirstOccurrence) == 0) {
    corrupt(fmt::format("the {} must be saved in full at this place.", field));
  }
  // Returned with the bit still set, as the callers pass it to `registerSharedPointer`.
  return id;
}

}  // namespace

Classifier::Classifier(ModelPtr model, bool freeze_hash_tables)
    : freeze_hash_tables_(freeze_hash_tables) {
  // The model is checked and its embedding taken before the move, which would leave `model` empty.
  checkSingleOutput(model);
  embedding_ = embeddingComputationOf(model);
  model_ = std::move(model);
}

std::shared_ptr<Classifier> Classifier::make(ModelPtr model, bool freeze_hash_tables) {
  // The public constructor is needed here; the private default one is only for loading.
  return std::make_shared<Classifier>(std::move(model), freeze_hash_tables);
}

train::Trainer Classifier::makeTrainer(bool freeze_hash_tables,
                                       const InterruptCheck& interrupt_check) const {
  // An empty optional tells the trainer never to freeze.
  std::optional<uint32_t> freeze_epoch;
  if (freeze_hash_tables) {
    freeze_epoch = 1;
  }
  return train::Trainer(model_, freeze_epoch, interrupt_check);
}

train::History Classifier::train(dataset::DatasetLoader& train_loader, float learning_rate,
                                 uint32_t epochs, const std::vector<std::string>& train_metrics,
                                 dataset::DatasetLoader* val_loader,
                                 const std::vector<std::string>& val_metrics,
                                 const std::vector<train::callbacks::CallbackPtr>& callbacks,
                                 const TrainOptions& options,
                                 const train::DistributedCommPtr& comm,
                                 const InterruptCheck& interrupt_check) {
  const train::metrics::MetricMap val_metric_map =
      train::metrics::fromMetricNames(model_, val_metrics, "val_");
  const train::metrics::MetricMap train_metric_map =
      train::metrics::fromMetricNames(model_, train_metrics, "train_");
  // Metric maps are built from the names with "val_" and "train_" key prefixes before the map
  // overload trains.
  train::History history = train(train_loader, learning_rate, epochs, train_metric_map, val_loader,
                                 val_metric_map, callbacks, options, comm, interrupt_check);

  // Two output neurons mark a binary model. For example, val_metrics {"f1"} with no val_loader
  // tunes on the training data with "f1".
  if (model_->outputs()[0]->dim() == 2) {
    dataset::DatasetLoader* tuning_loader = nullptr;
    std::string metric_name;
    if (!val_metrics.empty()) {
      // Validation metrics without validation data: the training data is all there is.
      tuning_loader = val_loader != nullptr ? val_loader : &train_loader;
      metric_name = val_metrics.front();
    } else if (!train_metrics.empty()) {
      tuning_loader = &train_loader;
      metric_name = train_metrics.front();
    }
    if (tuning_loader != nullptr) {
      // Training left the loader part-way or at its end; restarting makes the tuning read from its
      // first rows.
      tuning_loader->restart();
      // The tuned value replaces the stored one, and an empty result clears it.
      decision_threshold_ = tuneBinaryClassificationThreshold(*tuning_loader, metric_name);
    }
  }
  return history;
}

train::History Classifier::train(dataset::DatasetLoader& train_loader, float learning_rate,
                                 uint32_t epochs, const train::metrics::MetricMap& train_metrics,
                                 dataset::DatasetLoader* val_loader,
                                 const train::metrics::MetricMap& val_metrics,
                                 const std::vector<train::callbacks::CallbackPtr>& callbacks,
                                 const TrainOptions& options,
                                 const train::DistributedCommPtr& comm,
                                 const InterruptCheck& interrupt_check) {
  const uint32_t batch_size = options.batchSizeOr(TrainOptions::kDefaultBatchSize);
  const std::optional<uint32_t> max_in_memory_batches = options.maxInMemoryBatches();
  // The stored freeze flag applies to every training call, each with a new trainer.
  train::Trainer trainer = makeTrainer(freeze_hash_tables_, interrupt_check);
  return trainer.trainWithDatasetLoader(
      train_loader, learning_rate, epochs, batch_size, max_in_memory_batches, train_metrics,
      val_loader, val_metrics, options.steps_per_validation, options.sparse_validation, callbacks,
      /* autotune_rehash_rebuild= */ true, options.verbose, options.logging_interval, comm);
}

train::History Classifier::evaluate(dataset::DatasetLoader& loader,
                                    const std::vector<std::string>& metrics,
                                    bool sparse_inference, bool verbose,
                                    const InterruptCheck& interrupt_check) {
  return evaluate(loader, train::metrics::fromMetricNames(model_, metrics, "val_"),
                  sparse_inference, verbose, interrupt_check);
}

train::History Classifier::evaluate(dataset::DatasetLoader& loader,
                                    const train::metrics::MetricMap& metrics,
                                    bool sparse_inference, bool verbose,
                                    const InterruptCheck& interrupt_check) {
  // Evaluation ignores the stored freeze flag and always builds its trainer with freezing off.
  train::Trainer trainer = makeTrainer(/* freeze_hash_tables= */ false, interrupt_check);
  return trainer.validateWithDatasetLoader(loader, metrics, sparse_inference, verbose);
}

uint32_t Classifier::predictedClass(const TarnVector& output) const {
  // With threshold 0.3, an activation of 0.35 for neuron 1 gives class 1 and 0.25 gives class 0.
  if (decision_threshold_) {
    return output.findActiveNeuron(1).activation >= *decision_threshold_ ? 1 : 0;
  }
  return output.getHighestActivationId();
}

BackendOutput Classifier::predict(const nn::TensorList& inputs, bool sparse_inference,
                                  bool return_predicted_class, bool single,
                                  std::optional<uint32_t> top_k) {
  // Only the first output is used; `at` throws if the forward pass returns none.
  const nn::TensorPtr output = model_->forward(inputs, sparse_inference).at(0);

  if (return_predicted_class) {
    // A `single` call whose batch has more than one row still gets one class per row.
    if (single && output->batchSize() == 1) {
      return predictedClass(output->getVector(0));
    }
    std::vector<uint32_t> classes(output->batchSize());
    for (uint32_t row = 0; row < output->batchSize(); row++) {
      classes[row] = predictedClass(output->getVector(row));
    }
    return classes;
  }

  const std::optional<uint32_t> nonzeros = output->nonzeros();
  // top_k is bounded by the per-row nonzero count, so that count must be fixed.
  LUMORA_CHECK_STATE(nonzeros.has_value(), "Number of nonzeros is not fixed");
  if (!top_k) {
    return nn::tensorArrays(*output, single);
  }
  // For a dense 10-class output, top_k 10 is accepted and 0 or 11 throws.
  if (*top_k == 0 || *top_k > *nonzeros) {
    // An allocated output keeps neuron ids exactly when it is sparse.
    const bool sparse = output->activeNeuronsPtr() != nullptr;
    throw std::runtime_error(
        sparse ? "top_k value is invalid.  top_k <= number of target classes * sparsity"
               : "top_k value is invalid. top_k > 0 and top_k <= number of target classes");
  }
  return nn::tensorTopKArrays(*output, single, *top_k);
}

nn::TensorArrays Classifier::embedding(const nn::TensorList& inputs) {
  // The forward pass is run only to fill the embedding computation's tensor; dense so every neuron
  // is present. Its output is discarded.
  model_->forward(inputs, /* use_sparsity= */ false);
  return nn::tensorArrays(*embedding_->tensor(), /* single_row_to_vector= */ true);
}

std::optional<float> Classifier::tuneBinaryClassificationThreshold(
    dataset::DatasetLoader& loader, const std::string& metric_name) {
  std::optional<std::vector<dataset::InMemoryDatasetPtr>> datasets =
      loader.loadSome(kTuningBatchSize, kTuningMaxBatches, /* verbose= */ false);
  // `loadSome` gives an empty optional when the loader yields no rows.
  LUMORA_CHECK_ARG(datasets.has_value(), "No data found for training.");

  // The last dataset holds the labels, the others are the model's inputs.
  const std::vector<uint32_t> input_dims = model_->inputDims();
  // A one-input model, for example, needs exactly two datasets.
  LUMORA_CHECK_ARG(datasets->size() == input_dims.size() + 1,
                   fmt::format("DatasetLoader generated {} but the model was expecting {} inputs "
                               "and {} labels.",
                               datasets->size(), input_dims.size(), 1));
  const train::LabeledDataset data = train::toLabeledDataset(
      *datasets, input_dims, {model_->outputs()[0]->dim()}, /* copy= */ false);

  std::vector<float> activations;
  std::vector<const TarnVector*> labels;
  for (size_t batch = 0; batch < data.inputs.size(); batch++) {
    // Dense inference keeps every neuron, so neuron 1's activation exists in each row.
    const nn::TensorPtr output = model_->forward(data.inputs[batch], false).at(0);
    const nn::Tensor& batch_labels = *data.labels[batch].at(0);
    for (uint32_t row = 0; row < output->batchSize(); row++) {
      activations.push_back(output->getVector(row).findActiveNeuron(1).activation);
      // The label pointers stay valid because `data` outlives the call to `tuneThreshold`.
      labels.push_back(&batch_labels.getVector(row));
    }
  }
  return tuneThreshold(activations, labels, metric_name);
}

void Classifier::setModel(ModelPtr model) {
  checkSingleOutput(model);
  // The embedding is found before any member changes, so a throw leaves the classifier as it was.
  nn::ComputationPtr embedding = embeddingComputationOf(model);
  model_ = std::move(model);
  embedding_ = std::move(embedding);
}

void Classifier::save(cereal::BinaryOutputArchive& archive) const {
  // The order here must match the reads in `load`.
  archive(model_, embedding_, freeze_hash_tables_);
  // The flag is inverted: a threshold of 0.42 writes byte 0 then the f32, no threshold writes byte
  // 1 alone.
  const uint8_t absent = decision_threshold_ ? 0 : 1;
  archive(absent);
  if (decision_threshold_) {
    archive(*decision_threshold_);
  }
}

void Classifier::load(cereal::BinaryInputArchive& archive) {
  // The model is read here by hand rather than as cereal's shared pointer: a bare id would be
  // taken for a model whatever object it named.
  const uint32_t model_id = readFirstOccurrence(archive, "model");
  ModelPtr model(cereal::access::construct<nn::model::Model>());
  // Registered before its body is read, so references to this id later in the archive resolve to
  // this model.
  archive.registerSharedPointer(model_id, model);
  archive(*model);
  model->registerWithOps();

  nn::ComputationPtr embedding =
      nn::Computation::loadReference(archive, kClass, "embedding_computation");
  const bool freeze_hash_tables = archive::loadBool(archive, kClass, "freeze_hash_tables");
  uint8_t absent = 0;
  archive(absent);
  // Any byte other than 0 or 1 is rejected rather than taken as present.
  if (absent > 1) {
    corrupt("the decision threshold flag is neither 0 nor 1.");
  }
  std::optional<float> decision_threshold;
  if (absent == 0) {
    float threshold = 0;
    archive(threshold);
    decision_threshold = threshold;
  }

  // All checks run after every field is read and before any member is assigned.
  if (model->outputs().size() != 1) {
    corrupt("the model does not have exactly one output.");
  }
  const nn::ComputationList computations = model->computationOrderWithInputs();
  // The embedding must be one of the model's own computations, else `embedding` would read a
  // tensor outside this model.
  if (std::find(computations.begin(), computations.end(), embedding) == computations.end()) {
    corrupt("the embedding computation is not a computation of the model.");
  }

  model_ = std::move(model);
  embedding_ = std::move(embedding);
  freeze_hash_tables_ = freeze_hash_tables;
  decision_threshold_ = decision_threshold;
}

std::shared_ptr<Classifier> Classifier::loadShared(cereal::BinaryInputArchive& archive) {
  const uint32_t id = readFirstOccurrence(archive, "classifier");
  // Built with `new` because `make_shared` cannot reach the private default constructor.
  std::shared_ptr<Classifier> classifier(new Classifier());
  // Registered before the body is read, so later references to this id share this classifier.
  archive.registerSharedPointer(id, classifier);
  classifier->load(archive);
  return classifier;
}

}  // namespace lumora::automl::axm::utils
