#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metrics/Metric.h"
#include "lumora/engine/train/metrics/ShardedCounter.h"

namespace lumora::tarn::train::metrics {

/**
 * The share of samples whose highest output neuron (the first entry holding the highest
 * activation) is a positive label (activation > 0). An empty output row counts as a miss. 0
 * before any sample. Higher is better.
 */
class CategoricalAccuracy final : public Metric {
 public:
  /// @throws std::invalid_argument for a null computation
  CategoricalAccuracy(nn::ComputationPtr outputs, nn::ComputationPtr labels);

  static std::shared_ptr<CategoricalAccuracy> make(nn::ComputationPtr outputs,
                                                   nn::ComputationPtr labels);

  /**
   * @throws std::runtime_error before the model has run on a batch (no tensors yet)
   * @throws std::out_of_range when a tensor has no row `index_in_batch`
   */
  void record(uint32_t index_in_batch) override;
  void reset() override;
  float value() const override;
  float worst() const override { return 0.0F; }
  bool betterThan(float a, float b) const override { return a > b; }

 private:
  nn::ComputationPtr outputs_;
  nn::ComputationPtr labels_;
  ShardedCounter<uint64_t> correct_;
  ShardedCounter<uint64_t> total_;
};

}  // namespace lumora::tarn::train::metrics
