#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

/** Share of the positive labels found among the k highest output neurons. Thread-safe recording. */
class RecallAtK final : public Metric {
 public:
  explicit RecallAtK(uint32_t k);

  /**
   * Parses "recall@<k>" with k > 0.
   * @throws std::invalid_argument for another form or a k that does not fit in 32 bits
   */
  static std::shared_ptr<RecallAtK> make(const std::string& name);

  void record(const TarnVector& output, const TarnVector& labels) override;
  double value() const override;
  void reset() override;
  std::string summary() const override;
  std::string name() const override;
  double worst() const override;
  bool betterThan(double a, double b) const override;

  uint32_t k() const { return k_; }

  /// The value of `correct` hits among `total` positive labels, as `value` computes it.
  static double valueFrom(uint64_t correct, uint64_t total);

 private:
  uint32_t k_;
  std::atomic<uint64_t> correct_{0};
  std::atomic<uint64_t> total_{0};
};

}  // namespace lumora::tarn
