#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metrics/Metric.h"
#include "lumora/engine/train/metrics/ShardedCounter.h"

namespace lumora::tarn::train::metrics {

/**
 * The F-beta score of thresholded predictions. A sample predicts every output neuron with
 * activation >= threshold (NaN activations never), or its highest-activation neuron when none
 * qualifies. A predicted neuron that is a positive label (activation > 0) is a true positive,
 * any other a false positive; a positive label entry whose neuron is not predicted is a false
 * negative. value = (1 + β²)·p·r / (β²·p + r) in single precision, 0 when the denominator is 0;
 * without any prediction p is 0/0 and the value NaN (left so: no predictions, no score).
 * Higher is better.
 */
class FMeasure final : public Metric {
 public:
  /// @throws std::invalid_argument for a null computation
  FMeasure(nn::ComputationPtr outputs, nn::ComputationPtr labels, float threshold, float beta);

  static std::shared_ptr<FMeasure> make(nn::ComputationPtr outputs, nn::ComputationPtr labels,
                                        float threshold, float beta);

  /**
   * @throws std::runtime_error before the model has run on a batch (no tensors yet)
   * @throws std::out_of_range when a tensor has no row `index_in_batch`
   */
  void record(uint32_t index_in_batch) override;
  void reset() override;
  float value() const override;
  float worst() const override { return 0.0F; }
  bool betterThan(float a, float b) const override { return a > b; }

  float threshold() const { return threshold_; }
  float betaSquared() const { return beta_squared_; }

 private:
  nn::ComputationPtr outputs_;
  nn::ComputationPtr labels_;
  ShardedCounter<uint64_t> true_positives_;
  ShardedCounter<uint64_t> false_positives_;
  ShardedCounter<uint64_t> false_negatives_;
  float threshold_;
  float beta_squared_;
};

}  // namespace lumora::tarn::train::metrics
