#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

/** Mean over samples of −Σ label × ln(output + 1e-7) over the label entries. Thread-safe recording.
 */
class CategoricalCrossEntropy final : public Metric {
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
