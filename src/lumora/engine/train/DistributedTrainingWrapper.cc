/*
 * Runs one worker's part of script-driven data-parallel training. The constructor takes the rate,
 * metrics and validation data from the config, and setDatasets loads the training batches. Each
 * batch is a gradient step, followed by a parameter update once the script has combined the
 * gradients. Metrics and validation are read between epochs, the latter through an inner Trainer
 * that only validates.
 */
#include "lumora/engine/train/DistributedTrainingWrapper.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/engine/train/metrics/metric_functions.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/argument_checks.h"
#include "lumora/module/logging.h"

namespace lumora::tarn::train {

// Members initialise in declaration order, so train_metrics_ can read model_, and trainer_ gets
// the same model.
DistributedTrainingWrapper::DistributedTrainingWrapper(std::shared_ptr<nn::model::Model> model,
                                                       const TrainConfig& train_config,
                                                       uint32_t worker_id)
    : model_(std::move(model)),
      worker_id_(worker_id),
      learning_rate_(train_config.learningRate()),
      train_metrics_(
          metrics::toMetricList(metrics::fromMetricNames(model_, train_config.metrics(), ""))),
      log_loss_frequency_(train_config.logLossFrequency()),
      trainer_(model_) {
  // Checked after the metric list is built, so an unknown metric name is reported before a bad
  // rate.
  checkLearningRate(learning_rate_);
  LUMORA_CHECK_ARG(model_->outputs().size() == 1,
                   "Distributed training is currently only supported for models with a single "
                   "output.");
  // Validation datasets are converted here, before the save-context check, so a malformed
  // validation set reports its own error first.
  if (const std::optional<ValidationContext>& validation = train_config.validation()) {
    validation_data_ = convertDatasets(validation->datasets);
    validation_metric_names_ = validation->eval_config.metrics();
    use_sparsity_in_validation_ = validation->eval_config.useSparseInference();
  }
  if (train_config.saveContext()) {
    throw NotImplemented(
        "Training with a save context is not yet supported for tarn v2 distributed.");
  }
  // Last, so that a refused configuration leaves the caller's model as it was.
  model_->disableSparseParameterUpdates();
}

void DistributedTrainingWrapper::computeAndStoreBatchGradients(uint32_t batch_idx) {
  // Before setDatasets, numBatches is 0, so every index fails.
  if (batch_idx >= numBatches()) {
    throw std::invalid_argument(
        fmt::format("Cannot compute gradients for invalid batch index: {}.", batch_idx));
  }
  // Inputs and labels share batch_idx; convertDatasets has verified that their batch counts match.
  const nn::TensorList& inputs = train_data_.inputs[batch_idx];
  model_->trainOnBatch(inputs, train_data_.labels[batch_idx]);
  // The model accepted the batch, so it has a first input tensor.
  metrics::recordBatch(train_metrics_, inputs.front()->batchSize());
}

void DistributedTrainingWrapper::updateLearningRate(float learning_rate) {
  checkLearningRate(learning_rate);
  learning_rate_ = learning_rate;
}

void DistributedTrainingWrapper::updateParameters() {
  model_->updateParameters(learning_rate_);
  // Every worker applies the same update, so one of them is enough to report it.
  if (worker_id_ != 0 || log_loss_frequency_ == 0) {
    return;
  }
  const uint32_t train_steps = model_->trainSteps();
  // With frequency 10 this logs at steps 9, 19, 29 and so on; frequency 1 logs every step, since
  // anything mod 1 is 0.
  if (train_steps % log_loss_frequency_ == log_loss_frequency_ - 1) {
    // Metric names reach the line only as an argument, never as part of the format.
    logging::info(fmt::format("train | train_steps {} | {}", train_steps,
                              metrics::summarize(train_metrics_)));
  }
}

void DistributedTrainingWrapper::setDatasets(
    const std::vector<dataset::InMemoryDatasetPtr>& datasets) {
  train_data_ = convertDatasets(datasets);
}

LabeledDataset DistributedTrainingWrapper::convertDatasets(
    const std::vector<dataset::InMemoryDatasetPtr>& datasets) const {
  const std::vector<uint32_t> input_dims = model_->inputDims();
  const std::vector<uint32_t> label_dims = model_->labelDims();
  // A model with two inputs and one label needs exactly three datasets; passing two gives "Cannot
  // pass 2 datasets to a model expecting 2 inputs and 1 labels."
  if (datasets.size() != input_dims.size() + label_dims.size()) {
    throw std::invalid_argument(
        fmt::format("Cannot pass {} datasets to a model expecting {} inputs and {} labels.",
                    datasets.size(), input_dims.size(), label_dims.size()));
  }
  LabeledDataset data = toLabeledDataset(datasets, input_dims, label_dims, /* copy= */ true);
  // Inputs and labels are converted separately, so nothing has compared their batch counts yet;
  // a shorter label list would be indexed past its end by the training step.
  Trainer::verifyNumBatchesMatch(data);
  return data;
}

History DistributedTrainingWrapper::getUpdatedMetrics() {
  // Each call appends one value per metric covering the batches since the previous call, and the
  // reset starts the next span.
  metrics::updateHistory(train_metrics_, history_);
  metrics::reset(train_metrics_);
  return history_;
}

std::unordered_map<std::string, float> DistributedTrainingWrapper::validationMetrics() {
  std::unordered_map<std::string, float> last_values;
  // No validation context in the config leaves this unset, so no pass is run.
  if (!validation_data_) {
    return last_values;
  }
  const History history =
      trainer_.validateWithMetricNames(*validation_data_, validation_metric_names_,
                                       use_sparsity_in_validation_, /* verbose= */ true);
  for (const auto& [name, values] : history) {
    // Histories with no entries are left out rather than given a value.
    if (!values.empty()) {
      last_values[name] = values.back();
    }
  }
  return last_values;
}

void DistributedTrainingWrapper::freezeHashTables(bool insert_labels_if_not_found) {
  // Forwarded to the model unchanged, like shouldSaveOptimizer below.
  model_->freezeHashTables(insert_labels_if_not_found);
}

void DistributedTrainingWrapper::shouldSaveOptimizer(bool should_save_optimizer) {
  model_->shouldSaveOptimizer(should_save_optimizer);
}

}  // namespace lumora::tarn::train
