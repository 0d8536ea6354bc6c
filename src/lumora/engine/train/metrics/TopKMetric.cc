/*
 * Holds the template body shared by precision and recall at k. Both fetch a sample's output and
 * label rows and count the positive labels among the `k_` highest outputs. `kTotal` picks the
 * denominator: `k_` per sample for precision, or the positive label count for recall. Both numbers
 * go to the base class's `count`. The explicit instantiations at the end match the header's
 * `extern template` declarations.
 */
#include "lumora/engine/train/metrics/TopKMetric.h"

#include <utility>

#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

template <HitTotal kTotal>
TopKMetric<kTotal>::TopKMetric(nn::ComputationPtr outputs, nn::ComputationPtr labels, uint64_t k)
    : outputs_(std::move(outputs)), labels_(std::move(labels)), k_(k) {
  // The error text carries the alias name the caller used.
  const char* name = kTotal == HitTotal::kPredictions ? "PrecisionAtK" : "RecallAtK";
  detail::checkPresent(outputs_, name, "an output computation");
  detail::checkPresent(labels_, name, "a label computation");
}

template <HitTotal kTotal>
std::shared_ptr<TopKMetric<kTotal>> TopKMetric<kTotal>::make(nn::ComputationPtr outputs,
                                                             nn::ComputationPtr labels,
                                                             uint64_t k) {
  return std::make_shared<TopKMetric>(std::move(outputs), std::move(labels), k);
}

template <HitTotal kTotal>
void TopKMetric<kTotal>::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);
  // Computed once and shared by both branches.
  const uint64_t correct = tarn::detail::correctInTopK(output, labels, k_);
  if constexpr (kTotal == HitTotal::kPredictions) {
    // A short row still counts k: the missing predictions are misses.
    count(correct, k_);
  } else {
    // For example, 2 hits among 5 positive labels adds 2 and 5.
    count(correct, detail::positiveCount(labels));
  }
}

// Only these two instantiations exist for other files to link against.
template class TopKMetric<HitTotal::kPredictions>;
template class TopKMetric<HitTotal::kPositiveLabels>;

}  // namespace lumora::tarn::train::metrics
