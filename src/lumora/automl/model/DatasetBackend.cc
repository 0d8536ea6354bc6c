/*
 * Runs training and evaluation for every dataset backend by building loaders and handing them to
 * the subclass's `fit` and `validate`. `train` makes a shuffled training loader and, when
 * validation data is given, an unshuffled validation loader, in the order `readsTrainingDataFirst`
 * picks, then packs both into a `TrainRun`. `evaluate` checks sparse inference and then validates
 * on one unshuffled loader. The loaders are locals of `train`, so the references in `TrainRun` are
 * valid only during the `fit` call.
 */
#include "lumora/automl/model/DatasetBackend.h"

#include "lumora/dataset/loading/DatasetLoader.h"

namespace lumora::automl::axm {

BackendOutput DatasetBackend::train(const dataset::DataSourcePtr& data, float learning_rate,
                                    uint32_t epochs, const MetricNames& train_metrics,
                                    const dataset::DataSourcePtr& val_data,
                                    const MetricNames& val_metrics, const Callbacks& callbacks,
                                    TrainOptions options,
                                    const tarn::train::DistributedCommPtr& comm,
                                    const InterruptCheck& interrupt_check) {
  // Passing `options.shuffle_config` marks the training loader as the shuffled one.
  auto [train_loader, val_loader] = trainingLoaders(data, val_data, options.shuffle_config);
  return fit({*train_loader, val_loader.get(), learning_rate, epochs, train_metrics, val_metrics,
              callbacks, options, comm, interrupt_check});
}

BackendOutput DatasetBackend::evaluate(const dataset::DataSourcePtr& data,
                                       const MetricNames& metrics, bool sparse_inference,
                                       bool verbose, std::optional<uint32_t> /* top_k */,
                                       const InterruptCheck& interrupt_check) {
  // This runs before any loader is made, so a refused sparse request reads no data.
  checkSparseInference(sparse_inference);
  LoaderPtr loader = datasetLoader(data, std::nullopt);
  return validate(*loader, metrics, sparse_inference, verbose, interrupt_check);
}

bool DatasetBackend::readsTrainingDataFirst() const { return false; }

void DatasetBackend::prepareTraining(const dataset::DataSourcePtr& /* data */) {}

std::pair<DatasetBackend::LoaderPtr, DatasetBackend::LoaderPtr> DatasetBackend::trainingLoaders(
    const dataset::DataSourcePtr& data, const dataset::DataSourcePtr& val_data,
    const dataset::DatasetShuffleConfig& shuffle_config) {
  auto training_loader = [&] {
    prepareTraining(data);
    return datasetLoader(data, shuffle_config);
  };
  // `prepareTraining` always runs just before the training loader is made, in either order. When
  // this is false, `train_loader` stays null here and is made after the validation loader below.
  LoaderPtr train_loader = readsTrainingDataFirst() ? training_loader() : nullptr;
  LoaderPtr val_loader = val_data != nullptr ? datasetLoader(val_data, std::nullopt) : nullptr;
  if (train_loader == nullptr) {
    train_loader = training_loader();
  }
  return {std::move(train_loader), std::move(val_loader)};
}

void DatasetBackend::checkSparseInference(bool /* sparse_inference */) const {}

}  // namespace lumora::automl::axm
