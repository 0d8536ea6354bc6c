#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metrics/HitRatioMetric.h"

namespace lumora::tarn::train::metrics {

/**
 * Counts the positive labels (label activation > 0) among the k highest output neurons of each
 * sample, over `kTotal`; see `PrecisionAtK` and `RecallAtK`.
 */
template <HitTotal kTotal>
class TopKMetric final : public HitRatioMetric {
 public:
  /// @throws std::invalid_argument for a null computation
  TopKMetric(nn::ComputationPtr outputs, nn::ComputationPtr labels, uint64_t k);

  static std::shared_ptr<TopKMetric> make(nn::ComputationPtr outputs, nn::ComputationPtr labels,
                                          uint64_t k);

  /**
   * @throws std::runtime_error before the model has run on a batch (no tensors yet)
   * @throws std::out_of_range when a tensor has no row `index_in_batch`
   */
  void record(uint32_t index_in_batch) override;

  uint64_t k() const { return k_; }

 private:
  nn::ComputationPtr outputs_;
  nn::ComputationPtr labels_;
  uint64_t k_;
};

extern template class TopKMetric<HitTotal::kPredictions>;
extern template class TopKMetric<HitTotal::kPositiveLabels>;

}  // namespace lumora::tarn::train::metrics
