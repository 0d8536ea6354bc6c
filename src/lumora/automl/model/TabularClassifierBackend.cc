/*
 * Implements the table-specific parts of a classifier backend on top of `factory_` and
 * `classifier_`. Training and evaluation rows come from the factory's loader, and the factory also
 * featurizes single samples and batches. Cold start rewrites a source into labelled rows and then
 * reuses `train`. The label delimiter and column that cold start needs come from the subclass's
 * `labelBlock`.
 */
#include "lumora/automl/model/TabularClassifierBackend.h"

#include <utility>
#include <variant>

#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/cold_start_preprocessing.h"
#include "lumora/automl/model/classifier_utils.h"
#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/loading/DatasetLoader.h"

namespace lumora::automl::axm {

BackendOutput TabularClassifierBackend::trainBatch(const dataset::MapInputBatch& batch,
                                                   float learning_rate,
                                                   const MetricNames& /* metrics */) {
  // This updates the classifier's model in place; the empty variant means no metrics are reported.
  utils::trainOnBatch(*factory_, *classifier_->model(), batch, learning_rate);
  return std::monostate{};
}

BackendOutput TabularClassifierBackend::coldStart(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
    const MetricNames& train_metrics, const dataset::DataSourcePtr& val_data,
    const MetricNames& val_metrics, const Callbacks& callbacks, TrainOptions options,
    const tarn::train::DistributedCommPtr& comm, const InterruptCheck& interrupt_check) {
  // The metadata carries the label block's delimiter and column name into the preprocessing.
  dataset::DataSourcePtr source = cold_start::preprocessColdStartTrainSource(
      data, strong_column_names, weak_column_names, factory_, getColdStartMetaData());
  // `train` is the shared `DatasetBackend` path, so validation data, callbacks and options apply
  // as in an ordinary run.
  return train(source, learning_rate, epochs, train_metrics, val_data, val_metrics, callbacks,
               std::move(options), comm, interrupt_check);
}

BackendOutput TabularClassifierBackend::embeddingRepresentation(const dataset::MapInput& sample) {
  // The sample goes through `featurizeSample`, so its columns are checked against the data types
  // first.
  return classifier_->embedding(featurizeSample(sample));
}

DataTypeMap TabularClassifierBackend::dataTypes() { return factory_->dataTypes(); }

std::shared_ptr<cold_start::ColdStartMetaData> TabularClassifierBackend::getColdStartMetaData() {
  const dataset::CategoricalBlock& block = labelBlock();
  return cold_start::ColdStartMetaData::make(block.delimiter(), block.column().columnName());
}

void TabularClassifierBackend::verifyCanDistribute() { utils::verifyNoTemporalTracking(*factory_); }

DatasetBackend::LoaderPtr TabularClassifierBackend::datasetLoader(
    const dataset::DataSourcePtr& data,
    const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) {
  // The shuffle flag follows whether a config was given: training rows are shuffled with it, while
  // evaluation and validation rows get none.
  return factory_->getDatasetLoader(data, training_shuffle.has_value(), training_shuffle);
}

tarn::nn::TensorList TabularClassifierBackend::featurizeSample(const dataset::MapInput& sample) {
  return utils::featurizeInputSample(*factory_, sample);
}

tarn::nn::TensorList TabularClassifierBackend::featurizeBatch(
    const dataset::MapInputBatch& samples) {
  return factory_->featurizeInputBatch(samples);
}

}  // namespace lumora::automl::axm
