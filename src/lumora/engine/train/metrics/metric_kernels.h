#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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

}  // namespace lumora::tarn::train::metrics::detail
