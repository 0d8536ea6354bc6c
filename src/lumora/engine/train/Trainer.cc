/*
 * Runs a model's training loop over batches that are already converted to tensors. `train` checks
 * its arguments, builds a TrainRun for the call and hands each epoch to `trainEpoch`, which walks
 * the batches through `trainBatch`: training step, optional gradient exchange, parameter update,
 * metrics, callbacks and scheduled validation. The trainer-wide epoch counter and the shared
 * History outlive each call and keep growing. A stop request in the run's TrainState ends the loop
 * early. The loader entry points convert DatasetLoader output with `loadSome`, then reuse `train`
 * and `validate` on all the data at once or on one bounded chunk per one-epoch `train` call.
 */
#include "lumora/engine/train/Trainer.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/train/TrainState.h"
#include "lumora/engine/train/callbacks/TrainCallbacks.h"
#include "lumora/engine/train/metrics/metric_functions.h"
#include "lumora/module/Check.h"
#include "lumora/module/ProgressBar.h"
#include "lumora/module/argument_checks.h"
#include "lumora/module/logging.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::train {

namespace {

using Clock = std::chrono::steady_clock;

// Used by every path that needs data from a loader and gets none: full loads, validation loaders
// and loader-based validation.
constexpr const char* kUnableToLoadMessage = "Unable to load data from data source.";
// Only validateWithDatasetLoader uses this; validation data loaded by trainWithDatasetLoader uses
// the caller's batch size.
constexpr uint32_t kValidationLoadBatchSize = 2048;

// Rounded rather than truncated, so that the per-batch times of short steps add up to about
// their phase's total.
int64_t elapsedMilliseconds(Clock::time_point start) {
  return std::llround(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// Truncated to whole seconds, so an epoch of 1.9 s is logged and recorded as 1.
int64_t elapsedSeconds(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// Counts only the inputs list; train and validate call verifyNumBatchesMatch first, so the labels
// list has the same length.
uint32_t numBatchesOf(const LabeledDataset& data) {
  LUMORA_CHECK_ARG(data.inputs.size() <= std::numeric_limits<uint32_t>::max(),
                   "Cannot train or validate on more than 4294967295 batches at once.");
  return static_cast<uint32_t>(data.inputs.size());
}

/// The batch size of a batch that the model has already accepted (non-empty, no null tensor).
uint32_t acceptedBatchSize(const nn::TensorList& batch) { return batch.front()->batchSize(); }

}  // namespace

/** What one call of `train` shares between its epochs and batches. */
struct Trainer::TrainRun {
  // The reference members point at the arguments of the `train` call that builds the run; the run
  // lives on that call's stack.
  const LabeledDataset& data;
  // Local batch count; with a communicator an epoch may run fewer (see epochNumBatches).
  uint32_t num_batches;
  // Accumulates over one epoch, is written to the history at its end, then reset.
  metrics::MetricList metrics;
  // Shared with the bound callbacks: its learning rate is read at every update and its stop flag
  // after every batch and epoch.
  TrainStatePtr state;
  callbacks::TrainCallbacks callbacks;
  const std::optional<LabeledDataset>& validation_data;
  const metrics::MetricMap& validation_metrics;
  std::optional<uint32_t> steps_per_validation;
  bool use_sparsity_in_validation;
  bool verbose;
  std::optional<uint32_t> logging_interval;
  const DistributedCommPtr& comm;
  // Carries over across epochs. Mid-epoch validation resets it, and the end-of-epoch validation
  // runs only when it is nonzero, so an epoch whose last batch triggered validation is not
  // validated twice.
  uint32_t steps_since_validation = 0;
  // Replaced at each epoch start, so batch increments go to the current epoch's bar.
  std::optional<ProgressBar> progress_bar = std::nullopt;
};

// The history is created once here; every train and validate call of this trainer appends to it.
Trainer::Trainer(std::shared_ptr<nn::model::Model> model,
                 std::optional<uint32_t> freeze_hash_tables_epoch, InterruptCheck interrupt_check)
    : model_(std::move(model)),
      history_(std::make_shared<History>()),
      freeze_hash_tables_epoch_(freeze_hash_tables_epoch),
      interrupt_check_(std::move(interrupt_check)) {
  // Every other method dereferences model_ without checking it again.
  LUMORA_CHECK_ARG(model_ != nullptr, "Cannot create a trainer without a model.");
}

History Trainer::train(const LabeledDataset& train_data, float learning_rate, uint32_t epochs,
                       const metrics::MetricMap& train_metrics,
                       const std::optional<LabeledDataset>& validation_data,
                       const metrics::MetricMap& validation_metrics,
                       std::optional<uint32_t> steps_per_validation,
                       bool use_sparsity_in_validation,
                       const std::vector<callbacks::CallbackPtr>& callbacks,
                       bool autotune_rehash_rebuild, bool verbose,
                       std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  // Runs first, so a bad rate throws before sparse updates are switched off or autotuning touches
  // the model.
  checkLearningRate(learning_rate);
  verifyNumBatchesMatch(train_data);
  if (validation_data) {
    verifyNumBatchesMatch(*validation_data);
  }
  // Taken after the label check, so inputs and labels both hold this many batches.
  const uint32_t num_batches = numBatchesOf(train_data);
  // Runs once per call; with chunked loading, that means once per chunk.
  if (autotune_rehash_rebuild) {
    autotuneRehashRebuild(train_data);
  }
  if (comm) {
    // A sparse step applies and clears only the rows this worker touched, so the exchanged
    // gradients of all other rows would go stale and the workers drift apart.
    model_->disableSparseParameterUpdates();
  }

  // A fresh state for each call; TrainCallbacks rebinds every callback to it.
  auto state = std::make_shared<TrainState>(learning_rate, num_batches);
  TrainRun run{train_data,
               num_batches,
               metrics::toMetricList(train_metrics),
               state,
               callbacks::TrainCallbacks(callbacks, model_, state, history_),
               validation_data,
               validation_metrics,
               steps_per_validation,
               use_sparsity_in_validation,
               verbose,
               logging_interval,
               comm};

  run.callbacks.onTrainBegin();
  // `e` counts only this call's epochs; epoch_ is the trainer-wide count used for freezing and
  // logging.
  for (uint32_t e = 0; e < epochs; e++) {
    bool go_on = true;
    if (comm) {
      // The gradient exchange compresses with regions that split their work by thread number.
      go_on = trainEpoch(run);
    } else {
      // One team per epoch: the batch steps' loops hand out their work as tasks instead of each
      // starting a team of its own and waiting for all of its threads at the end, and each epoch
      // sizes its team by the machine's load of the moment.
      runWithTeam([&] { go_on = trainEpoch(run); });
    }
    // A stop request returns without onTrainEnd, and epoch_ is not advanced for the stopped epoch.
    if (!go_on) {
      return *history_;
    }
  }
  run.callbacks.onTrainEnd();
  // Returned by value, so later calls append to the shared history and not to this copy.
  return *history_;
}

bool Trainer::trainEpoch(TrainRun& run) {
  // epoch_ only grows, so this freeze fires in at most one epoch. With chunked loading the counter
  // advances once per chunk.
  if (freeze_hash_tables_epoch_ && *freeze_hash_tables_epoch_ == epoch_) {
    model_->freezeHashTables(/* insert_labels_if_not_found= */ true);
  }
  run.callbacks.onEpochBegin();

  // Agreed before the bar is built, so the bar's total matches the batches actually run.
  const uint32_t num_batches = epochNumBatches(run);
  run.progress_bar = ProgressBar::makeOptional(run.verbose, "train", num_batches);
  const Clock::time_point start = Clock::now();

  // Example: this worker holds 10 batches and the workers agree on 8, so batches 8 and 9 are
  // skipped this epoch.
  for (uint32_t i = 0; i < num_batches; i++) {
    trainBatch(run, i);
    // A stop set in onBatchEnd ends the epoch before the next batch, and this epoch's metrics
    // never reach the history.
    if (run.state->shouldStopTraining()) {
      return false;
    }
    if (interrupt_check_) {
      interrupt_check_();
    }
  }

  const int64_t seconds = elapsedSeconds(start);
  // Written before the reset below; the log line summarises the same accumulated values.
  metrics::updateHistory(run.metrics, *history_);
  (*history_)["epoch_times"].push_back(static_cast<float>(seconds));
  // Metric names reach the line only as an argument, never as part of the format.
  const std::string line =
      fmt::format("train | epoch {} | train_steps {} | {} | train_batches {} | time {}s", epoch_,
                  model_->trainSteps(), metrics::summarize(run.metrics), num_batches, seconds);
  logging::info(line);
  if (run.progress_bar) {
    run.progress_bar->close(line);
  }
  metrics::reset(run.metrics);

  // Example: 10 batches with steps_per_validation 7 validate after batch 7 and again here for the
  // last 3. With 5, validation runs after batches 5 and 10 and is skipped here. Without a
  // schedule, every non-empty epoch validates here.
  if (run.validation_data && run.steps_since_validation != 0) {
    validate(*run.validation_data, run.validation_metrics, run.use_sparsity_in_validation,
             /* verbose= */ true);
    run.steps_since_validation = 0;
  }

  // Runs after validation, so callbacks see this epoch's training and validation entries in the
  // history.
  run.callbacks.onEpochEnd();
  if (run.state->shouldStopTraining()) {
    return false;
  }
  // Advanced only for a completed epoch.
  epoch_++;
  return true;
}

void Trainer::trainBatch(TrainRun& run, uint32_t batch_index) {
  run.callbacks.onBatchBegin();

  const nn::TensorList& inputs = run.data.inputs[batch_index];
  const nn::TensorList& labels = run.data.labels[batch_index];
  // The per-batch lines cost two formats per batch; without a logger that writes them, nothing
  // is formatted.
  const bool log_batch = logging::infoEnabled();

  Clock::time_point start = Clock::now();
  // Computes the batch's gradients; the update below applies them.
  model_->trainOnBatch(inputs, labels);
  if (log_batch) {
    logging::info(fmt::format("func {} | epoch {} | train_steps {} | train_batches {} | time {} ms",
                              "train_on_batch", epoch_, model_->trainSteps(), batch_index,
                              elapsedMilliseconds(start)));
  }

  // Placed between the gradient step and the update, so the update uses the exchanged gradients.
  if (run.comm) {
    run.comm->communicate(model_);
  }

  start = Clock::now();
  // Read on every batch, so a rate a callback sets in onBatchEnd applies from the next batch.
  model_->updateParameters(run.state->learningRate());
  if (log_batch) {
    logging::info(fmt::format("func {} | epoch {} | train_steps {} | train_batches {} | time {} ms",
                              "update_parameter", epoch_, model_->trainSteps(), batch_index,
                              elapsedMilliseconds(start)));
  }

  // Weighted by the first input tensor's batch size; trainOnBatch has already accepted the batch,
  // so the list is non-empty.
  metrics::recordBatch(run.metrics, acceptedBatchSize(inputs));

  run.callbacks.onBatchEnd();
  if (run.progress_bar) {
    run.progress_bar->increment();
  }

  // Counted after the batch's callbacks, so validation follows the batch that completes the
  // schedule.
  run.steps_since_validation++;
  if (run.steps_per_validation && run.validation_data &&
      run.steps_since_validation == *run.steps_per_validation) {
    validate(*run.validation_data, run.validation_metrics, run.use_sparsity_in_validation,
             /* verbose= */ true);
    run.steps_since_validation = 0;
  }

  // An interval of 0 has no multiples to log at.
  if (run.logging_interval && *run.logging_interval != 0 &&
      model_->trainSteps() % *run.logging_interval == 0 && logging::infoEnabled()) {
    logging::info(fmt::format("train | epoch {} | train_steps {} | {}", epoch_,
                              model_->trainSteps(), metrics::summarize(run.metrics)));
  }
}

uint32_t Trainer::epochNumBatches(const TrainRun& run) const {
  if (!run.comm) {
    return run.num_batches;
  }
  // Compared in 64 bits: a 32-bit count would wrap (2^32 + 1 would become 1) and pass.
  const uint64_t agreed = run.comm->minNumBatches(run.num_batches);
  // This throws before the epoch's first batch, but after onEpochBegin and any freeze.
  if (agreed > run.num_batches) {
    throw std::out_of_range(fmt::format(
        "The workers agreed on {} batches per epoch, but this worker holds only {} batches.",
        agreed, run.num_batches));
  }
  return static_cast<uint32_t>(agreed);
}

// Uses the first tensor of the first batch as the batch size; every fully connected op gets the
// same batch count and size.
void Trainer::autotuneRehashRebuild(const LabeledDataset& train_data) {
  if (train_data.inputs.empty() || train_data.inputs.front().empty()) {
    throw std::out_of_range("Cannot autotune the hash table rebuilds without a training batch.");
  }
  const nn::TensorPtr& first = train_data.inputs.front().front();
  LUMORA_CHECK_ARG(first != nullptr, "Cannot autotune the hash table rebuilds on a null tensor.");
  // numBatchesOf in train has already rejected counts beyond 32 bits.
  const auto num_batches = static_cast<uint32_t>(train_data.inputs.size());
  const uint32_t batch_size = first->batchSize();
  for (const nn::OpPtr& op : model_->ops()) {
    // Ops of any other type are left untouched.
    if (auto fc = std::dynamic_pointer_cast<nn::ops::FullyConnected>(op)) {
      fc->autotuneRehashRebuild(num_batches, batch_size);
    }
  }
}

// Uses its own metric list and progress bar, so it can run in the middle of a training epoch from
// trainBatch. It does not change epoch_ and logs the current value.
History Trainer::validate(const LabeledDataset& validation_data, const metrics::MetricMap& metrics,
                          bool use_sparsity, bool verbose) {
  verifyNumBatchesMatch(validation_data);
  const metrics::MetricList metric_list = metrics::toMetricList(metrics);
  const uint32_t num_batches = numBatchesOf(validation_data);

  std::optional<ProgressBar> progress_bar =
      ProgressBar::makeOptional(verbose, "validate", num_batches);
  const Clock::time_point start = Clock::now();

  runWithTeam([&] {
    for (uint32_t i = 0; i < num_batches; i++) {
      const nn::TensorList& inputs = validation_data.inputs[i];
      // Forward pass with labels only; parameters are not updated.
      model_->forwardWithLabels(inputs, validation_data.labels[i], use_sparsity);
      metrics::recordBatch(metric_list, acceptedBatchSize(inputs));
      if (progress_bar) {
        progress_bar->increment();
      }
      if (interrupt_check_) {
        interrupt_check_();
      }
    }
  });

  const int64_t seconds = elapsedSeconds(start);
  metrics::updateHistory(metric_list, *history_);
  (*history_)["val_times"].push_back(static_cast<float>(seconds));
  const std::string line =
      fmt::format("validate | epoch {} | train_steps {} | {} | val_batches {} | time {}s", epoch_,
                  model_->trainSteps(), metrics::summarize(metric_list), num_batches, seconds);
  logging::info(line);
  if (progress_bar) {
    progress_bar->close(line);
  }
  metrics::reset(metric_list);
  return *history_;
}

// Loads everything with no batch limit before validating; a loader with no data throws.
History Trainer::validateWithDatasetLoader(dataset::DatasetLoader& loader,
                                           const metrics::MetricMap& metrics, bool use_sparsity,
                                           bool verbose) {
  std::optional<LabeledDataset> data =
      loadSome(loader, kValidationLoadBatchSize, std::nullopt, verbose);
  LUMORA_CHECK_STATE(data.has_value(), kUnableToLoadMessage);
  return validate(*data, metrics, use_sparsity, verbose);
}

History Trainer::validateWithMetricNames(const LabeledDataset& validation_data,
                                         const std::vector<std::string>& metric_names,
                                         bool use_sparsity, bool verbose) {
  return validate(validation_data, metrics::fromMetricNames(model_, metric_names, "val_"),
                  use_sparsity, verbose);
}

// Checked before any loading, so a bad rate costs no I/O.
History Trainer::trainWithDatasetLoader(
    dataset::DatasetLoader& train_loader, float learning_rate, uint32_t epochs, uint32_t batch_size,
    std::optional<uint32_t> max_in_memory_batches, const metrics::MetricMap& train_metrics,
    dataset::DatasetLoader* validation_loader, const metrics::MetricMap& validation_metrics,
    std::optional<uint32_t> steps_per_validation, bool use_sparsity_in_validation,
    const std::vector<callbacks::CallbackPtr>& callbacks, bool autotune_rehash_rebuild,
    bool verbose, std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  checkLearningRate(learning_rate);
  // Deferred in a lambda so the full-load path loads training data before validation data, while
  // the chunked path loads validation data once before all epochs.
  auto load_validation = [&] {
    std::optional<LabeledDataset> validation_data;
    if (validation_loader != nullptr) {
      validation_data = loadSome(*validation_loader, batch_size, std::nullopt, verbose);
      LUMORA_CHECK_STATE(validation_data.has_value(), kUnableToLoadMessage);
    }
    return validation_data;
  };

  // Without a limit: a single train call covers every epoch.
  if (!max_in_memory_batches) {
    const LabeledDataset train_data = loadAll(train_loader, batch_size, verbose);
    const std::optional<LabeledDataset> validation_data = load_validation();
    return train(train_data, learning_rate, epochs, train_metrics, validation_data,
                 validation_metrics, steps_per_validation, use_sparsity_in_validation, callbacks,
                 autotune_rehash_rebuild, verbose, logging_interval, comm);
  }

  const std::optional<LabeledDataset> validation_data = load_validation();
  for (uint32_t e = 0; e < epochs; e++) {
    // Declared in the condition, each chunk is released before the next one loads: only one
    // chunk of converted batches is held at a time.
    while (std::optional<LabeledDataset> chunk =
               loadSome(train_loader, batch_size, max_in_memory_batches, verbose)) {
      // Example: if the loader yields chunks of 4, 4 and 2 batches, each pass makes 3 one-epoch
      // train calls and epoch_ grows by 3. A stop request ends only the current chunk's call, so
      // the next chunk still trains. The shared history collects the results.
      train(*chunk, learning_rate, /* epochs= */ 1, train_metrics, validation_data,
            validation_metrics, steps_per_validation, use_sparsity_in_validation, callbacks,
            autotune_rehash_rebuild, verbose, logging_interval, comm);
    }
    // After the loader runs dry, this lets the next epoch's loads read the data again.
    train_loader.restart();
  }
  return *history_;
}

std::optional<LabeledDataset> Trainer::loadSome(dataset::DatasetLoader& loader, uint32_t batch_size,
                                                std::optional<uint32_t> max_batches, bool verbose) {
  // No limit is passed on as the 64-bit maximum.
  auto datasets = loader.loadSome(
      batch_size, max_batches ? *max_batches : std::numeric_limits<uint64_t>::max(), verbose);
  if (!datasets) {
    return std::nullopt;
  }

  const std::vector<uint32_t> input_dims = model_->inputDims();
  const std::vector<uint32_t> label_dims = model_->labelDims();
  // One dataset is needed per model input and label; a model with 2 inputs and 1 label needs
  // exactly 3.
  if (datasets->size() != input_dims.size() + label_dims.size()) {
    throw std::invalid_argument(
        fmt::format("DatasetLoader generated {} but the model was expecting {} inputs and {} "
                    "labels.",
                    datasets->size(), input_dims.size(), label_dims.size()));
  }

  return toLabeledDataset(*datasets, input_dims, label_dims, /* copy= */ false);
}

LabeledDataset Trainer::loadAll(dataset::DatasetLoader& loader, uint32_t batch_size, bool verbose) {
  std::optional<LabeledDataset> data = loadSome(loader, batch_size, std::nullopt, verbose);
  LUMORA_CHECK_STATE(data.has_value(), kUnableToLoadMessage);
  // Moves the batches out of the optional instead of copying them.
  return std::move(*data);
}

void Trainer::verifyNumBatchesMatch(const LabeledDataset& data) {
  LUMORA_CHECK_ARG(data.inputs.size() == data.labels.size(),
                   "Data and labels must have same number of batches.");
}

}  // namespace lumora::tarn::train
