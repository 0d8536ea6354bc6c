#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

/** Share of the k highest output neurons that are positive labels. Thread-safe recording. */
class PrecisionAtK final : public Metric {
 public:
  explicit PrecisionAtK(uint32_t k);

  /**
   * Parses "precision@<k>" with k > 0.
   * @throws std::invalid_argument for another form or a k that does not fit in 32 bits
   */
  static std::shared_ptr<PrecisionAtK> make(const std::string& name);

  void record(const TarnVector& output, const TarnVector& labels) override;
  double value() const override;
  void reset() override;
  std::string summary() const override;
  std::string name() const override;
  double worst() const override;
  bool betterThan(double a, double b) const override;

  uint32_t k() const { return k_; }

  /// The value of `correct` hits over `samples` samples, as `value` computes it.
  double valueFrom(uint64_t correct, uint64_t samples) const;

 private:
  uint32_t k_;
  std::atomic<uint64_t> correct_{0};
  std::atomic<uint64_t> samples_{0};
};

}  // namespace lumora::tarn
