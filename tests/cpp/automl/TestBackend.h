/*
 * Declares a stub AXMBackend used to see which operation a caller reached. Each override ignores
 * its arguments and stores a fixed name in the public last_call field.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumora/automl/model/AXMBackend.h"

namespace lumora::automl::axm::test {

/**
 * A backend with only the four operations every backend must implement; each records its name
 * and returns nothing, so every other operation shows the base class's default.
 */
class TestBackend final : public AXMBackend {
 public:
  // None of the arguments are read. The result is a value-initialised BackendOutput.
  BackendOutput train(const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const MetricNames& train_metrics, const dataset::DataSourcePtr& val_data,
                      const MetricNames& val_metrics, const Callbacks& callbacks,
                      TrainOptions options, const tarn::train::DistributedCommPtr& comm,
                      const InterruptCheck& interrupt_check) override {
    last_call = "train";
    return {};
  }

  BackendOutput evaluate(const dataset::DataSourcePtr& data, const MetricNames& metrics,
                         bool sparse_inference, bool verbose, std::optional<uint32_t> top_k,
                         const InterruptCheck& interrupt_check) override {
    last_call = "evaluate";
    return {};
  }

  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) override {
    last_call = "predict";
    return {};
  }

  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) override {
    // The recorded name is in snake case, unlike the method name, so tests compare against
    // "predict_batch".
    last_call = "predict_batch";
    return {};
  }

  // Starts empty and is overwritten on every call, so it holds only the latest operation.
  std::string last_call;
};

}  // namespace lumora::automl::axm::test
