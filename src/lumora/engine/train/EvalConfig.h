#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::tarn {

/**
 * Evaluation settings of the first-generation network API: a value class made with defaults and
 * adjusted by builder methods that change the object and return a reference to it.
 */
class EvalConfig {
 public:
  /// Metric names, sparse inference off, verbose, no activations returned, no callback.
  static EvalConfig makeConfig() { return EvalConfig(); }

  EvalConfig& withMetrics(std::vector<std::string> metrics);
  EvalConfig& enableSparseInference();
  EvalConfig& silence();
  EvalConfig& returnActivations();

  const std::vector<std::string>& metrics() const { return metrics_; }
  bool useSparseInference() const { return use_sparse_inference_; }
  bool verbose() const { return verbose_; }
  bool shouldReturnActivations() const { return return_activations_; }
  const std::optional<std::function<void(const TarnVector&)>>& outputCallback() const {
    return output_callback_;
  }

 private:
  std::vector<std::string> metrics_;  ///< metric names
  bool use_sparse_inference_ = false;
  bool verbose_ = true;
  bool return_activations_ = false;
  /// Called by evaluation once per sample with its output vector, when present.
  std::optional<std::function<void(const TarnVector&)>> output_callback_;
};

}  // namespace lumora::tarn
