/*
 * Computes recall at k: make parses the name, each sample's denominator is its count of positive
 * labels, and the value divides the hits by the total.
 */
#include "lumora/engine/train/RecallAtK.h"

#include <regex>
#include <stdexcept>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

RecallAtK::RecallAtK(uint32_t k) : AtKMetric(k, "recall", "Recall") {}

std::shared_ptr<RecallAtK> RecallAtK::make(const std::string& name) {
  static const std::regex kPattern(R"(recall@[1-9]\d*)");
  if (!std::regex_match(name, kPattern)) {
    throw std::invalid_argument(
        "Invoked RecallAtK::make with invalid string '" + name +
        "'. RecallAtK::make should be invoked with a string in the format 'recall@k', where k is "
        "a positive integer.");
  }
  // 7 is the length of 'recall@'.
  return std::make_shared<RecallAtK>(detail::parseTopK(name, 7, "RecallAtK"));
}

uint64_t RecallAtK::denominatorOf(const TarnVector& labels) const {
  uint64_t positives = 0;
  // Only held entries are counted, since ids a vector does not hold have activation 0.
  for (uint32_t i = 0; i < labels.len; ++i) {
    if (labels.activations[i] > 0) {
      ++positives;
    }
  }
  return positives;
}

double RecallAtK::valueOf(uint64_t correct, uint64_t denominator) const {
  return valueFrom(correct, denominator);
}

double RecallAtK::valueFrom(uint64_t correct, uint64_t total) {
  // Samples with 3 and 1 positive labels and 3 hits give 3 / 4 = 0.75.
  return static_cast<double>(correct) / static_cast<double>(total);
}

}  // namespace lumora::tarn
