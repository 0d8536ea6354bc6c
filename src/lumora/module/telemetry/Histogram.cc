/*
 * Implements the histogram: the constructor checks the bounds and allocates one atomic counter per
 * bound plus one for +Inf, each observe adds to one counter and to the sum, and snapshot turns the
 * per-bucket counts into cumulative ones, taking the total from the last.
 */
#include "lumora/module/telemetry/Histogram.h"

#include <cmath>

#include "lumora/module/Check.h"

namespace lumora::telemetry {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      bucket_counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    LUMORA_CHECK_ARG(std::isfinite(bounds_[i]), "Histogram bounds must be finite.");
    LUMORA_CHECK_ARG(i == 0 || bounds_[i - 1] < bounds_[i],
                     "Histogram bounds must be strictly increasing.");
  }
}

size_t Histogram::bucketIndex(double value) const {
  // A linear scan beats a binary search over the handful of bounds a latency histogram has,
  // and `value <= bound` sends NaN past every bound into +Inf.
  size_t index = 0;
  // With bounds {1, 5}, 3 stops at index 1, while 7 and NaN run to index 2, the +Inf bucket.
  while (index < bounds_.size() && !(value <= bounds_[index])) {
    ++index;
  }
  return index;
}

void Histogram::observe(double value) {
  bucket_counts_[bucketIndex(value)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::observe(double value, uint64_t times) {
  if (times == 0) {
    return;
  }
  bucket_counts_[bucketIndex(value)].fetch_add(times, std::memory_order_relaxed);
  sum_.fetch_add(static_cast<double>(times) * value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot;
  snapshot.cumulative_counts.resize(bounds_.size() + 1);
  uint64_t running = 0;
  // Counts {2, 0, 1} over bounds {1, 5} give cumulative {2, 2, 3} and a count of 3.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += bucket_counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative_counts[i] = running;
  }
  snapshot.count = running;
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

}  // namespace lumora::telemetry
