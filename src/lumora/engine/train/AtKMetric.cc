/*
 * Accumulates hit and denominator counts for top-k scores, leaving the per-sample denominator and
 * the final ratio to subclasses.
 */
#include "lumora/engine/train/AtKMetric.h"

#include <iomanip>
#include <sstream>
#include <utility>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

AtKMetric::AtKMetric(uint32_t k, std::string name, std::string title)
    : k_(k), name_(std::move(name)), title_(std::move(title)) {}

void AtKMetric::record(const TarnVector& output, const TarnVector& labels) {
  uint64_t correct = detail::correctInTopK(output, labels, k_);
  // Relaxed adds are enough because the counters are only summed; concurrent record calls may
  // interleave freely.
  correct_.fetch_add(correct, std::memory_order_relaxed);
  denominator_.fetch_add(denominatorOf(labels), std::memory_order_relaxed);
}

double AtKMetric::value() const { return valueOf(correct_.load(), denominator_.load()); }

void AtKMetric::reset() {
  correct_.store(0);
  denominator_.store(0);
}

std::string AtKMetric::summary() const {
  std::ostringstream out;
  out << title_ << "@" << k_ << ": " << std::setprecision(3) << value();
  return out.str();
}

// With k 5 and name "precision" this gives "precision@5".
std::string AtKMetric::name() const { return name_ + "@" + std::to_string(k_); }

}  // namespace lumora::tarn
