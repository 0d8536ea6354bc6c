#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

/** Mean over samples of the squared distance between output and labels. Thread-safe recording. */
class MeanSquaredErrorMetric final : public Metric {
 public:
  void record(const TarnVector& output, const TarnVector& labels) override;
  double value() const override;
  void reset() override;
  std::string summary() const override;
  std::string name() const override;
  double worst() const override;
  bool betterThan(double a, double b) const override;

 private:
  std::atomic<float> sum_{0};
  std::atomic<uint32_t> count_{0};
};

}  // namespace lumora::tarn
