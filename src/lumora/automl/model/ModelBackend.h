#pragma once

#include "lumora/automl/model/DatasetBackend.h"

namespace lumora::automl::axm {

/**
 * A backend that trains its network directly with a `tarn::train::Trainer` (no classifier, no
 * decision threshold): training and validation with metrics made by name, and the access to the
 * model, are done here once. Training batches default to `TrainOptions::kDefaultBatchSize` rows
 * and rebuild hash tables as autotuned. The concrete backend builds the model, and saves and
 * loads it with the rest of its body; this class writes nothing.
 */
class ModelBackend : public DatasetBackend {
 public:
  std::shared_ptr<tarn::nn::model::Model> getModel() override { return model_; }

 protected:
  ModelBackend() = default;

  BackendOutput fit(const TrainRun& run) override;

  /// The epoch after which `fit` freezes the hash tables; never by default.
  virtual std::optional<uint32_t> freezeHashTablesEpoch() const;

  BackendOutput validate(dataset::DatasetLoader& loader, const MetricNames& metrics,
                         bool sparse_inference, bool verbose,
                         const InterruptCheck& interrupt_check) override;

  std::shared_ptr<tarn::nn::model::Model> model_;
};

}  // namespace lumora::automl::axm
