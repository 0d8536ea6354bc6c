/*
 * Averages per-sample cross entropy over the recorded samples; lower is better, and equal values
 * count as better.
 */
#include "lumora/engine/train/CategoricalCrossEntropy.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

void CategoricalCrossEntropy::record(const TarnVector& output, const TarnVector& labels) {
  float sample_sum = 0;
  for (uint32_t i = 0; i < labels.len; ++i) {
    uint32_t neuron = detail::neuronAt(labels, i);
    // A sparse label naming a neuron past a dense output's length is skipped rather than read out
    // of range.
    if (output.isDense() && !labels.isDense() && neuron >= output.len) {
      continue;
    }
    // For label 1.0 on neuron 3 of dense output [0.1, 0.2, 0.3, 0.4], the sample adds
    // −ln(0.4000001) ≈ 0.916; the 1e-7 keeps the log finite when the output is 0.
    sample_sum += labels.activations[i] * std::log(detail::activationOf(output, neuron) + 1e-7F);
  }
  detail::atomicAdd(sum_, -sample_sum);
  count_.fetch_add(1, std::memory_order_relaxed);
}

double CategoricalCrossEntropy::value() const {
  return static_cast<double>(sum_.load()) / static_cast<double>(count_.load());
}

void CategoricalCrossEntropy::reset() {
  sum_.store(0);
  count_.store(0);
}

std::string CategoricalCrossEntropy::summary() const {
  return fmt::format("{}: {:.3f}", "categorical_cross_entropy", value());
}

std::string CategoricalCrossEntropy::name() const { return "categorical_cross_entropy"; }

double CategoricalCrossEntropy::worst() const { return std::numeric_limits<float>::max(); }

bool CategoricalCrossEntropy::betterThan(double a, double b) const { return a <= b; }

}  // namespace lumora::tarn
