#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/train/History.h"
#include "lumora/engine/train/LabeledDataset.h"
#include "lumora/engine/train/Trainer.h"
#include "lumora/engine/train/metrics/Metric.h"

namespace lumora::tarn {
class TrainConfig;
}  // namespace lumora::tarn

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::tarn::train {

/**
 * One worker's side of data-parallel training driven from a script. Every worker holds its own
 * copy of the model and its own shard of the data; per batch the script calls
 * `computeAndStoreBatchGradients`, exchanges and combines the gradients left in the model with
 * the other workers (outside this library, through a gradient reference), and then
 * `updateParameters`, so that every worker applies the same update. At the end of an epoch it
 * reads `getUpdatedMetrics`, `validationMetrics` and calls `incrementEpochCount`.
 *
 * Sparse parameter updates are switched off on the model for good: the combined gradients cover
 * rows that this worker's batch did not touch. Only worker 0 logs the periodic loss lines.
 * Gradients written into the model are applied as they are, so every peer must be trusted.
 *
 * The training metrics accumulate over batches until `getUpdatedMetrics` reads and resets them;
 * the wrapper's history and the inner (validation-only) trainer's history only grow.
 *
 * Not thread-safe: one caller at a time; the model's step and the metric recording parallelise
 * inside. Held through `std::shared_ptr` (gradient references share it).
 */
class DistributedTrainingWrapper {
 public:
  /**
   * Reads the learning rate, the metric names, the log-loss frequency and the validation
   * context of `train_config`; the validation datasets are copied into tensors now.
   * @throws std::invalid_argument the errors of `metrics::fromMetricNames` (first), "Distributed
   *         training is currently only supported for models with a single output.", the
   *         `convertDatasets` errors for the validation datasets
   * @throws NotImplemented when the configuration has a save context
   * Nothing changes in the model when construction fails.
   */
  DistributedTrainingWrapper(std::shared_ptr<nn::model::Model> model,
                             const TrainConfig& train_config, uint32_t worker_id);

  DistributedTrainingWrapper(const DistributedTrainingWrapper&) = delete;
  DistributedTrainingWrapper& operator=(const DistributedTrainingWrapper&) = delete;

  /**
   * One training step on training batch `batch_idx`: its gradients stay in the model's ops for
   * the exchange; the training metrics record the batch.
   * @throws std::invalid_argument "Cannot compute gradients for invalid batch index: <i>." for
   *         an index at or past `numBatches()` (the model is left untouched)
   */
  void computeAndStoreBatchGradients(uint32_t batch_idx);

  /**
   * Applies the gradients held in the model with the current learning rate. Worker 0 logs
   * "train | train_steps <n> | <metrics>" when the model's train steps modulo the log-loss
   * frequency f equal f − 1; a frequency of 0 never logs.
   */
  void updateParameters();

  /// The number of training batches; 0 before the first `setDatasets`.
  uint32_t numBatches() const { return static_cast<uint32_t>(train_data_.inputs.size()); }

  /**
   * Makes `convertDatasets(datasets)` the training data, replacing any earlier one; on failure
   * the earlier data stays.
   */
  void setDatasets(const std::vector<dataset::InMemoryDatasetPtr>& datasets);

  /**
   * The model's inputs first, then its labels, as tensors holding copies of the vectors (the
   * datasets stay the caller's).
   * @throws std::invalid_argument "Cannot pass <n> datasets to a model expecting <i> inputs and
   *         <l> labels.", the conversion errors of `nn::convertDatasets`, and "Data and labels
   *         must have same number of batches."
   */
  LabeledDataset convertDatasets(const std::vector<dataset::InMemoryDatasetPtr>& datasets) const;

  /**
   * Appends every training metric's value to the wrapper's history, resets the metrics, and
   * returns a copy of the whole history.
   */
  History getUpdatedMetrics();

  /**
   * Without validation data, an empty map. Otherwise one validation pass of the inner trainer
   * (keys prefixed "val_", the pass appended to that trainer's history); every key of that
   * history mapped to its last value, "val_times" included.
   */
  std::unordered_map<std::string, float> validationMetrics();

  void freezeHashTables(bool insert_labels_if_not_found);
  void shouldSaveOptimizer(bool should_save_optimizer);

  /**
   * The learning rate of the following `updateParameters` calls.
   * @throws std::invalid_argument for a NaN, infinite or negative rate, keeping the current one
   */
  void updateLearningRate(float learning_rate);

  /// Counts an epoch on the inner trainer (the epoch of the validation log lines).
  void incrementEpochCount() { trainer_.incrementEpochCount(); }

  /// Marks the end of a run; nothing to release.
  void finishTraining() {}

  const std::shared_ptr<nn::model::Model>& model() const { return model_; }
  uint32_t workerId() const { return worker_id_; }
  float learningRate() const { return learning_rate_; }

 private:
  std::shared_ptr<nn::model::Model> model_;
  uint32_t worker_id_;
  float learning_rate_;
  metrics::MetricList train_metrics_;
  uint32_t log_loss_frequency_;
  std::vector<std::string> validation_metric_names_;  ///< empty without validation
  bool use_sparsity_in_validation_ = false;
  History history_;  ///< training metric values, the wrapper's own
  LabeledDataset train_data_;
  std::optional<LabeledDataset> validation_data_;
  Trainer trainer_;  ///< validation only: no freeze epoch, no interrupt check
};

using DistributedTrainingWrapperPtr = std::shared_ptr<DistributedTrainingWrapper>;

}  // namespace lumora::tarn::train
