#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

/**
 * How many of the min(k, len) highest entries of `output` are positive in `labels`. Selects the
 * same entries as `TarnVector::topKNeurons` (a min-heap under std::greater, the larger id
 * ranking higher on equal activations), but in a reused thread-local heap instead of a new
 * queue per row, since the metrics call it for every sample.
 */
inline uint64_t correctInTopK(const TarnVector& output, const TarnVector& labels, uint64_t k) {
  using Entry = std::pair<float, uint32_t>;
  thread_local std::vector<Entry> heap;
  heap.clear();
  const std::greater<Entry> order;
  const bool dense = output.isDense();
  const auto kept = static_cast<uint32_t>(std::min<uint64_t>(k, output.len));
  for (uint32_t i = 0; i < kept; i++) {
    heap.emplace_back(output.activations[i], dense ? i : output.active_neurons[i]);
    std::push_heap(heap.begin(), heap.end(), order);
  }
  if (kept > 0) {
    for (uint32_t i = kept; i < output.len; i++) {
      const float activation = output.activations[i];
      const uint32_t neuron = dense ? i : output.active_neurons[i];
      const auto& [top_activation, top_neuron] = heap.front();
      if (activation > top_activation || (!(top_activation > activation) && neuron > top_neuron)) {
        std::pop_heap(heap.begin(), heap.end(), order);
        heap.back() = {activation, neuron};
        std::push_heap(heap.begin(), heap.end(), order);
      }
    }
  }
  uint64_t hits = 0;
  for (const Entry& entry : heap) {
    hits += activationOf(labels, entry.second) > 0 ? 1 : 0;
  }
  return hits;
}

/**
 * The leading float of `text`, for thresholds and betas in metric names. The conversion errors
 * carry fixed texts rather than the standard library's own (which differ between
 * implementations), since users see them.
 */
inline float parseFloat(const std::string& text) {
  try {
    return std::stof(text);
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stof argument out of range");
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stof argument");
  }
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
