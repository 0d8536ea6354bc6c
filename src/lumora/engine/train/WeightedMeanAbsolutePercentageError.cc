/*
 * Measures regression error as the ratio of two sums over every recorded sample: the root of the
 * summed squared error and the root of the summed squared labels. Both sums are atomic, so
 * concurrent record calls can add without a lock. Lower values are better.
 */
#include "lumora/engine/train/WeightedMeanAbsolutePercentageError.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

void WeightedMeanAbsolutePercentageError::record(const TarnVector& output,
                                                 const TarnVector& labels) {
  detail::SquaredSums sums = detail::squaredSums(output, labels);
  detail::atomicAdd(error_sum_, std::sqrt(sums.error));
  detail::atomicAdd(label_sum_, std::sqrt(sums.label));
}

double WeightedMeanAbsolutePercentageError::value() const {
  // The epsilon floor keeps the divisor above zero, so after a reset the value is 0 / epsilon = 0.
  return error_sum_.load() / std::max(label_sum_.load(), std::numeric_limits<float>::epsilon());
}

void WeightedMeanAbsolutePercentageError::reset() {
  // Both sums restart together, so the next value covers only later records.
  error_sum_.store(0);
  label_sum_.store(0);
}

std::string WeightedMeanAbsolutePercentageError::summary() const {
  return "weighted_mean_absolute_percentage_error: " + detail::streamed(value());
}

std::string WeightedMeanAbsolutePercentageError::name() const {
  return "weighted_mean_absolute_percentage_error";
}

// Any real value of this metric compares as better than this.
double WeightedMeanAbsolutePercentageError::worst() const {
  return std::numeric_limits<double>::max();
}

// Lower is better, and a tie also counts as better.
bool WeightedMeanAbsolutePercentageError::betterThan(double a, double b) const { return a <= b; }

}  // namespace lumora::tarn
