/*
 * Computes precision of Mach decoding. Each `record` fetches the sample's output and label rows
 * and decodes up to `k_` entities through the index over at most `num_buckets_to_eval_` buckets.
 * It adds the hits to `correct_` and the number decoded to `total_`, and `value` divides them. The
 * counters are sharded atomics, so records of one batch may run on several threads, while `reset`
 * and `value` run between batches.
 */
#include "lumora/engine/train/metrics/MachPrecision.h"

#include <utility>

#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

MachPrecision::MachPrecision(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                             uint64_t num_buckets_to_eval, nn::ComputationPtr outputs,
                             nn::ComputationPtr labels, uint32_t k)
    : mach_index_(std::move(mach_index)),
      num_buckets_to_eval_(num_buckets_to_eval),
      outputs_(std::move(outputs)),
      labels_(std::move(labels)),
      k_(k) {
  detail::checkPresent(mach_index_, "MachPrecision", "a Mach index");
  detail::checkPresent(outputs_, "MachPrecision", "an output computation");
  detail::checkPresent(labels_, "MachPrecision", "a label computation");
}

std::shared_ptr<MachPrecision> MachPrecision::make(
    std::shared_ptr<dataset::mach::MachIndex> mach_index, uint64_t num_buckets_to_eval,
    nn::ComputationPtr outputs, nn::ComputationPtr labels, uint32_t k) {
  return std::make_shared<MachPrecision>(std::move(mach_index), num_buckets_to_eval,
                                         std::move(outputs), std::move(labels), k);
}

void MachPrecision::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);
  // Only reads the index; each decoded entity id is looked up in the label row to decide whether
  // it is a hit.
  const detail::MachHits hits =
      detail::machHits(*mach_index_, output, labels, k_, num_buckets_to_eval_);
  correct_.add(hits.correct);
  // The denominator is what was actually decoded, not `k_`. Decoding 3 entities with 2 hits adds 2
  // and 3 even when `k_` is 5.
  total_.add(hits.decoded);
}

void MachPrecision::reset() {
  correct_.reset();
  total_.reset();
}

float MachPrecision::value() const {
  uint64_t total = total_.load();
  // Both counts are converted to double before dividing, so large totals are not rounded as floats
  // would round them. For example, 3 correct of 4 decoded gives 0.75. A zero total gives 0 instead
  // of NaN.
  return total == 0 ? 0.0F
                    : static_cast<float>(static_cast<double>(correct_.load()) /
                                         static_cast<double>(total));
}

}  // namespace lumora::tarn::train::metrics
