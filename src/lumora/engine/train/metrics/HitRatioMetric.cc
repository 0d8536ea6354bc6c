/*
 * Clears and reads the hits and total counters that derived metrics fill through count.
 */
#include "lumora/engine/train/metrics/HitRatioMetric.h"

namespace lumora::tarn::train::metrics {

void HitRatioMetric::reset() {
  correct_.reset();
  total_.reset();
}

float HitRatioMetric::value() const {
  uint64_t total = total_.load();
  // With no samples this yields 0 instead of a 0/0 NaN.
  return total == 0 ? 0.0F
                    : static_cast<float>(static_cast<double>(correct_.load()) /
                                         static_cast<double>(total));
}

}  // namespace lumora::tarn::train::metrics
