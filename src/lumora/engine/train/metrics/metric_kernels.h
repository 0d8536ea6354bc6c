#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/train/metric_utils.h"
#include "lumora/module/TarnVector.h"

/**
 * Per-sample kernels shared by the metrics. They run inside the recording loop, so they keep
 * their scratch in thread_local buffers that only grow: past the first rows of a thread they
 * allocate nothing.
 */
namespace lumora::dataset::mach {
class MachIndex;
}  // namespace lumora::dataset::mach

namespace lumora::tarn::train::metrics::detail {

/**
 * Row `index_in_batch` of the computation's current tensor.
 * @throws std::runtime_error when the computation holds no tensor yet
 * @throws std::out_of_range when the tensor has no such row
 */
const TarnVector& rowOf(const nn::ComputationPtr& computation, uint32_t index_in_batch);

/// Throws std::invalid_argument "<class_name> needs <what>." when `pointer` is null.
template <class Pointer>
void checkPresent(const Pointer& pointer, const char* class_name, const char* what) {
  if (!pointer) {
    throw std::invalid_argument(std::string(class_name) + " needs " + what + ".");
  }
}

/// What the Mach metrics count for one sample: decoded entities and those positive in the labels.
struct MachHits {
  uint64_t correct = 0;
  uint64_t decoded = 0;
};

/// Decodes the top `k` entities of `output` over `num_buckets_to_eval` buckets and counts hits.
MachHits machHits(const dataset::mach::MachIndex& index, const TarnVector& output,
                  const TarnVector& labels, uint32_t k, uint64_t num_buckets_to_eval);

/// The number of entries of `labels` with activation > 0 (repeated ids count every time).
inline uint64_t positiveCount(const TarnVector& labels) {
  uint64_t count = 0;
  for (uint32_t i = 0; i < labels.len; i++) {
    count += labels.activations[i] > 0 ? 1 : 0;
  }
  return count;
}

/**
 * How many of the min(k, len) highest entries of `output` are positive in `labels`. Selects the
 * same entries as `TarnVector::topKNeurons` (a min-heap under std::greater, the larger id
 * ranking higher on equal activations), but in a reused heap instead of a new queue per row.
 */
inline uint64_t topKHits(const TarnVector& output, const TarnVector& labels, uint64_t k) {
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
    hits += tarn::detail::activationOf(labels, entry.second) > 0 ? 1 : 0;
  }
  return hits;
}

}  // namespace lumora::tarn::train::metrics::detail
