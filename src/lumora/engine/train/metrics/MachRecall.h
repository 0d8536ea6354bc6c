#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metrics/Metric.h"
#include "lumora/engine/train/metrics/ShardedCounter.h"

namespace lumora::dataset::mach {
class MachIndex;
}  // namespace lumora::dataset::mach

namespace lumora::tarn::train::metrics {

/**
 * The share of positive label entities (activation > 0 in the label row, which holds entity
 * ids) found among the at most k entities each sample decodes from its output over the hashed
 * buckets (`MachIndex::decode` over the `num_buckets_to_eval` best non-empty buckets); total
 * counts every positive label entry. 0 before any label. Higher is better.
 *
 * The index is only read while recording; it must not change during a batch. Unlike the other
 * metrics, recording allocates: the decoded list is new for every sample.
 */
class MachRecall final : public Metric {
 public:
  /// @throws std::invalid_argument for a null index or computation
  MachRecall(std::shared_ptr<dataset::mach::MachIndex> mach_index, uint64_t num_buckets_to_eval,
             nn::ComputationPtr outputs, nn::ComputationPtr labels, uint32_t k);

  static std::shared_ptr<MachRecall> make(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                                          uint64_t num_buckets_to_eval, nn::ComputationPtr outputs,
                                          nn::ComputationPtr labels, uint32_t k);

  /**
   * @throws std::runtime_error before the model has run on a batch (no tensors yet)
   * @throws std::out_of_range when a tensor has no row `index_in_batch`, and as
   *         `MachIndex::decode` for an output neuron outside the index's range
   */
  void record(uint32_t index_in_batch) override;
  void reset() override;
  float value() const override;
  float worst() const override { return 0.0F; }
  bool betterThan(float a, float b) const override { return a > b; }

 private:
  std::shared_ptr<dataset::mach::MachIndex> mach_index_;
  uint64_t num_buckets_to_eval_;
  nn::ComputationPtr outputs_;
  nn::ComputationPtr labels_;
  ShardedCounter<uint64_t> correct_;
  ShardedCounter<uint64_t> total_;
  uint32_t k_;
};

}  // namespace lumora::tarn::train::metrics
