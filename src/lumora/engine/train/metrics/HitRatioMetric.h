#pragma once

#include <cstdint>

#include "lumora/engine/train/metrics/Metric.h"
#include "lumora/engine/train/metrics/ShardedCounter.h"

namespace lumora::tarn::train::metrics {

/// What the hits of a top-k metric are divided by.
enum class HitTotal {
  kPredictions,     ///< the predictions looked at: a precision
  kPositiveLabels,  ///< the positive label entries of the sample: a recall
};

/**
 * The common part of the precision and recall metrics: two counters, hits and total, that the
 * derived `record` adds to; the value is hits / total, 0 before anything is counted. Higher is
 * better. Thread-safe as `Metric` requires.
 */
class HitRatioMetric : public Metric {
 public:
  void reset() final;
  float value() const final;
  float worst() const final { return 0.0F; }
  bool betterThan(float a, float b) const final { return a > b; }

 protected:
  void count(uint64_t correct, uint64_t total) {
    correct_.add(correct);
    total_.add(total);
  }

 private:
  ShardedCounter<uint64_t> correct_;
  ShardedCounter<uint64_t> total_;
};

}  // namespace lumora::tarn::train::metrics
