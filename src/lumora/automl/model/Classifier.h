#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/automl/model/BackendOutput.h"
#include "lumora/automl/model/TrainOptions.h"
#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/train/DistributedComm.h"
#include "lumora/engine/train/History.h"
#include "lumora/engine/train/Trainer.h"
#include "lumora/engine/train/callbacks/Callback.h"
#include "lumora/engine/train/metrics/Metric.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::dataset {
class DatasetLoader;
}  // namespace lumora::dataset

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::automl::axm::utils {

/**
 * A single-output `Model` with what the classifier backends do with it: training from dataset
 * loaders, evaluation, prediction of classes or activations (with top-k selection), embeddings,
 * and, for two-class outputs, a decision threshold on the activation of class 1, tuned after
 * training (see threshold_tuning.h).
 *
 * The embedding computation is the one before the output: the second-to-last entry of the
 * model's inputs followed by its computation order (the embedding layer of the default network).
 *
 * Saved inside a backend's body through a shared pointer (`loadShared` reads one): the model (a
 * shared pointer: u32 id, then at its first occurrence the model's class version and body), the
 * embedding computation (normally a back reference into the model), freeze_hash_tables (1 byte)
 * and the decision threshold (1 byte, 1 = absent, 0 = present, then the f32). No class version.
 *
 * Held through `std::shared_ptr`; not thread-safe: one call at a time (each call parallelises
 * inside).
 */
class Classifier {
 public:
  using ModelPtr = std::shared_ptr<tarn::nn::model::Model>;
  using InterruptCheck = tarn::train::Trainer::InterruptCheck;

  /**
   * @param freeze_hash_tables freeze the output layer's hash tables after the first epoch of
   *                           every training call
   * @throws std::invalid_argument "Classifier utility is intended for single output models."
   * @throws std::out_of_range when the model has fewer than two computations
   */
  Classifier(ModelPtr model, bool freeze_hash_tables);

  static std::shared_ptr<Classifier> make(ModelPtr model, bool freeze_hash_tables);

  /**
   * Trains with metrics named as `metrics::fromMetricNames` knows them ("val_" then "train_"
   * prefixed) and returns the history. `options` gives the batch size (default 2048), the chunk
   * size, the validation schedule, sparse validation, verbosity and the logging interval.
   *
   * Afterwards a model whose output has two neurons gets a newly tuned decision threshold: with
   * `val_metrics`, on the data of `val_loader` (or of `train_loader` when there is none) with
   * the first of them; otherwise, with `train_metrics`, on the data of `train_loader` with the
   * first of those; without any metric name the threshold is left as it is. The loader is
   * restarted first and at most 488 batches of 2048 rows are read.
   * @throws std::invalid_argument "No data found for training." when the tuning finds no rows,
   *         "'<name>' is not a valid metric." when the tuning metric is not a first-generation
   *         one (after training); the errors of the metrics, the trainer and the options
   */
  tarn::train::History train(dataset::DatasetLoader& train_loader, float learning_rate,
                             uint32_t epochs, const std::vector<std::string>& train_metrics,
                             dataset::DatasetLoader* val_loader,
                             const std::vector<std::string>& val_metrics,
                             const std::vector<tarn::train::callbacks::CallbackPtr>& callbacks,
                             const TrainOptions& options,
                             const tarn::train::DistributedCommPtr& comm,
                             const InterruptCheck& interrupt_check = nullptr);

  /// The same with ready-made metrics under their keys, and without threshold tuning.
  tarn::train::History train(dataset::DatasetLoader& train_loader, float learning_rate,
                             uint32_t epochs, const tarn::train::metrics::MetricMap& train_metrics,
                             dataset::DatasetLoader* val_loader,
                             const tarn::train::metrics::MetricMap& val_metrics,
                             const std::vector<tarn::train::callbacks::CallbackPtr>& callbacks,
                             const TrainOptions& options,
                             const tarn::train::DistributedCommPtr& comm,
                             const InterruptCheck& interrupt_check = nullptr);

  /// Validates on everything `loader` yields with the named metrics ("val_" prefixed).
  tarn::train::History evaluate(dataset::DatasetLoader& loader,
                                const std::vector<std::string>& metrics, bool sparse_inference,
                                bool verbose, const InterruptCheck& interrupt_check = nullptr);

  /// The same with ready-made metrics.
  tarn::train::History evaluate(dataset::DatasetLoader& loader,
                                const tarn::train::metrics::MetricMap& metrics,
                                bool sparse_inference, bool verbose,
                                const InterruptCheck& interrupt_check = nullptr);

  /**
   * Runs the model on `inputs` (one row or a batch). With `return_predicted_class`: the class of
   * every row, by the decision threshold when one is stored (class 1 exactly when neuron 1's
   * activation is at least it), else the first highest activation; a `uint32_t` when `single`
   * and the batch has one row, else one per row. Otherwise the activations (with ids when the
   * output is sparse), one-dimensional for a `single` call, or the `top_k` largest of every row.
   * @throws std::runtime_error "Number of nonzeros is not fixed", "top_k value is invalid.
   *         top_k > 0 and top_k <= number of target classes" (dense output) and "top_k value is
   *         invalid.  top_k <= number of target classes * sparsity" (sparse output) when top_k is
   *         0 or above the row's nonzeros
   */
  BackendOutput predict(const tarn::nn::TensorList& inputs, bool sparse_inference,
                        bool return_predicted_class, bool single, std::optional<uint32_t> top_k);

  /// The embedding computation's activations for one sample, as a one-dimensional array.
  tarn::nn::TensorArrays embedding(const tarn::nn::TensorList& inputs);

  /**
   * The decision threshold tuned on up to 488 × 2048 rows of `loader` with the first-generation
   * metric `metric_name` (see threshold_tuning.h); the stored threshold is not changed.
   * @throws std::invalid_argument "No data found for training." when the loader yields nothing
   */
  std::optional<float> tuneBinaryClassificationThreshold(dataset::DatasetLoader& loader,
                                                         const std::string& metric_name);

  const ModelPtr& model() const { return model_; }

  /**
   * Replaces the model and takes the new model's embedding computation; the decision threshold
   * stays. Callers check the replacement first (`verifyCanSetModel`).
   * @throws as the constructor, leaving the classifier unchanged
   */
  void setModel(ModelPtr model);

  const tarn::nn::ComputationPtr& embeddingComputation() const { return embedding_; }
  bool freezeHashTables() const { return freeze_hash_tables_; }
  std::optional<float> decisionThreshold() const { return decision_threshold_; }
  void setDecisionThreshold(std::optional<float> threshold) { decision_threshold_ = threshold; }

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Reads the saved body, the counts checked against the bytes left (module/archive_utils.h).
   * The model must be written here in full (not a reference to one read before), have exactly
   * one output, and hold the embedding computation.
   * @throws std::runtime_error "Unable to load Classifier: …" otherwise; the classifier is
   *         unchanged on failure
   */
  void load(cereal::BinaryInputArchive& archive);

  /**
   * Reads a shared pointer to a classifier as cereal writes one, requiring its body to follow (a
   * bare id could name an object of another type read earlier in the archive).
   * @throws std::runtime_error "Unable to load Classifier: …" for a null or back reference
   */
  static std::shared_ptr<Classifier> loadShared(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;

  Classifier() = default;  // for loading

  tarn::train::Trainer makeTrainer(bool freeze_hash_tables,
                                   const InterruptCheck& interrupt_check) const;

  uint32_t predictedClass(const TarnVector& output) const;

  ModelPtr model_;
  tarn::nn::ComputationPtr embedding_;
  bool freeze_hash_tables_ = false;
  std::optional<float> decision_threshold_;
};

using ClassifierPtr = std::shared_ptr<Classifier>;

}  // namespace lumora::automl::axm::utils
