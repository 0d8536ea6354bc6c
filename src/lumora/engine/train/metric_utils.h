#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lumora/module/TarnVector.h"

namespace lumora::tarn::detail {

/// Adds to an f32 sum shared by the threads recording a batch.
inline void atomicAdd(std::atomic<float>& sum, float delta) {
  float current = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(current, current + delta, std::memory_order_relaxed)) {
  }
}

/**
 * The activation of `neuron` in `vector`, 0 when it is absent. A dense vector holds only the
 * ids below its length, so outputs and labels of different lengths never read past an array.
 */
inline float activationOf(const TarnVector& vector, uint32_t neuron) {
  return vector.isDense() ? vector.findActiveNeuronDense(neuron).activation
                          : vector.findActiveNeuronSparse(neuron).activation;
}

/**
 * The k of a "<name>@k" metric name whose pattern ("@" then a positive integer) was checked;
 * `prefix_length` counts the characters before the digits. k past 32 bits raises
 * std::invalid_argument naming `class_name`.
 */
inline uint32_t parseTopK(const std::string& name, size_t prefix_length,
                          const std::string& class_name) {
  std::string digits = name.substr(prefix_length);
  // The pattern admits only digits, but as many as the name holds.
  if (digits.size() > 10 || std::stoull(digits) > UINT32_MAX) {
    throw std::invalid_argument(class_name + " invoked with k = " + digits + ". k is too large.");
  }
  return static_cast<uint32_t>(std::stoul(digits));
}

/// How many of the `k` highest activations of `output` belong to neurons positive in `labels`.
inline uint64_t correctInTopK(const TarnVector& output, const TarnVector& labels, uint32_t k) {
  TopKActivationsQueue top = output.topKNeurons(k);
  uint64_t correct = 0;
  while (!top.empty()) {
    if (activationOf(labels, top.top().second) > 0) {
      ++correct;
    }
    top.pop();
  }
  return correct;
}

inline bool holds(const TarnVector& vector, uint32_t neuron) {
  return vector.isDense() ? neuron < vector.len
                          : vector.findActiveNeuronSparse(neuron).pos.has_value();
}

inline uint32_t neuronAt(const TarnVector& vector, uint32_t position) {
  return vector.isDense() ? position : vector.active_neurons[position];
}

/// A number written as a default-formatted stream writes it (six significant digits).
template <class V>
std::string streamed(V value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

/**
 * Sum over the neurons held by either vector of (label − output)², and of label², without
 * allocating: the output's entries first, then the label entries the output does not hold.
 */
struct SquaredSums {
  float error = 0;
  float label = 0;
};

inline SquaredSums squaredSums(const TarnVector& output, const TarnVector& labels) {
  SquaredSums sums;
  for (uint32_t i = 0; i < output.len; ++i) {
    float label = activationOf(labels, neuronAt(output, i));
    float diff = label - output.activations[i];
    sums.error += diff * diff;
    sums.label += label * label;
  }
  for (uint32_t i = 0; i < labels.len; ++i) {
    if (!holds(output, neuronAt(labels, i))) {
      float label = labels.activations[i];
      sums.error += label * label;
      sums.label += label * label;
    }
  }
  return sums;
}

}  // namespace lumora::tarn::detail
