#include "lumora/engine/train/RecallAtK.h"

#include <iomanip>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

RecallAtK::RecallAtK(uint32_t k) : k_(k) {}

std::shared_ptr<RecallAtK> RecallAtK::make(const std::string& name) {
  static const std::regex kPattern(R"(recall@[1-9]\d*)");
  if (!std::regex_match(name, kPattern)) {
    throw std::invalid_argument(
        "Invoked RecallAtK::make with invalid string '" + name +
        "'. RecallAtK::make should be invoked with a string in the format 'recall@k', where k is "
        "a positive integer.");
  }
  return std::make_shared<RecallAtK>(detail::parseTopK(name, 7, "RecallAtK"));
}

void RecallAtK::record(const TarnVector& output, const TarnVector& labels) {
  uint64_t correct = detail::correctInTopK(output, labels, k_);
  correct_.fetch_add(correct, std::memory_order_relaxed);
  uint64_t positives = 0;
  for (uint32_t i = 0; i < labels.len; ++i) {
    if (labels.activations[i] > 0) {
      ++positives;
    }
  }
  total_.fetch_add(positives, std::memory_order_relaxed);
}

double RecallAtK::value() const { return valueFrom(correct_.load(), total_.load()); }

double RecallAtK::valueFrom(uint64_t correct, uint64_t total) {
  return static_cast<double>(correct) / static_cast<double>(total);
}

void RecallAtK::reset() {
  correct_.store(0);
  total_.store(0);
}

std::string RecallAtK::summary() const {
  std::ostringstream out;
  out << "Recall@" << k_ << ": " << std::setprecision(3) << value();
  return out.str();
}

std::string RecallAtK::name() const { return "recall@" + std::to_string(k_); }

double RecallAtK::worst() const { return 0.0; }

bool RecallAtK::betterThan(double a, double b) const { return a >= b; }

}  // namespace lumora::tarn
