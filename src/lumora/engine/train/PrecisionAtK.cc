/*
 * Computes precision at k: make parses the name, each sample adds 1 to the denominator, and the
 * value divides the hits by samples times k.
 */
#include "lumora/engine/train/PrecisionAtK.h"

#include <regex>
#include <stdexcept>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

PrecisionAtK::PrecisionAtK(uint32_t k) : AtKMetric(k, "precision", "Precision") {}

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(const std::string& name) {
  static const std::regex kPattern(R"(precision@[1-9]\d*)");
  if (!std::regex_match(name, kPattern)) {
    throw std::invalid_argument("Invoked PrecisionAtK::make with invalid string '" + name +
                                "'. PrecisionAtK::make should be invoked with a string in the "
                                "format 'precision@k', where k is "
                                "a positive integer.");
  }
  // 10 is the length of 'precision@'.
  return std::make_shared<PrecisionAtK>(detail::parseTopK(name, 10, "PrecisionAtK"));
}

uint64_t PrecisionAtK::denominatorOf(const TarnVector& /* labels */) const { return 1; }

double PrecisionAtK::valueOf(uint64_t correct, uint64_t denominator) const {
  return valueFrom(correct, denominator);
}

double PrecisionAtK::valueFrom(uint64_t correct, uint64_t samples) const {
  // Four samples at k 5 with 12 hits give 12 / (4 * 5) = 0.6; the product is formed in double.
  return static_cast<double>(correct) / (static_cast<double>(samples) * k());
}

}  // namespace lumora::tarn
