#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/engine/train/DistributedComm.h"
#include "lumora/engine/train/History.h"
#include "lumora/engine/train/LabeledDataset.h"
#include "lumora/engine/train/callbacks/Callback.h"
#include "lumora/engine/train/metrics/Metric.h"

namespace lumora::dataset {
class DatasetLoader;
}  // namespace lumora::dataset

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::tarn::train {

/**
 * Drives the training of one model: walks epochs and batches of converted tensors, runs one
 * training step and one parameter update per batch, records metrics, calls the callbacks,
 * validates on a schedule, logs, shows a progress bar, honours a stop request and an interrupt
 * check, and accumulates a `History` of per-epoch values. Data can also come from a
 * `DatasetLoader`, all at once or in memory-bounded chunks.
 *
 * The epoch counter and the history live as long as the trainer and grow over all its calls;
 * each call of `train` makes a new `TrainState` for the callbacks it binds. Log lines go to the
 * library logger at info level ("func …", "train | …", "validate | …"), progress bars to
 * standard output when verbose.
 *
 * Everything runs on the calling thread; the model's passes and the metric recording
 * parallelise inside. Exceptions from the model, metrics, callbacks, communicator or interrupt
 * check propagate unchanged; the history keeps what was appended before, the epoch counter its
 * value. Not thread-safe.
 */
class Trainer {
 public:
  /// Called at the end of every batch; reports an interrupt by throwing.
  using InterruptCheck = std::function<void()>;

  /**
   * @param freeze_hash_tables_epoch  the epoch count at whose start the model's hash tables
   *                                  freeze (labels inserted where missing)
   * @param interrupt_check           may be empty
   */
  explicit Trainer(std::shared_ptr<nn::model::Model> model,
                   std::optional<uint32_t> freeze_hash_tables_epoch = std::nullopt,
                   InterruptCheck interrupt_check = nullptr);

  /**
   * Trains for `epochs` epochs and returns a copy of the history.
   *
   * Metrics enter the history and the log lines under their map keys. With `comm`, sparse
   * parameter updates are switched off for good (exchanged gradients cover rows this worker did
   * not touch), every epoch runs the batch count the workers agree on, and gradients are
   * exchanged between each training step and its update. `steps_per_validation` validates after
   * that many batches; validation also runs at an epoch end when batches ran since the last
   * one. `logging_interval` logs the metrics whenever the model's train steps reach a multiple
   * of it (never for 0).
   *
   * @throws std::invalid_argument for a NaN, infinite or negative `learning_rate`, before any
   *         work, or when a callback sets one (`TrainState::setLearningRate`)
   * @throws std::invalid_argument "Data and labels must have same number of batches." for the
   *         training or validation data
   * @throws std::out_of_range when autotuning without a training batch, or when `comm` agrees
   *         on more batches than this worker holds (before the epoch's first batch)
   */
  History train(const LabeledDataset& train_data, float learning_rate, uint32_t epochs,
                const metrics::MetricMap& train_metrics = {},
                const std::optional<LabeledDataset>& validation_data = std::nullopt,
                const metrics::MetricMap& validation_metrics = {},
                std::optional<uint32_t> steps_per_validation = std::nullopt,
                bool use_sparsity_in_validation = false,
                const std::vector<callbacks::CallbackPtr>& callbacks = {},
                bool autotune_rehash_rebuild = false, bool verbose = true,
                std::optional<uint32_t> logging_interval = std::nullopt,
                const DistributedCommPtr& comm = nullptr);

  /**
   * Trains on the data of `train_loader`. Without `max_in_memory_batches` everything is loaded
   * (and converted) once and trained in one `train` call; with it, every epoch trains chunks of
   * at most that many batches, each as a `train` call of one epoch (so the epoch counter, the
   * freeze epoch, the train state, onTrainBegin/onTrainEnd and autotuning go per chunk), and
   * restarts the loader at its end. Validation data, when a loader is given, is loaded whole.
   * @throws std::invalid_argument for a NaN, infinite or negative `learning_rate`, before any
   *         data is loaded
   * @throws std::runtime_error "Unable to load data from data source." when loading everything
   *         finds no data, or the validation loader has none
   */
  History trainWithDatasetLoader(
      dataset::DatasetLoader& train_loader, float learning_rate, uint32_t epochs,
      uint32_t batch_size, std::optional<uint32_t> max_in_memory_batches,
      const metrics::MetricMap& train_metrics, dataset::DatasetLoader* validation_loader,
      const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
      bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
      const DistributedCommPtr& comm);

  /**
   * One validation pass (forward with labels, metrics recorded); appends the metric values and
   * "val_times" to the history and returns a copy of it.
   * @throws std::invalid_argument "Data and labels must have same number of batches."
   */
  History validate(const LabeledDataset& validation_data, const metrics::MetricMap& metrics,
                   bool use_sparsity, bool verbose);

  /**
   * `validate` over everything `loader` yields, in batches of 2048.
   * @throws std::runtime_error "Unable to load data from data source." when there is no data
   */
  History validateWithDatasetLoader(dataset::DatasetLoader& loader,
                                    const metrics::MetricMap& metrics, bool use_sparsity,
                                    bool verbose);

  /// `validate` with `metrics::fromMetricNames`(model, `metric_names`, "val_").
  History validateWithMetricNames(const LabeledDataset& validation_data,
                                  const std::vector<std::string>& metric_names, bool use_sparsity,
                                  bool verbose);

  /**
   * Up to `max_batches` batches (all when empty) from `loader`, converted for the model by
   * taking the loaded vectors over; empty when the loader has no more data.
   * @throws std::invalid_argument "DatasetLoader generated <n> but the model was expecting <i>
   *         inputs and <l> labels." when the loader's dataset count differs from inputs + labels
   */
  std::optional<LabeledDataset> loadSome(dataset::DatasetLoader& loader, uint32_t batch_size,
                                         std::optional<uint32_t> max_batches, bool verbose);

  /// `loadSome` without a limit. @throws std::runtime_error "Unable to load data from data
  /// source." when there is no data
  LabeledDataset loadAll(dataset::DatasetLoader& loader, uint32_t batch_size, bool verbose);

  /// @throws std::invalid_argument "Data and labels must have same number of batches."
  static void verifyNumBatchesMatch(const LabeledDataset& data);

  const std::shared_ptr<nn::model::Model>& model() const { return model_; }

  /// The trainer's history (shared, not copied).
  const HistoryPtr& history() const { return history_; }

  /// Epochs completed over the trainer's life; the "epoch" of every log line.
  uint32_t epoch() const { return epoch_; }

  /// Counts an epoch trained elsewhere (by a distributed wrapper around this trainer).
  void incrementEpochCount() { epoch_++; }

 private:
  struct TrainRun;

  /// One epoch of `run`; false when a callback asked to stop (the epoch counter stays).
  bool trainEpoch(TrainRun& run);

  void trainBatch(TrainRun& run, uint32_t batch_index);

  /// The batches of this epoch: the local count, or the count agreed through the communicator.
  uint32_t epochNumBatches(const TrainRun& run) const;

  void autotuneRehashRebuild(const LabeledDataset& train_data);

  std::shared_ptr<nn::model::Model> model_;
  HistoryPtr history_;
  uint32_t epoch_ = 0;
  std::optional<uint32_t> freeze_hash_tables_epoch_;
  InterruptCheck interrupt_check_;
};

}  // namespace lumora::tarn::train
