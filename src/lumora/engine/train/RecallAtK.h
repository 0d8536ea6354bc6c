#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/engine/train/AtKMetric.h"

namespace lumora::tarn {

/** Share of the positive labels found among the k highest output neurons. Thread-safe recording. */
class RecallAtK final : public AtKMetric {
 public:
  explicit RecallAtK(uint32_t k);

  /**
   * Parses "recall@<k>" with k > 0.
   * @throws std::invalid_argument for another form or a k that does not fit in 32 bits
   */
  static std::shared_ptr<RecallAtK> make(const std::string& name);

  /// The value of `correct` hits among `total` positive labels, as `value` computes it.
  static double valueFrom(uint64_t correct, uint64_t total);

 private:
  /// The sample's positive labels.
  uint64_t denominatorOf(const TarnVector& labels) const final;
  double valueOf(uint64_t correct, uint64_t denominator) const final;
};

}  // namespace lumora::tarn
