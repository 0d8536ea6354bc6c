/*
 * Computes recall at k. Each `record` fetches a sample's output and label rows. It counts with
 * `correctInTopK` how many of the `k_` highest outputs are positive labels and adds that to
 * `correct_`. It adds the sample's positive label entries to `total_`. `value` divides the two in
 * double.
 */
#include "lumora/engine/train/metrics/RecallAtK.h"

#include <utility>

#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

RecallAtK::RecallAtK(nn::ComputationPtr outputs, nn::ComputationPtr labels, uint64_t k)
    : outputs_(std::move(outputs)), labels_(std::move(labels)), k_(k) {
  detail::checkPresent(outputs_, "RecallAtK", "an output computation");
  detail::checkPresent(labels_, "RecallAtK", "a label computation");
}

std::shared_ptr<RecallAtK> RecallAtK::make(nn::ComputationPtr outputs, nn::ComputationPtr labels,
                                           uint64_t k) {
  return std::make_shared<RecallAtK>(std::move(outputs), std::move(labels), k);
}

void RecallAtK::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);
  correct_.add(tarn::detail::correctInTopK(output, labels, k_));
  // With labels a, b and c positive and only a in the top k, this adds 1 and 3, giving a recall of
  // 1/3. A sample without positive labels leaves the total unchanged.
  total_.add(detail::positiveCount(labels));
}

void RecallAtK::reset() {
  correct_.reset();
  total_.reset();
}

float RecallAtK::value() const {
  uint64_t total = total_.load();
  // A zero total, as before any positive label, yields 0 instead of NaN.
  return total == 0 ? 0.0F
                    : static_cast<float>(static_cast<double>(correct_.load()) /
                                         static_cast<double>(total));
}

}  // namespace lumora::tarn::train::metrics
