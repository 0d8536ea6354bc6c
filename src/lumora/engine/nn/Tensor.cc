/*
 * Builds batch tensors whose rows are TarnVector views into contiguous storage that the tensor
 * owns. The constructor allocates zeroed dense or sparse storage for a batch size; convert adopts
 * or copies a batch's vectors; copy packs a batch into one allocation; fromArrays adopts ready
 * arrays with their row lengths. checkBatchConvertible requires a batch that is non-empty,
 * uniformly dense or sparse, free of gradients and within the dimension before convert or copy
 * take it. topKIndexValuePairs reads rows back out as k ids and values each.
 */
#include "lumora/engine/nn/Tensor.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {

namespace {

constexpr uint64_t kMaxElements = std::numeric_limits<uint32_t>::max();

// Offsetting a null pointer is avoided so that empty storage never yields a bogus address.
template <class T>
T* sliceAt(T* start, uint64_t offset) {
  return start == nullptr ? nullptr : start + offset;
}

// Example: with dim 100 and ids {3, 99, 120}, the maximum 120 is not below 100, so the second loop
// throws naming 120.
void checkSparseIds(const TarnVector& vector, uint32_t dim) {
  // The maximum is a branch-free loop the compiler vectorises; only a failing row is searched
  // again for the first offending id, which the message names.
  uint32_t max_id = 0;
  for (uint32_t i = 0; i < vector.len; i++) {
    max_id = std::max(max_id, vector.active_neurons[i]);
  }
  if (vector.len == 0 || max_id < dim) {
    return;
  }
  for (uint32_t i = 0; i < vector.len; i++) {
    if (vector.active_neurons[i] >= dim) {
      throw std::invalid_argument(fmt::format("Found sparse index {} that exceeded dimension {}.",
                                              vector.active_neurons[i], dim));
    }
  }
}

}  // namespace

Tensor::Tensor(uint32_t batch_size, uint32_t dim, uint32_t nonzeros) : dim_(dim) {
  LUMORA_CHECK_ARG(nonzeros != 0, "Cannot allocate tensor with 0 nonzeros.");
  LUMORA_CHECK_ARG(dim != 0, "Cannot allocate tensor with dimension 0.");
  // A row never holds more entries than there are neurons: more would make dense rows longer
  // than the dimension that every op sizes its weights by.
  const uint32_t row_len = std::min(nonzeros, dim);
  // Computed in 64 bits: a wrapped 32-bit product would allocate storage that the rows overrun.
  const uint64_t num_elements = static_cast<uint64_t>(batch_size) * row_len;
  // Example: batch 2048 with 3,000,000 nonzeros on a larger dim gives 6,144,000,000 elements,
  // above 4,294,967,295, so it is rejected.
  LUMORA_CHECK_ARG(num_elements <= kMaxElements,
                   fmt::format("Cannot allocate tensor with batch size {} and {} nonzeros: the {} "
                               "elements exceed the maximum of {} elements per tensor.",
                               batch_size, row_len, num_elements, kMaxElements));

  nonzeros_ = row_len;
  // When every neuron has a slot, the rows are dense and no id storage is made. sliceAt then gives
  // each row a null id pointer.
  if (row_len < dim) {
    active_neurons_ = TensorStorage<uint32_t>::zeroed(num_elements);
  }
  activations_ = TensorStorage<float>::zeroed(num_elements);
  gradients_ = TensorStorage<float>::zeroed(num_elements);

  rows_.reserve(batch_size);
  for (uint64_t row = 0; row < batch_size; row++) {
    const uint64_t offset = row * row_len;
    rows_.emplace_back(sliceAt(active_neurons_.data(), offset),
                       sliceAt(activations_.data(), offset), sliceAt(gradients_.data(), offset),
                       row_len);
  }
}

TensorPtr Tensor::dense(uint32_t batch_size, uint32_t dim) {
  return std::make_shared<Tensor>(batch_size, dim, dim);
}

TensorPtr Tensor::sparse(uint32_t batch_size, uint32_t dim, uint32_t nonzeros) {
  return std::make_shared<Tensor>(batch_size, dim, nonzeros);
}

void Tensor::checkBatchConvertible(const TarnBatch& batch, uint32_t dim) {
  LUMORA_CHECK_ARG(batch.getBatchSize() > 0, "Cannot convert empty batch to tensor.");
  // The first row decides density, and every row, the first included, is compared against it.
  const bool is_dense = batch[0].isDense();
  for (const TarnVector& vector : batch) {
    LUMORA_CHECK_ARG(vector.isDense() == is_dense,
                     "All vectors in batch must have same sparsity to convert to tensor.");
    LUMORA_CHECK_ARG(!vector.hasGradients(), "Cannot convert vector with gradients to tensor.");
    if (is_dense) {
      LUMORA_CHECK_ARG(vector.len == dim,
                       "All dense vectors must have the same length to convert to tensor.");
    } else {
      checkSparseIds(vector, dim);
    }
  }
}

