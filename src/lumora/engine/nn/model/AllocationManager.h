#pragma once

#include <cstdint>

#include "lumora/engine/nn/Computation.h"

namespace lumora::tarn::nn::model {

/**
 * Allocates the tensors of a model's computation order before each pass. The stored batch size
 * and sparsity flag keep the values of construction or loading (0 and true), so every pass with
 * at least one sample gets fresh tensors of exactly its batch size. A stored pair read from a
 * file is only a hint: a pass is never run on tensors that were not really allocated for it.
 *
 * `resetOutputGradients` runs on the training threads, each for its own row; the rest on one
 * thread.
 */
class AllocationManager {
 public:
  AllocationManager() = default;
  AllocationManager(ComputationList computations, uint32_t batch_size, bool use_sparsity);

  /**
   * Allocates every computation unless `batch_size` ≤ the stored one with the same flag and the
   * tensors already hold exactly `batch_size` rows of that sparsity.
   */
  void reallocateIfNeeded(uint32_t batch_size, bool use_sparsity);

  /// Allocates every computation with the stored pair (0-row tensors at first).
  void forceReallocation();

  /// Zeroes the gradients of row `index_in_batch` of every computation's tensor.
  void resetOutputGradients(uint32_t index_in_batch);

  const ComputationList& computations() const { return computations_; }
  uint32_t batchSize() const { return batch_size_; }
  bool useSparsity() const { return use_sparsity_; }

 private:
  void allocate(uint32_t batch_size, bool use_sparsity);

  ComputationList computations_;
  uint32_t batch_size_ = 0;
  bool use_sparsity_ = true;
  /// The pair of the last allocation made, none until the first (rows 0).
  uint32_t allocated_batch_size_ = 0;
  bool allocated_use_sparsity_ = true;
  bool is_allocated_ = false;
};

}  // namespace lumora::tarn::nn::model
