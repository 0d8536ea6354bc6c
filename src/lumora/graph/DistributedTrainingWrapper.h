#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumora/engine/train/TrainConfig.h"
#include "lumora/graph/DatasetContext.h"
#include "lumora/graph/MetricAggregator.h"

namespace lumora::dataset {
class InMemoryDataset;
}  // namespace lumora::dataset

namespace lumora::tarn {

class TarnGraph;

/**
 * Trains a first-generation graph one batch at a time for a driver that exchanges gradients
 * between workers: set the datasets, then per batch `computeAndStoreBatchGradients`, exchange,
 * `updateParameters`. Every update is dense (sparse updates are disabled at construction). Only
 * worker 0 logs and writes checkpoints. Not thread-safe.
 */
class DistributedTrainingWrapper {
 public:
  using DatasetPtr = std::shared_ptr<dataset::InMemoryDataset>;

  /// @throws std::invalid_argument for an unknown metric name of the configuration
  DistributedTrainingWrapper(std::shared_ptr<TarnGraph> model, const TrainConfig& train_config,
                             uint32_t worker_id);

  /**
   * The inputs followed by the labels. A failed call keeps the previous datasets.
   * @throws std::invalid_argument for fewer than two datasets, inconsistent datasets, or another
   *         batch size than the first datasets'
   */
  void setDatasets(const std::vector<DatasetPtr>& all_datasets);

  /// Trains on batch `batch_idx`; gradients stay in the graph until `updateParameters`.
  void computeAndStoreBatchGradients(uint64_t batch_idx);

  void updateParameters();
  uint64_t numBatches() const;
  void finishTraining() const;

  const std::shared_ptr<TarnGraph>& model() const { return model_; }
  void freezeHashTables(bool insert_labels_if_not_found);
  /// Collects the metrics and returns every value collected so far, per name.
  std::unordered_map<std::string, std::vector<double>> getUpdatedMetrics();
  /// @throws std::bad_optional_access "Bad optional access" without validation data
  std::unordered_map<std::string, double> validateAndSaveIfBest();
  void shouldSaveOptimizer(bool should_save_optimizer);
  /// @throws std::invalid_argument for a NaN, infinite or negative rate, keeping the current one
  void updateLearningRate(float learning_rate);
  void incrementEpochCount();

 private:
  const DatasetContext& requireDatasets() const;

  float learning_rate_;
  std::shared_ptr<TarnGraph> model_;
  std::optional<DatasetContext> datasets_;
  TrainConfig config_;
  MetricAggregator metrics_;
  uint32_t worker_id_;
};

}  // namespace lumora::tarn
