#pragma once

#include "lumora/automl/model/Classifier.h"
#include "lumora/automl/model/DatasetBackend.h"

namespace lumora::automl::axm {

/**
 * A backend that trains and queries its network through a `utils::Classifier`: training,
 * validation, prediction and the access to the model are done here once, from the rows and the
 * model input the concrete backend makes (`featurizeSample`, `featurizeBatch`). Metrics are
 * made by name by the classifier, which then tunes its decision threshold after training,
 * unless the backend makes its own (`backendMetrics`). The concrete backend builds the
 * classifier, and saves and loads it with the rest of its body; this class writes nothing.
 */
class ClassifierBackend : public DatasetBackend {
 public:
  std::shared_ptr<tarn::nn::model::Model> getModel() override;

  /// `verifyCanSetModel` against the current network, then the swap (the threshold stays).
  void setModel(const std::shared_ptr<tarn::nn::model::Model>& model) override;

  /// The classifier's prediction for the one sample (see `utils::Classifier::predict`).
  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) override;

  /// The classifier's prediction for every sample, one row each.
  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) override;

 protected:
  ClassifierBackend() = default;

  BackendOutput fit(const TrainRun& run) override;

  BackendOutput validate(dataset::DatasetLoader& loader, const MetricNames& metrics,
                         bool sparse_inference, bool verbose,
                         const InterruptCheck& interrupt_check) override;

  /**
   * The metrics of `names`, keyed by `prefix` + name, when the backend makes its own; none (the
   * default) lets the classifier make them by name.
   */
  virtual std::optional<tarn::train::metrics::MetricMap> backendMetrics(const MetricNames& names,
                                                                        const std::string& prefix);

  /// The model input of one sample, one one-row tensor per input.
  virtual tarn::nn::TensorList featurizeSample(const dataset::MapInput& sample) = 0;

  /// The model input of a batch of samples, one row each.
  virtual tarn::nn::TensorList featurizeBatch(const dataset::MapInputBatch& samples) = 0;

  utils::ClassifierPtr classifier_;
};

}  // namespace lumora::automl::axm
