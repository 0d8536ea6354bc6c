#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metrics/Metric.h"
#include "lumora/engine/train/metrics/ShardedCounter.h"

namespace lumora::tarn::train::metrics {

/**
 * The share of positive label entries (activation > 0) found among the k highest output neurons
 * of their sample: correct / total, total counting every positive label entry; a sample without
 * positive labels adds nothing. 0 before any label. Higher is better.
 */
class RecallAtK final : public Metric {
 public:
  /// @throws std::invalid_argument for a null computation
  RecallAtK(nn::ComputationPtr outputs, nn::ComputationPtr labels, uint64_t k);

  static std::shared_ptr<RecallAtK> make(nn::ComputationPtr outputs, nn::ComputationPtr labels,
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
