#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/train/Callback.h"
#include "lumora/engine/train/EvalConfig.h"

namespace lumora::tarn {

/** Validation data of a training run with its own evaluation settings. */
struct ValidationContext {
  /// The input datasets followed by the label dataset (always last); at least two.
  std::vector<std::shared_ptr<dataset::InMemoryDataset>> datasets;
  EvalConfig eval_config;             ///< own copy
  uint32_t validation_frequency = 0;  ///< batches between validations; 0 = none amid training
  std::string save_best_per_metric;   ///< metric whose best value saves the model; empty = none
};

/** Where and how often the first-generation trainer saves the model during training. */
struct SaveContext {
  std::string prefix;
  uint32_t frequency = 0;
};

/**
 * Training settings of the first-generation network API: a value class made by `makeConfig`
 * and adjusted by builder methods that change the object and return a reference to it. Copies
 * share the callbacks and validation datasets and copy everything else.
 *
 * Pickle record (binary archive, no type name or version): u32 epochs, f32 learning_rate,
 * metrics (u64 count, then u64 length and bytes per name), verbose byte, the two optional
 * intervals and the save context (absence byte 1, or 0 and the value). Callbacks, validation
 * and log_loss_frequency are not saved.
 */
class TrainConfig {
 public:
  /// @throws std::invalid_argument for a NaN, infinite or negative `learning_rate`
  static TrainConfig makeConfig(float learning_rate, uint32_t epochs);

  TrainConfig& withMetrics(std::vector<std::string> metrics);
  TrainConfig& silence();
  TrainConfig& withCallbacks(const std::vector<std::shared_ptr<Callback>>& callbacks);

  /**
   * Validates on `validation_data` followed by `validation_labels`.
   * @throws std::invalid_argument "Expected at least 1 validation input and 1 label." when no
   *         input dataset is given; the configuration is then left as it was
   */
  TrainConfig& withValidation(
      const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& validation_data,
      const std::shared_ptr<dataset::InMemoryDataset>& validation_labels,
      const EvalConfig& eval_config, uint32_t validation_frequency,
      const std::string& save_best_per_metric);

  /// The same with the labels as the last element of `all_validation_datasets`.
  TrainConfig& withValidation(
      const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& all_validation_datasets,
      const EvalConfig& eval_config, uint32_t validation_frequency,
      const std::string& save_best_per_metric);

  TrainConfig& withLogLossFrequency(uint32_t log_loss_frequency);

  /**
   * Writes the pickle record.
   * @throws std::runtime_error "Cannot serialize a training config that has callbacks." or
   *         "Cannot serialize a training config that has a validation context."; nothing is
   *         written then
   */
  void save(std::ostream& out) const;

  /// Reads a pickle record; counts are checked against the bytes left (std::runtime_error).
  static std::shared_ptr<TrainConfig> load(std::istream& in);

  uint32_t epochs() const { return epochs_; }
  float learningRate() const { return learning_rate_; }
  const std::vector<std::string>& metrics() const { return metrics_; }
  bool verbose() const { return verbose_; }
  std::optional<uint32_t> rebuildHashTables() const { return rebuild_hash_tables_; }
  std::optional<uint32_t> reconstructHashFunctions() const { return reconstruct_hash_functions_; }
  const std::vector<std::shared_ptr<Callback>>& callbacks() const { return callbacks_; }
  const std::optional<ValidationContext>& validation() const { return validation_; }
  const std::optional<SaveContext>& saveContext() const { return save_context_; }
  uint32_t logLossFrequency() const { return log_loss_frequency_; }

 private:
  TrainConfig(uint32_t epochs, float learning_rate)
      : epochs_(epochs), learning_rate_(learning_rate) {}

  uint32_t epochs_;
  float learning_rate_;
  std::vector<std::string> metrics_;
  bool verbose_ = true;
  std::optional<uint32_t> rebuild_hash_tables_;         ///< samples between table rebuilds
  std::optional<uint32_t> reconstruct_hash_functions_;  ///< samples between hash redraws
  std::vector<std::shared_ptr<Callback>> callbacks_;
  std::optional<ValidationContext> validation_;
  std::optional<SaveContext> save_context_;
  uint32_t log_loss_frequency_ = 1;
};

}  // namespace lumora::tarn
