#pragma once

#include <cstdint>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::tarn {

/**
 * The output vectors of one node for one batch: `batch_size` views of `len` entries, each with a
 * gradient array, over three contiguous blocks allocated once per preparation (no allocation per
 * sample). Sparse batches also hold the neuron ids.
 */
class OutputBatch {
 public:
  OutputBatch(uint32_t batch_size, uint32_t len, bool dense);

  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
  OutputBatch(OutputBatch&&) = default;
  OutputBatch& operator=(OutputBatch&&) = default;

  TarnVector& operator[](uint32_t i) { return vectors_[i]; }
  uint32_t batchSize() const { return static_cast<uint32_t>(vectors_.size()); }
  uint32_t len() const { return len_; }
  bool isDense() const { return dense_; }

 private:
  uint32_t len_;
  bool dense_;
  std::vector<uint32_t> ids_;
  std::vector<float> activations_;
  std::vector<float> gradients_;
  std::vector<TarnVector> vectors_;
};

}  // namespace lumora::tarn
