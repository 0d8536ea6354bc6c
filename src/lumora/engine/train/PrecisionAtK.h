#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/engine/train/AtKMetric.h"

namespace lumora::tarn {

/** Share of the k highest output neurons that are positive labels. Thread-safe recording. */
class PrecisionAtK final : public AtKMetric {
 public:
  explicit PrecisionAtK(uint32_t k);

  /**
   * Parses "precision@<k>" with k > 0.
   * @throws std::invalid_argument for another form or a k that does not fit in 32 bits
   */
  static std::shared_ptr<PrecisionAtK> make(const std::string& name);

  /// The value of `correct` hits over `samples` samples, as `value` computes it.
  double valueFrom(uint64_t correct, uint64_t samples) const;

 private:
  /// One sample.
  uint64_t denominatorOf(const TarnVector& labels) const final;
  double valueOf(uint64_t correct, uint64_t denominator) const final;
};

}  // namespace lumora::tarn
