/*
 * Averages a loss over the recorded samples. Construction collects every computation the loss
 * reads, its outputs then its labels, so that `record` can bounds-check each of those rows first.
 * It then adds the loss value of the row to a float sum and 1 to a count, and `value` divides the
 * two.
 */
#include "lumora/engine/train/metrics/LossMetric.h"

#include <limits>
#include <utility>

#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {

LossMetric::LossMetric(nn::loss::LossPtr loss) : loss_(std::move(loss)) {
  detail::checkPresent(loss_, "LossMetric", "a loss");
  read_ = loss_->outputsUsed();
  nn::ComputationList labels = loss_->labels();
  read_.insert(read_.end(), labels.begin(), labels.end());
}

std::shared_ptr<LossMetric> LossMetric::make(nn::loss::LossPtr loss) {
  return std::make_shared<LossMetric>(std::move(loss));
}

void LossMetric::record(uint32_t index_in_batch) {
  // The loss indexes its rows unchecked; the batch size comes from the caller.
  for (const nn::ComputationPtr& computation : read_) {
    // Called only for its checks, and the returned row is discarded. A missing row throws here
    // before `loss_->loss` can read it unchecked.
    detail::rowOf(computation, index_in_batch);
  }
  sum_.add(loss_->loss(index_in_batch));
  count_.add(1);
}

void LossMetric::reset() {
  sum_.reset();
  count_.reset();
}

float LossMetric::value() const { return sum_.load() / static_cast<float>(count_.load()); }

// Any finite mean compares better than this under `betterThan`'s `a < b`.
float LossMetric::worst() const { return std::numeric_limits<float>::max(); }

}  // namespace lumora::tarn::train::metrics
