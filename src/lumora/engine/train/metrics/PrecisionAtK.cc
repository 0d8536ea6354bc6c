/*
 * Computes precision at k. Each `record` fetches a sample's output and label rows and uses
 * `correctInTopK` to count how many of the `k_` highest outputs are positive labels. It adds that
 * count to `correct_` and `k_` to `total_`. `value` returns their ratio, or 0 while the total is
 * zero.
 */
#include "lumora/engine/train/metrics/PrecisionAtK.h"

#include <utility>

#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

PrecisionAtK::PrecisionAtK(nn::ComputationPtr outputs, nn::ComputationPtr labels, uint64_t k)
    : outputs_(std::move(outputs)), labels_(std::move(labels)), k_(k) {
  detail::checkPresent(outputs_, "PrecisionAtK", "an output computation");
  detail::checkPresent(labels_, "PrecisionAtK", "a label computation");
}

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(nn::ComputationPtr outputs,
                                                 nn::ComputationPtr labels, uint64_t k) {
  return std::make_shared<PrecisionAtK>(std::move(outputs), std::move(labels), k);
}

void PrecisionAtK::record(uint32_t index_in_batch) {
  const TarnVector& output = detail::rowOf(outputs_, index_in_batch);
  const TarnVector& labels = detail::rowOf(labels_, index_in_batch);
  // `correctInTopK` lives in `tarn::detail` (metric_utils), not in this namespace's `detail`.
  correct_.add(tarn::detail::correctInTopK(output, labels, k_));
  // A short row still counts k: the missing predictions are misses.
  total_.add(k_);
}

void PrecisionAtK::reset() {
  correct_.reset();
  total_.reset();
}

float PrecisionAtK::value() const {
  uint64_t total = total_.load();
  // With `k_` 5 and two samples hitting 3 and 1, `value` is 4 / 10 = 0.4.
  return total == 0 ? 0.0F
                    : static_cast<float>(static_cast<double>(correct_.load()) /
                                         static_cast<double>(total));
}

}  // namespace lumora::tarn::train::metrics
