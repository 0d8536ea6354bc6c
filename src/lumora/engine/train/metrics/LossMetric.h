#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/loss/Loss.h"
#include "lumora/engine/train/metrics/Metric.h"
#include "lumora/engine/train/metrics/ShardedCounter.h"

namespace lumora::tarn::train::metrics {

/**
 * The mean of a loss over the recorded samples (`Loss::loss` of each row). Without samples the
 * value is 0/0, NaN: there is no mean to report, and a made-up 0 would read as a perfect loss.
 * Lower is better.
 */
class LossMetric final : public Metric {
 public:
  /// @throws std::invalid_argument "LossMetric needs a loss." for a null loss
  explicit LossMetric(nn::loss::LossPtr loss);

  static std::shared_ptr<LossMetric> make(nn::loss::LossPtr loss);

  /**
   * @throws std::runtime_error before the model has run on a batch (no tensors yet)
   * @throws std::out_of_range when a tensor the loss reads has no row `index_in_batch`
   */
  void record(uint32_t index_in_batch) override;
  void reset() override;
  float value() const override;
  /// The largest finite float.
  float worst() const override;
  bool betterThan(float a, float b) const override { return a < b; }

 private:
  nn::loss::LossPtr loss_;
  nn::ComputationList read_;  ///< the computations the loss reads, for the row check
  ShardedCounter<float> sum_;
  ShardedCounter<uint32_t> count_;
};

}  // namespace lumora::tarn::train::metrics
