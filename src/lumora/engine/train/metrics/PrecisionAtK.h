#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metrics/Metric.h"
#include "lumora/engine/train/metrics/ShardedCounter.h"

namespace lumora::tarn::train::metrics {

/**
 * The share of the k highest output neurons of each sample that are positive labels (label
 * activation > 0): correct / total, where every sample adds k to total even when its output row
 * has fewer than k entries. 0 before any sample. Higher is better.
 */
class PrecisionAtK final : public Metric {
 public:
  /// @throws std::invalid_argument for a null computation
  PrecisionAtK(nn::ComputationPtr outputs, nn::ComputationPtr labels, uint64_t k);

  static std::shared_ptr<PrecisionAtK> make(nn::ComputationPtr outputs, nn::ComputationPtr labels,
                                            uint64_t k);

  /**
   * @throws std::runtime_error before the model has run on a batch (no tensors yet)
   * @throws std::out_of_range when a tensor has no row `index_in_batch`
   */
  void record(uint32_t index_in_batch) override;
  void reset() override;
  float value() const override;
  float worst() const override { return 0.0F; }
  bool betterThan(float a, float b) const override { return a > b; }

  uint64_t k() const { return k_; }

 private:
  nn::ComputationPtr outputs_;
  nn::ComputationPtr labels_;
  ShardedCounter<uint64_t> correct_;
  ShardedCounter<uint64_t> total_;
  uint64_t k_;
};

}  // namespace lumora::tarn::train::metrics
