/*
 * Drives a TarnGraph through data-parallel training one batch at a time. setDatasets builds a
 * DatasetContext from the inputs plus a trailing label dataset. computeAndStoreBatchGradients
 * loads batch b into the graph's input nodes and trains on its labels. updateParameters applies
 * the stored gradients and schedules hash-table rebuilds from the dataset length. The graph, the
 * configuration and one MetricAggregator are shared across these calls, and training calls made
 * before setDatasets throw runtime_error.
 */
#include "lumora/graph/DistributedTrainingWrapper.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/module/Check.h"
#include "lumora/module/argument_checks.h"

namespace lumora::tarn {

namespace {

class BadOptionalAccess : public std::bad_optional_access {
 public:
  const char* what() const noexcept override { return "Bad optional access"; }
};

// Converts a sample count to a whole number of batches, never below 1 and capped at UINT32_MAX; a
// batch size of 0 is treated as 1. For example, 2500 samples at batch size 256 gives 9.
uint32_t intervalInBatches(uint64_t samples, uint64_t batch_size) {
  const uint64_t batches = samples / std::max<uint64_t>(batch_size, 1);
  return static_cast<uint32_t>(std::clamp<uint64_t>(batches, 1, UINT32_MAX));
}

}  // namespace

DistributedTrainingWrapper::DistributedTrainingWrapper(std::shared_ptr<TarnGraph> model,
                                                       const TrainConfig& train_config,
                                                       uint32_t worker_id)
    : learning_rate_(train_config.learningRate()),
      model_(std::move(model)),
      config_(train_config),
      metrics_(train_config.metrics()),
      worker_id_(worker_id) {
  LUMORA_CHECK_ARG(model_ != nullptr, "DistributedTrainingWrapper needs a model.");
  checkLearningRate(learning_rate_);
  model_->disableSparseParameterUpdates();
}

void DistributedTrainingWrapper::updateLearningRate(float learning_rate) {
  checkLearningRate(learning_rate);
  learning_rate_ = learning_rate;
}

void DistributedTrainingWrapper::setDatasets(const std::vector<DatasetPtr>& all_datasets) {
  if (all_datasets.size() < 2) {
    throw std::invalid_argument("Expected at least two datasets (inputs and labels) for training.");
  }
  // The context is built and checked before datasets_ is touched, so a throw here or in
  // verifyCanTrain leaves the previous datasets in place.
  DatasetContext context(std::vector<DatasetPtr>(all_datasets.begin(), all_datasets.end() - 1),
                         all_datasets.back());
  model_->verifyCanTrain(context);
  // Only the batch size is compared with the earlier datasets, so a new length or batch count is
  // accepted.
  if (datasets_ && context.allDatasets().front()->batchSize() !=
                       datasets_->allDatasets().front()->batchSize()) {
    throw std::invalid_argument(
        "New datasets must have the same batch size as the original datasets");
  }
  datasets_.emplace(std::move(context));
}

const DatasetContext& DistributedTrainingWrapper::requireDatasets() const {
  if (!datasets_) {
    throw std::runtime_error("You must call setNewDataasets before you can train the wrapped model");
  }
  return *datasets_;
}

void DistributedTrainingWrapper::computeAndStoreBatchGradients(uint64_t batch_idx) {
  requireDatasets();
  datasets_->setInputs(batch_idx, model_->inputs());
  model_->trainOnBatch(datasets_->labelBatch(batch_idx), metrics_);
}

void DistributedTrainingWrapper::updateParameters() {
  const auto& first = *requireDatasets().allDatasets().front();
  const uint64_t len = first.len();
  const uint64_t batch_size = first.batchSize();
  // Without configured values, rebuilding happens every 5% of the examples below 100000 and every
  // 1% from there on, and reconstruction every quarter of the examples. For 50000 examples at
  // batch size 256, 2500 samples gives every 9 batches and 12500 gives every 48.
  const uint64_t rebuild_samples = config_.rebuildHashTables().has_value()
                                       ? *config_.rebuildHashTables()
                                       : (len < 100000 ? len / 20 : len / 100);
  const uint64_t reconstruct_samples = config_.reconstructHashFunctions().has_value()
                                           ? *config_.reconstructHashFunctions()
                                           : len / 4;
  model_->updateParameters(learning_rate_, intervalInBatches(rebuild_samples, batch_size),
                           intervalInBatches(reconstruct_samples, batch_size));
  // Every worker updates its parameters, but only worker 0 logs and saves, so checkpoints are
  // written once.
  if (worker_id_ == 0) {
    model_->logAndSaveIfNeeded(config_, metrics_);
  }
}

uint64_t DistributedTrainingWrapper::numBatches() const {
  // This is zero until datasets are set, so a driver looping up to numBatches does nothing before
  // setDatasets.
  return datasets_ ? datasets_->allDatasets().front()->numBatches() : 0;
}

void DistributedTrainingWrapper::finishTraining() const { requireDatasets(); }

void DistributedTrainingWrapper::freezeHashTables(bool insert_labels_if_not_found) {
  model_->freezeHashTables(insert_labels_if_not_found);
}

std::unordered_map<std::string, std::vector<double>>
DistributedTrainingWrapper::getUpdatedMetrics() {
  metrics_.appendValuesAndReset();
  return metrics_.history();
}

std::unordered_map<std::string, double> DistributedTrainingWrapper::validateAndSaveIfBest() {
  if (!config_.validation()) {
    throw BadOptionalAccess();
  }
  const ValidationContext validation = *config_.validation();
  return model_->validateAndSaveIfBest(config_, validation);
}

void DistributedTrainingWrapper::shouldSaveOptimizer(bool should_save_optimizer) {
  model_->setSaveWithOptimizer(should_save_optimizer);
}

void DistributedTrainingWrapper::incrementEpochCount() { model_->incrementEpoch(); }

}  // namespace lumora::tarn
