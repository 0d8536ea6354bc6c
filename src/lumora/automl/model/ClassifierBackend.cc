/*
 * Routes each backend operation to the shared classifier, which the concrete backend must create
 * first. Predictions featurize through the concrete backend's hooks, and `single` is set to match
 * a one-sample or batch call. `fit` and `validate` use the backend's own metric maps when
 * `backendMetrics` supplies them and otherwise hand over the names, the path on which training
 * also tunes the decision threshold.
 */
#include "lumora/automl/model/ClassifierBackend.h"

#include "lumora/automl/model/default_model.h"
#include "lumora/dataset/loading/DatasetLoader.h"

namespace lumora::automl::axm {

std::shared_ptr<tarn::nn::model::Model> ClassifierBackend::getModel() {
  return classifier_->model();
}

void ClassifierBackend::setModel(const std::shared_ptr<tarn::nn::model::Model>& model) {
  // The check runs before the swap, so a rejected model leaves the current one in place.
  verifyCanSetModel(classifier_->model(), model);
  classifier_->setModel(model);
}

BackendOutput ClassifierBackend::predict(const dataset::MapInput& sample, bool sparse_inference,
                                         bool return_predicted_class,
                                         std::optional<uint32_t> top_k) {
  return classifier_->predict(featurizeSample(sample), sparse_inference, return_predicted_class,
                              /* single= */ true, top_k);
}

BackendOutput ClassifierBackend::predictBatch(const dataset::MapInputBatch& samples,
                                              bool sparse_inference, bool return_predicted_class,
                                              std::optional<uint32_t> top_k) {
  return classifier_->predict(featurizeBatch(samples), sparse_inference, return_predicted_class,
                              /* single= */ false, top_k);
}

BackendOutput ClassifierBackend::fit(const TrainRun& run) {
  // Validation metrics are made first, as the classifier makes them by name.
  std::optional<tarn::train::metrics::MetricMap> val = backendMetrics(run.val_metrics, "val_");
  std::optional<tarn::train::metrics::MetricMap> train =
      backendMetrics(run.train_metrics, "train_");
  // With the default `backendMetrics`, both are empty and the name-based, threshold-tuning path
  // always runs.
  if (val && train) {
    return classifier_->train(run.train_loader, run.learning_rate, run.epochs, *train,
                              run.val_loader, *val, run.callbacks, run.options, run.comm,
                              run.interrupt_check);
  }
  return classifier_->train(run.train_loader, run.learning_rate, run.epochs, run.train_metrics,
                            run.val_loader, run.val_metrics, run.callbacks, run.options, run.comm,
                            run.interrupt_check);
}

BackendOutput ClassifierBackend::validate(dataset::DatasetLoader& loader,
                                          const MetricNames& metrics, bool sparse_inference,
                                          bool verbose, const InterruptCheck& interrupt_check) {
  // Own metrics go to the map overload; otherwise the classifier builds them from the names.
  if (std::optional<tarn::train::metrics::MetricMap> own = backendMetrics(metrics, "val_")) {
    return classifier_->evaluate(loader, *own, sparse_inference, verbose, interrupt_check);
  }
  return classifier_->evaluate(loader, metrics, sparse_inference, verbose, interrupt_check);
}

// The default makes no metrics, leaving every metric to the classifier by name.
std::optional<tarn::train::metrics::MetricMap> ClassifierBackend::backendMetrics(
    const MetricNames& /* names */, const std::string& /* prefix */) {
  return std::nullopt;
}

}  // namespace lumora::automl::axm
