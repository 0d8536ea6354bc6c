/*
 * Holds the template body shared by Mach precision and recall. Both decode a sample's output into
 * at most `k_` entities through the index and count the decoded ids that are positive in the label
 * row. `kTotal`, fixed at compile time, decides only what the sample adds to the denominator: the
 * decoded count or the positive label count. `count` from the base class receives both numbers.
 * The explicit instantiations at the end pair with the `extern template` declarations of the
 * header, so both variants are compiled only here.
 */
#include "lumora/engine/train/metrics/MachTopKMetric.h"

#include <utility>

#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

template <HitTotal kTotal>
MachTopKMetric<kTotal>::MachTopKMetric(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                                       uint64_t num_buckets_to_eval, nn::ComputationPtr outputs,
                                       nn::ComputationPtr labels, uint32_t k)
    : mach_index_(std::move(mach_index)),
      num_buckets_to_eval_(num_buckets_to_eval),
      outputs_(std::move(outputs)),
      labels_(std::move(labels)),
      k_(k) {
  // Error messages use the public alias name, so a null argument is reported as the metric the
  // caller built.
  const char* name = kTotal == HitTotal::kPredictions ? "MachPrecision" : "MachRecall";
  detail::checkPresent(mach_index_, name, "a Mach index");
  detail::checkPresent(outputs_, name, "an output computation");
  detail::checkPresent(labels_, name, "a label computation");
}

template <HitTotal kTotal>
std::shared_ptr<MachTopKMetric<kTotal>> MachTopKMetric<kTotal>::make(
    std::shared_ptr<dataset::mach::MachIndex> mach_index, uint64_t num_buckets_to_eval,
    nn::ComputationPtr outputs, nn::ComputationPtr labels, uint32_t k) {
  return std::make_shared<MachTopKMetric>(std::move(mach_index), num_buckets_to_eval,
                                          std::move(outputs), std::move(labels), k);
}

template <HitTotal kTotal>
void MachTopKMetric<kTotal>::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);
  const detail::MachHits hits =
      detail::machHits(*mach_index_, output, labels, k_, num_buckets_to_eval_);
  // `if constexpr` compiles just one branch per instantiation, so the choice costs nothing per
  // sample.
  if constexpr (kTotal == HitTotal::kPredictions) {
    // `hits.decoded` can be below `k_` when the index yields fewer entities, and only those count
    // against precision.
    count(hits.correct, hits.decoded);
  } else {
    count(hits.correct, detail::positiveCount(labels));
  }
}

// These are the only two instantiations available to other files; any other `HitTotal` value would
// fail to link.
template class MachTopKMetric<HitTotal::kPredictions>;
template class MachTopKMetric<HitTotal::kPositiveLabels>;

}  // namespace lumora::tarn::train::metrics
