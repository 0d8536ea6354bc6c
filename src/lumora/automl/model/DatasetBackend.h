#pragma once

#include <utility>

#include "lumora/automl/model/backend_common.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"

namespace lumora::dataset {
class DatasetLoader;
}  // namespace lumora::dataset

namespace lumora::automl::axm {

/**
 * A backend that trains and evaluates a network on loaders of its own rows. `train` and
 * `evaluate` are done here once: the concrete backend says how its rows are read
 * (`datasetLoader`, `readsTrainingDataFirst`, `prepareTraining`) and how its network learns from
 * and is validated on them (`fit`, `validate`). This class holds no state and writes nothing.
 */
class DatasetBackend : public AXMBackend {
 public:
  /// `checkSparseInference`, then `validate` on the evaluation loader of `data`; no `top_k`.
  BackendOutput evaluate(const dataset::DataSourcePtr& data, const MetricNames& metrics,
                         bool sparse_inference, bool verbose, std::optional<uint32_t> top_k,
                         const InterruptCheck& interrupt_check) override;

  /// `fit` on the training and validation loaders (see `readsTrainingDataFirst`).
  BackendOutput train(const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const MetricNames& train_metrics, const dataset::DataSourcePtr& val_data,
                      const MetricNames& val_metrics, const Callbacks& callbacks,
                      TrainOptions options, const tarn::train::DistributedCommPtr& comm,
                      const InterruptCheck& interrupt_check) override;

 protected:
  using LoaderPtr = std::unique_ptr<dataset::DatasetLoader>;

  /// The arguments of one `train` call, with its loaders made.
  struct TrainRun {
    dataset::DatasetLoader& train_loader;
    /// Null without validation data.
    dataset::DatasetLoader* val_loader;
    float learning_rate;
    uint32_t epochs;
    const MetricNames& train_metrics;
    const MetricNames& val_metrics;
    const Callbacks& callbacks;
    const TrainOptions& options;
    const tarn::train::DistributedCommPtr& comm;
    const InterruptCheck& interrupt_check;
  };

  DatasetBackend() = default;

  /**
   * The loader of the labelled rows of `data`: training rows shuffled by `training_shuffle`, or
   * without it rows for evaluation and validation, not shuffled.
   */
  virtual LoaderPtr datasetLoader(
      const dataset::DataSourcePtr& data,
      const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) = 0;

  /**
   * Whether the training loader is made before the validation loader, which reads the training
   * rows first; by default the validation loader comes first.
   */
  virtual bool readsTrainingDataFirst() const;

  /// What the backend reads from the training data before its loader is made; nothing here.
  virtual void prepareTraining(const dataset::DataSourcePtr& data);

  /// Trains the network on the run's loaders.
  virtual BackendOutput fit(const TrainRun& run) = 0;

  /// Validates the network on everything `loader` yields.
  virtual BackendOutput validate(dataset::DatasetLoader& loader, const MetricNames& metrics,
                                 bool sparse_inference, bool verbose,
                                 const InterruptCheck& interrupt_check) = 0;

  /// Refuses `sparse_inference` where the network cannot run sparse; by default it can.
  virtual void checkSparseInference(bool sparse_inference) const;

 private:
  /// The training loader and the validation loader (null without `val_data`).
  std::pair<LoaderPtr, LoaderPtr> trainingLoaders(
      const dataset::DataSourcePtr& data, const dataset::DataSourcePtr& val_data,
      const dataset::DatasetShuffleConfig& shuffle_config);
};

}  // namespace lumora::automl::axm
