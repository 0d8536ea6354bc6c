#pragma once

#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/automl/model/ClassifierBackend.h"
#include "lumora/dataset/blocks/CategoricalBlock.h"

namespace lumora::automl::axm {

/**
 * A classifier backend over a table: a `TabularDatasetFactory` reads the rows (validation rows
 * before training rows) and featurizes samples, after checking their columns against the
 * table's data types, and a categorical label block reads the target. Cold start, single-batch
 * training, embeddings and the data types are done here once from the factory and the classifier.
 * The concrete backend builds the factory, and saves and loads it with the rest of its body.
 */
class TabularClassifierBackend : public ClassifierBackend {
 public:
  std::shared_ptr<data::TabularDatasetFactory> getDataProcessor() override { return factory_; }

  DataTypeMap dataTypes() override;

  /// One training step on the rows of `batch`; `metrics` are not computed.
  BackendOutput trainBatch(const dataset::MapInputBatch& batch, float learning_rate,
                           const MetricNames& metrics) override;

  /// Trains on `data` turned into (text, label) rows by the cold-start preprocessing.
  BackendOutput coldStart(const dataset::DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names, float learning_rate,
                          uint32_t epochs, const MetricNames& train_metrics,
                          const dataset::DataSourcePtr& val_data, const MetricNames& val_metrics,
                          const Callbacks& callbacks, TrainOptions options,
                          const tarn::train::DistributedCommPtr& comm,
                          const InterruptCheck& interrupt_check) override;

  BackendOutput embeddingRepresentation(const dataset::MapInput& sample) override;

  /// The label block's delimiter and target column.
  std::shared_ptr<cold_start::ColdStartMetaData> getColdStartMetaData() override;

  /**
   * @throws std::invalid_argument "AXM with temporal relationships cannot be trained in a
   *         distributed setting." when the factory tracks temporal history
   */
  void verifyCanDistribute() override;

 protected:
  TabularClassifierBackend() = default;

  /// The factory's loader (a seed is drawn for evaluation rows).
  LoaderPtr datasetLoader(
      const dataset::DataSourcePtr& data,
      const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) override;
  /// After checking the sample's columns against the data types.
  tarn::nn::TensorList featurizeSample(const dataset::MapInput& sample) override;
  tarn::nn::TensorList featurizeBatch(const dataset::MapInputBatch& samples) override;

  /// The block that reads the target column into labels.
  virtual const dataset::CategoricalBlock& labelBlock() const = 0;

  std::shared_ptr<data::TabularDatasetFactory> factory_;
};

}  // namespace lumora::automl::axm
