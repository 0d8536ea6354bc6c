#include "lumora/engine/nn/model/AllocationManager.h"

#include <utility>

namespace lumora::tarn::nn::model {

AllocationManager::AllocationManager(ComputationList computations, uint32_t batch_size,
                                     bool use_sparsity)
    : computations_(std::move(computations)), batch_size_(batch_size), use_sparsity_(use_sparsity) {}

void AllocationManager::reallocateIfNeeded(uint32_t batch_size, bool use_sparsity) {
  if (batch_size <= batch_size_ && use_sparsity == use_sparsity_) {
    return;
  }
  for (const ComputationPtr& computation : computations_) {
    computation->allocate(batch_size, use_sparsity);
  }
}

void AllocationManager::forceReallocation() {
  for (const ComputationPtr& computation : computations_) {
    computation->allocate(batch_size_, use_sparsity_);
  }
}

void AllocationManager::resetOutputGradients(uint32_t index_in_batch) {
  for (const ComputationPtr& computation : computations_) {
    computation->tensor()->getVector(index_in_batch).zeroOutGradients();
  }
}

}  // namespace lumora::tarn::nn::model