TensorPtr Tensor::convert(TarnBatch&& batch, uint32_t dim) {
  checkBatchConvertible(batch, dim);
  TensorPtr tensor(new Tensor(dim));
  tensor->rows_.reserve(batch.getBatchSize());
  // Owning vectors are moved in, so their storage becomes the tensor's without a copy. These rows
  // are not slices of activations_.
  for (TarnVector& vector : batch) {
    if (vector.owns_data) {
      tensor->rows_.push_back(std::move(vector));
    } else {
      // A view would dangle once its owner goes; the tensor must own what it holds.
      tensor->rows_.push_back(vector.copy());
    }
  }
  // The batch is replaced by an empty one, so the caller is left holding no moved-from vectors.
  batch = TarnBatch();
  return tensor;
}

TensorPtr Tensor::copy(const TarnBatch& batch, uint32_t dim) {
  checkBatchConvertible(batch, dim);
  const bool is_dense = batch[0].isDense();
  uint64_t total_len = 0;
  for (const TarnVector& vector : batch) {
    total_len += vector.len;
  }

  TensorPtr tensor(new Tensor(dim));
  if (!is_dense) {
    tensor->active_neurons_ = TensorStorage<uint32_t>::uninitialized(total_len);
  }
  tensor->activations_ = TensorStorage<float>::uninitialized(total_len);
  uint32_t* ids = tensor->active_neurons_.data();
  float* activations = tensor->activations_.data();

  tensor->rows_.reserve(batch.getBatchSize());
  // Rows keep their own lengths, which may differ in a sparse batch. For example, lengths 3 and 5
  // give offsets 0 and 3 within 8 elements.
  uint64_t offset = 0;
  for (const TarnVector& vector : batch) {
    if (!is_dense) {
      std::copy_n(vector.active_neurons, vector.len, ids + offset);
    }
    std::copy_n(vector.activations, vector.len, activations + offset);
    tensor->rows_.emplace_back(sliceAt(ids, offset), sliceAt(activations, offset),
                               /* gradients= */ nullptr, vector.len);
    offset += vector.len;
  }
  return tensor;
}

// The vector is copied first, so the tensor owns its data even when the argument is a view.
// convert then moves that copy in.
TensorPtr Tensor::convertVector(const TarnVector& vector, uint32_t dim) {
  std::vector<TarnVector> vectors;
  vectors.push_back(vector.copy());
  return convert(TarnBatch(std::move(vectors)), dim);
}

TensorPtr Tensor::fromArrays(std::vector<uint32_t>&& active_neurons,
                             std::vector<float>&& activations, const std::vector<uint64_t>& lens,
                             uint32_t dim) {
  TensorPtr tensor(new Tensor(dim));
  tensor->active_neurons_ = TensorStorage<uint32_t>::adopt(std::move(active_neurons));
  tensor->activations_ = TensorStorage<float>::adopt(std::move(activations));
  uint32_t* ids = tensor->active_neurons_.data();
  float* values = tensor->activations_.data();

  tensor->rows_.reserve(lens.size());
  uint64_t offset = 0;
  for (uint64_t len : lens) {
    LUMORA_DCHECK(len <= kMaxElements);
    tensor->rows_.emplace_back(sliceAt(ids, offset), sliceAt(values, offset),
                               /* gradients= */ nullptr, static_cast<uint32_t>(len));
    offset += len;
  }
  // In debug builds, the lengths must cover the value array exactly, and the id array too when its
  // storage is non-null.
  LUMORA_DCHECK(offset == tensor->activations_.size());
  LUMORA_DCHECK(ids == nullptr || offset == tensor->active_neurons_.size());
  return tensor;
}

std::pair<std::vector<uint32_t>, std::vector<float>> Tensor::topKIndexValuePairs(uint32_t k) const {
  const uint64_t num_rows = rows_.size();
  std::vector<uint32_t> ids(num_rows * k, 0);
  std::vector<float> values(num_rows * k, 0.0F);
  // Each row writes only its own block of k slots, so the parallel loop needs no locking.
  parallelFor(0, static_cast<int64_t>(num_rows), [&](int64_t row) {
    TopKActivationsQueue top = rows_[row].topKNeurons(k);
    // The heap yields the smallest first, so the block is filled from its end.
    uint64_t position = static_cast<uint64_t>(row) * k + k;
    while (!top.empty()) {
      position--;
      ids[position] = top.top().second;
      values[position] = top.top().first;
      top.pop();
    }
  });
  return {std::move(ids), std::move(values)};
}

}  // namespace lumora::tarn::nn
