#include "lumora/engine/nn/model/AllocationManager.h"

#include <utility>

namespace lumora::tarn::nn::model {

AllocationManager::AllocationManager(ComputationList computations, uint32_t batch_size,
                                     bool use_sparsity)
    : computations_(std::move(computations)), batch_size_(batch_size), use_sparsity_(use_sparsity) {}

void AllocationManager::reallocateIfNeeded(uint32_t batch_size, bool use_sparsity) {
  // A loaded model may carry any stored batch size; skipping on its word alone would run the
  // pass on tensors with too few (or no) rows.
  const bool fits_allocated = is_allocated_ && batch_size == allocated_batch_size_ &&
                              use_sparsity == allocated_use_sparsity_;
  if (batch_size <= batch_size_ && use_sparsity == use_sparsity_ && fits_allocated) {
    return;
  }
  allocate(batch_size, use_sparsity);
}

void AllocationManager::forceReallocation() { allocate(batch_size_, use_sparsity_); }

void AllocationManager::allocate(uint32_t batch_size, bool use_sparsity) {
  // Marked unallocated first, so that a failing allocation is never taken for a finished one.
  is_allocated_ = false;
  for (const ComputationPtr& computation : computations_) {
    computation->allocate(batch_size, use_sparsity);
  }
  allocated_batch_size_ = batch_size;
  allocated_use_sparsity_ = use_sparsity;
  is_allocated_ = true;
}

void AllocationManager::resetOutputGradients(uint32_t index_in_batch) {
  for (const ComputationPtr& computation : computations_) {
    computation->tensor()->getVector(index_in_batch).zeroOutGradients();
  }
}

}  // namespace lumora::tarn::nn::model
