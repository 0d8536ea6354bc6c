/*
 * Declares a metric that keeps two atomic float sums, error and label, which record adds to, value
 * divides, and reset zeroes.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

/** Σ‖labels − output‖ over samples divided by Σ‖labels‖. Thread-safe recording. */
class WeightedMeanAbsolutePercentageError final : public Metric {
 public:
  void record(const TarnVector& output, const TarnVector& labels) override;
  double value() const override;
  void reset() override;
  std::string summary() const override;
  std::string name() const override;
  double worst() const override;
  bool betterThan(double a, double b) const override;

 private:
  std::atomic<float> error_sum_{0};
  std::atomic<float> label_sum_{0};
};

}  // namespace lumora::tarn
