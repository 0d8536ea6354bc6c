/*
 * Scores each sample as a hit when its single highest output activation lands on a label neuron,
 * counting hits and samples in atomic counters.
 */
#include "lumora/engine/train/CategoricalAccuracy.h"

#include <limits>
#include <stdexcept>

#include "lumora/engine/train/metric_utils.h"

namespace lumora::tarn {

void CategoricalAccuracy::record(const TarnVector& output, const TarnVector& labels) {
  // Starting from the lowest finite float with a strict comparison, NaN never wins.
  float best = std::numeric_limits<float>::lowest();
  uint32_t best_position = 0;
  bool found = false;
  // The strict comparison keeps the first of equal maxima: outputs [0.2, 0.7, 0.7] pick position
  // 1.
  for (uint32_t i = 0; i < output.len; ++i) {
    if (output.activations[i] > best) {
      best = output.activations[i];
      best_position = i;
      found = true;
    }
  }
  // Also thrown for an empty output, where the loop never runs.
  if (!found) {
    throw std::runtime_error(
        "Unable to find a output activation larger than the minimum representable float. This "
        "is likely due to a Nan or incorrect activation function in the final layer.");
  }
  uint32_t predicted = detail::neuronAt(output, best_position);
  // Dense labels are read by neuron and count when positive; sparse labels count when the neuron
  // is among the active ones, whatever its value.
  bool hit = labels.isDense() ? detail::activationOf(labels, predicted) > 0
                              : labels.findActiveNeuronSparse(predicted).pos.has_value();
  if (hit) {
    correct_.fetch_add(1, std::memory_order_relaxed);
  }
  total_.fetch_add(1, std::memory_order_relaxed);
}

double CategoricalAccuracy::value() const { return valueFrom(correct_.load(), total_.load()); }

double CategoricalAccuracy::valueFrom(uint64_t correct, uint64_t total) {
  // Before any record both counts are zero and the quotient is NaN.
  return static_cast<double>(correct) / static_cast<double>(total);
}

void CategoricalAccuracy::reset() {
  correct_.store(0);
  total_.store(0);
}

std::string CategoricalAccuracy::summary() const {
  return "categorical_accuracy: " + detail::streamed(value());
}

std::string CategoricalAccuracy::name() const { return "categorical_accuracy"; }

}  // namespace lumora::tarn
