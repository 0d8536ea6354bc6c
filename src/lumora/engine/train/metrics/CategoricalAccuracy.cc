/*
 * Records for each sample whether the output's highest-activation neuron is a positive label,
 * using sharded counters that concurrent record calls add to, and reports hits over samples.
 */
#include "lumora/engine/train/metrics/CategoricalAccuracy.h"

#include <utility>

#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

CategoricalAccuracy::CategoricalAccuracy(nn::ComputationPtr outputs, nn::ComputationPtr labels)
    : outputs_(std::move(outputs)), labels_(std::move(labels)) {
  // Both checks run in the constructor, so record never meets a null computation.
  detail::checkPresent(outputs_, "CategoricalAccuracy", "an output computation");
  detail::checkPresent(labels_, "CategoricalAccuracy", "a label computation");
}

std::shared_ptr<CategoricalAccuracy> CategoricalAccuracy::make(nn::ComputationPtr outputs,
                                                               nn::ComputationPtr labels) {
  return std::make_shared<CategoricalAccuracy>(std::move(outputs), std::move(labels));
}

void CategoricalAccuracy::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);
  // A row without entries predicts nothing, which is a miss rather than an error mid-epoch.
  if (output.len > 0 && tarn::detail::activationOf(labels, output.getHighestActivationId()) > 0) {
    correct_.add(1);
  }
  // Every sample counts toward the total, whether it hits or not, including empty output rows.
  total_.add(1);
}

void CategoricalAccuracy::reset() {
  correct_.reset();
  total_.reset();
}

float CategoricalAccuracy::value() const {
  uint64_t total = total_.load();
  // Divides in double and then narrows; e.g. 3 hits in 4 samples gives 0.75, and no samples gives
  // 0 instead of a 0/0 NaN.
  return total == 0 ? 0.0F
                    : static_cast<float>(static_cast<double>(correct_.load()) /
                                         static_cast<double>(total));
}

}  // namespace lumora::tarn::train::metrics
