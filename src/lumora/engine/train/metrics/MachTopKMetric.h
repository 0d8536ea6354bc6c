#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metrics/HitRatioMetric.h"

namespace lumora::dataset::mach {
class MachIndex;
}  // namespace lumora::dataset::mach

namespace lumora::tarn::train::metrics {

/**
 * Counts the positive label entities among the at most k entities each sample decodes from its
 * output over the hashed buckets, over `kTotal`; see `MachPrecision` and `MachRecall`.
 *
 * The index is only read while recording; it must not change during a batch. Unlike the other
 * metrics, recording allocates: the decoded list is new for every sample.
 */
template <HitTotal kTotal>
class MachTopKMetric final : public HitRatioMetric {
 public:
  /// @throws std::invalid_argument for a null index or computation
  MachTopKMetric(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                 uint64_t num_buckets_to_eval, nn::ComputationPtr outputs,
                 nn::ComputationPtr labels, uint32_t k);

  static std::shared_ptr<MachTopKMetric> make(
      std::shared_ptr<dataset::mach::MachIndex> mach_index, uint64_t num_buckets_to_eval,
      nn::ComputationPtr outputs, nn::ComputationPtr labels, uint32_t k);

  /**
   * @throws std::runtime_error before the model has run on a batch (no tensors yet)
   * @throws std::out_of_range when a tensor has no row `index_in_batch`, and as
   *         `MachIndex::decode` for an output neuron outside the index's range
   */
  void record(uint32_t index_in_batch) override;

 private:
  std::shared_ptr<dataset::mach::MachIndex> mach_index_;
  uint64_t num_buckets_to_eval_;
  nn::ComputationPtr outputs_;
  nn::ComputationPtr labels_;
  uint32_t k_;
};

extern template class MachTopKMetric<HitTotal::kPredictions>;
extern template class MachTopKMetric<HitTotal::kPositiveLabels>;

}  // namespace lumora::tarn::train::metrics
