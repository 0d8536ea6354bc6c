/*
 * Validates each vector of a batch against an expected dimension and stops at the first vector
 * that breaks a rule.
 */
#include "lumora/graph/batch_checks.h"

#include <stdexcept>

#include "lumora/module/TarnBatch.h"

namespace lumora::tarn {

void verifyBatchVectors(const TarnBatch& batch, uint32_t dim,
                        std::optional<std::pair<uint32_t, uint32_t>> num_nonzeros_range,
                        const std::string& name) {
  for (const TarnVector& vector : batch) {
    // For a sparse vector, len counts its active ids. Each id must be below dim, so with dim 10 an
    // id of 10 throws.
    if (!vector.isDense()) {
      for (uint32_t i = 0; i < vector.len; i++) {
        if (vector.active_neurons[i] >= dim) {
          throw std::invalid_argument(
              name + ": Received sparse TarnVector with active_neuron=" +
              std::to_string(vector.active_neurons[i]) +
              " but was supposed to have=" + std::to_string(dim));
        }
      }
    } else if (vector.len != dim) {
      throw std::invalid_argument(name + ": Received dense TarnVector with dimension=" +
                                  std::to_string(vector.len) +
                                  ", but was supposed to have dimension=" + std::to_string(dim));
    }
    // The range is inclusive and applies to both kinds, so a dense vector's len, which equals dim,
    // must also fall in it. With a range of (1, 3), len 3 passes and len 4 throws.
    if (num_nonzeros_range &&
        (vector.len < num_nonzeros_range->first || vector.len > num_nonzeros_range->second)) {
      throw std::invalid_argument(
          name + ": Received TarnVector with len " + std::to_string(vector.len) +
          " but was expected to have between " + std::to_string(num_nonzeros_range->first) +
          " and " + std::to_string(num_nonzeros_range->second) + " nonzeros.");
    }
  }
}

}  // namespace lumora::tarn
