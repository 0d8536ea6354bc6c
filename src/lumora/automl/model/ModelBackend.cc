/*
 * Trains and validates the held model through a `tarn::train::Trainer` built from `model_` on each
 * call. `fit` turns metric names into metrics bound to the model, with "train_" and "val_"
 * prefixes. It narrows the batch counts from the options and passes the run's loaders, callbacks
 * and communicator on. `validate` builds a Trainer that never freezes hash tables.
 */
#include "lumora/automl/model/ModelBackend.h"

#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/train/metrics/metric_functions.h"

namespace lumora::automl::axm {

BackendOutput ModelBackend::fit(const TrainRun& run) {
  tarn::train::Trainer trainer(model_, freezeHashTablesEpoch(), run.interrupt_check);
  const auto val_metric_map =
      tarn::train::metrics::fromMetricNames(model_, run.val_metrics, "val_");
  const auto train_metric_map =
      tarn::train::metrics::fromMetricNames(model_, run.train_metrics, "train_");
  const TrainOptions& options = run.options;
  // `batchSizeOr` and `maxInMemoryBatches` throw `invalid_argument` for 0 or for counts above 32
  // bits, before any training starts.
  return trainer.trainWithDatasetLoader(
      run.train_loader, run.learning_rate, run.epochs,
      options.batchSizeOr(TrainOptions::kDefaultBatchSize), options.maxInMemoryBatches(),
      train_metric_map, run.val_loader, val_metric_map, options.steps_per_validation,
      options.sparse_validation, run.callbacks, /* autotune_rehash_rebuild= */ true,
      options.verbose, options.logging_interval, run.comm);
}

BackendOutput ModelBackend::validate(dataset::DatasetLoader& loader, const MetricNames& metrics,
                                     bool sparse_inference, bool verbose,
                                     const InterruptCheck& interrupt_check) {
  tarn::train::Trainer trainer(model_, /* freeze_hash_tables_epoch= */ std::nullopt,
                               interrupt_check);
  return trainer.validateWithDatasetLoader(
      loader, tarn::train::metrics::fromMetricNames(model_, metrics, "val_"), sparse_inference,
      verbose);
}

// `nullopt` tells the Trainer never to freeze the hash tables.
std::optional<uint32_t> ModelBackend::freezeHashTablesEpoch() const { return std::nullopt; }

}  // namespace lumora::automl::axm
