#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumora::telemetry {

/**
 * A cumulative histogram with fixed bucket upper bounds, safe to observe from any number of
 * threads while others read it.
 *
 * A value v falls into the first bucket whose bound b satisfies v <= b, or into the implicit
 * last bucket (+Inf) when there is none (NaN included). The total count is the sum of the
 * bucket counts, so a reader always sees a count equal to its cumulative +Inf bucket.
 */
class Histogram {
 public:
  /** A point-in-time copy of the counters, as the text exposition writes them. */
  struct Snapshot {
    std::vector<uint64_t> cumulative_counts;  ///< one per bound, then the +Inf bucket
    uint64_t count = 0;                       ///< equals cumulative_counts.back()
    double sum = 0;
  };

  /** @param bounds finite bucket upper bounds, strictly increasing; +Inf is implied. */
  explicit Histogram(std::vector<double> bounds);

  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  /// Records one observation of `value`.
  void observe(double value);

  /// Records `times` observations of the same `value` at the cost of one.
  void observe(double value, uint64_t times);

  Snapshot snapshot() const;

  const std::vector<double>& bounds() const { return bounds_; }

 private:
  size_t bucketIndex(double value) const;

  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> bucket_counts_;  ///< bounds_.size() + 1 entries
  std::atomic<double> sum_{0.0};
};

}  // namespace lumora::telemetry
