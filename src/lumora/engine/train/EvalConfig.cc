/*
 * Builder setters for evaluation settings; each changes one field and returns the same object, so
 * calls chain, as in makeConfig().silence().returnActivations().
 */
#include "lumora/engine/train/EvalConfig.h"

#include <utility>

namespace lumora::tarn {

EvalConfig& EvalConfig::withMetrics(std::vector<std::string> metrics) {
  metrics_ = std::move(metrics);
  return *this;
}

EvalConfig& EvalConfig::enableSparseInference() {
  use_sparse_inference_ = true;
  return *this;
}

EvalConfig& EvalConfig::silence() {
  verbose_ = false;
  return *this;
}

EvalConfig& EvalConfig::returnActivations() {
  return_activations_ = true;
  return *this;
}

}  // namespace lumora::tarn
