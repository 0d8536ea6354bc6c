/*
 * Computes recall of Mach decoding. Each `record` fetches the sample's output and label rows and
 * decodes up to `k_` entities through the index over at most `num_buckets_to_eval_` buckets. It
 * adds the decoded entities that are positive in the label row to `correct_` and every positive
 * label entry to `total_`. `value` returns their ratio. The sharded counters let the records of
 * one batch run on several threads, with `reset` and `value` called between batches.
 */
#include "lumora/engine/train/metrics/MachRecall.h"

#include <utility>

#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

MachRecall::MachRecall(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                       uint64_t num_buckets_to_eval, nn::ComputationPtr outputs,
                       nn::ComputationPtr labels, uint32_t k)
    : mach_index_(std::move(mach_index)),
      num_buckets_to_eval_(num_buckets_to_eval),
      outputs_(std::move(outputs)),
      labels_(std::move(labels)),
      k_(k) {
  detail::checkPresent(mach_index_, "MachRecall", "a Mach index");
  detail::checkPresent(outputs_, "MachRecall", "an output computation");
  detail::checkPresent(labels_, "MachRecall", "a label computation");
}

std::shared_ptr<MachRecall> MachRecall::make(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                                             uint64_t num_buckets_to_eval,
                                             nn::ComputationPtr outputs, nn::ComputationPtr labels,
                                             uint32_t k) {
  return std::make_shared<MachRecall>(std::move(mach_index), num_buckets_to_eval,
                                      std::move(outputs), std::move(labels), k);
}

void MachRecall::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);
  const detail::MachHits hits =
      detail::machHits(*mach_index_, output, labels, k_, num_buckets_to_eval_);
  correct_.add(hits.correct);
  // The denominator is the count of positive label entries, independent of how many entities were
  // decoded. A sample with 4 positive labels and 1 decoded hit adds 1 and 4, so 0.25 alone.
  total_.add(detail::positiveCount(labels));
}

void MachRecall::reset() {
  correct_.reset();
  total_.reset();
}

float MachRecall::value() const {
  // Reads the total once, so the zero test and the division use the same value.
  uint64_t total = total_.load();
  // The division is done in double so large counts are not rounded as floats would round them. A
  // zero total, as before any positive label, yields 0.
  return total == 0 ? 0.0F
                    : static_cast<float>(static_cast<double>(correct_.load()) /
                                         static_cast<double>(total));
}

}  // namespace lumora::tarn::train::metrics
