#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lumora/engine/train/ScoreMetric.h"

namespace lumora::tarn {

/** Share of samples whose highest output activation is a label neuron. Thread-safe recording. */
class CategoricalAccuracy final : public ScoreMetric {
 public:
  void record(const TarnVector& output, const TarnVector& labels) override;
  double value() const override;
  void reset() override;
  std::string summary() const override;
  std::string name() const override;

  /// The value of `correct` hits among `total` samples, as `value` computes it.
  static double valueFrom(uint64_t correct, uint64_t total);

 private:
  std::atomic<uint32_t> correct_{0};
  std::atomic<uint32_t> total_{0};
};

}  // namespace lumora::tarn
