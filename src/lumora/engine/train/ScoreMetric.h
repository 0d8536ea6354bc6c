#pragma once

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

/** A metric whose value is a score from 0 up: 0 is the worst, and a higher value is better. */
class ScoreMetric : public Metric {
 public:
  /// 0.
  double worst() const final;
  /// a >= b.
  bool betterThan(double a, double b) const final;
};

}  // namespace lumora::tarn
