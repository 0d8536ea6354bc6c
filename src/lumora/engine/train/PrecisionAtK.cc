#include "lumora/engine/train/PrecisionAtK.h"

#include <iomanip>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

PrecisionAtK::PrecisionAtK(uint32_t k) : k_(k) {}

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(const std::string& name) {
  static const std::regex kPattern(R"(precision@[1-9]\d*)");
  if (!std::regex_match(name, kPattern)) {
    throw std::invalid_argument("Invoked PrecisionAtK::make with invalid string '" + name +
                                "'. PrecisionAtK::make should be invoked with a string in the "
                                "format 'precision@k', where k is "
                                "a positive integer.");
  }
  return std::make_shared<PrecisionAtK>(detail::parseTopK(name, 10, "PrecisionAtK"));
}

void PrecisionAtK::record(const TarnVector& output, const TarnVector& labels) {
  uint64_t correct = detail::correctInTopK(output, labels, k_);
  correct_.fetch_add(correct, std::memory_order_relaxed);
  samples_.fetch_add(1, std::memory_order_relaxed);
}

double PrecisionAtK::value() const { return valueFrom(correct_.load(), samples_.load()); }

double PrecisionAtK::valueFrom(uint64_t correct, uint64_t samples) const {
  return static_cast<double>(correct) / (static_cast<double>(samples) * k_);
}

void PrecisionAtK::reset() {
  correct_.store(0);
  samples_.store(0);
}

std::string PrecisionAtK::summary() const {
  std::ostringstream out;
  out << "Precision@" << k_ << ": " << std::setprecision(3) << value();
  return out.str();
}

std::string PrecisionAtK::name() const { return "precision@" + std::to_string(k_); }

double PrecisionAtK::worst() const { return 0.0; }

bool PrecisionAtK::betterThan(double a, double b) const { return a >= b; }

}  // namespace lumora::tarn
