#include "lumora/engine/layers/NeuronIndex.h"

#include <algorithm>

namespace lumora::tarn::nn {

void CandidateSet::reset(uint32_t capacity) {
  if (stamps_.size() < capacity) {
    stamps_.resize(capacity, 0);
  }
  order_.clear();
  if (order_.capacity() < capacity) {
    order_.reserve(capacity);
  }
  epoch_++;
  // After 2^32 queries the stamps would alias old ones: restart from a clean array.
  if (epoch_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    epoch_ = 1;
  }
}

CandidateSet& threadLocalCandidates() {
  thread_local CandidateSet candidates;
  return candidates;
}

}  // namespace lumora::tarn::nn
