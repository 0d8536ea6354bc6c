/*
 * Averages per-sample squared error: record adds each sample's error to an atomic float sum and
 * counts the sample, and value divides the two.
 */
#include "lumora/engine/train/MeanSquaredErrorMetric.h"

#include <limits>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

void MeanSquaredErrorMetric::record(const TarnVector& output, const TarnVector& labels) {
  detail::atomicAdd(sum_, detail::squaredSums(output, labels).error);
  count_.fetch_add(1, std::memory_order_relaxed);
}

double MeanSquaredErrorMetric::value() const {
  // Errors of 0.5 and 1.5 give 2.0 / 2 = 1.0.
  return sum_.load() / static_cast<float>(count_.load());
}

void MeanSquaredErrorMetric::reset() {
  sum_.store(0);
  count_.store(0);
}

std::string MeanSquaredErrorMetric::summary() const {
  return "mean_squared_error: " + detail::streamed(value());
}

std::string MeanSquaredErrorMetric::name() const { return "mean_squared_error"; }

double MeanSquaredErrorMetric::worst() const { return std::numeric_limits<double>::max(); }

// Lower error is better, so a tie counts as better, and worst is the largest double.
bool MeanSquaredErrorMetric::betterThan(double a, double b) const { return a <= b; }

}  // namespace lumora::tarn
