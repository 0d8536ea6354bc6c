/*
 * Turns a tensor's rows into flat copies. tensorArrays and tensorTopKArrays first pass
 * checkConvertible, which requires a fixed number of nonzeros and activation storage, then fill a
 * TensorArrays whose shape comes from shapeOf. tensorCsrArrays skips those checks and walks the
 * rows through getVector twice: first to build the offsets as a running sum, then to copy each
 * row's values and ids into its slot. No state is kept between calls.
 */
#include "lumora/engine/nn/tensor_arrays.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "lumora/module/Check.h"

namespace lumora::tarn::nn {

namespace {

// Only allocated tensors keep one block of rows × nonzeros entries; rows taken over from a batch
// live in separate arrays of any length, so there is nothing to copy in one piece.
uint32_t checkConvertible(const Tensor& tensor) {
  LUMORA_CHECK_STATE(tensor.nonzeros().has_value(),
                     "Cannot convert tensor to numpy if the number of nonzeros is not fixed.");
  LUMORA_CHECK_STATE(tensor.activationsPtr() != nullptr, "Cannot convert ragged tensor to numpy.");
  // The fixed number of nonzeros becomes the column count of every row.
  return *tensor.nonzeros();
}

// For example, rows 1 and cols 5 with the flag set give {5}, while rows 3 give {3, 5} whatever the
// flag.
std::vector<uint64_t> shapeOf(uint32_t rows, uint32_t cols, bool single_row_to_vector) {
  if (rows == 1 && single_row_to_vector) {
    return {cols};
  }
  return {rows, cols};
}

}  // namespace

TensorArrays tensorArrays(const Tensor& tensor, bool single_row_to_vector) {
  const uint32_t cols = checkConvertible(tensor);
  const uint32_t rows = tensor.batchSize();
  // Widened before multiplying so that rows × cols cannot wrap in 32 bits.
  const size_t size = static_cast<size_t>(rows) * cols;

  TensorArrays arrays;
  arrays.activations.assign(tensor.activationsPtr(), tensor.activationsPtr() + size);
  // Without ids, active_neurons stays empty and has_active_neurons stays false.
  if (const uint32_t* ids = tensor.activeNeuronsPtr(); ids != nullptr) {
    arrays.active_neurons.assign(ids, ids + size);
    arrays.has_active_neurons = true;
  }
  arrays.shape = shapeOf(rows, cols, single_row_to_vector);
  return arrays;
}

TensorArrays tensorTopKArrays(const Tensor& tensor, bool single_row_to_vector, uint32_t top_k) {
  // The nonzeros count is dropped here; the call only enforces the checks, and top_k sets the
  // columns.
  checkConvertible(tensor);
  auto [ids, activations] = tensor.topKIndexValuePairs(top_k);

  TensorArrays arrays;
  arrays.active_neurons = std::move(ids);
  arrays.activations = std::move(activations);
  arrays.has_active_neurons = true;
  arrays.shape = shapeOf(tensor.batchSize(), top_k, single_row_to_vector);
  return arrays;
}

TensorCsrArrays tensorCsrArrays(const Tensor& tensor) {
  const uint32_t rows = tensor.batchSize();
  TensorCsrArrays csr;
  // One more entry than rows, computed in size_t so that a row count of UINT32_MAX does not wrap.
  csr.offsets.resize(static_cast<size_t>(rows) + 1);
  csr.offsets[0] = 0;
  for (uint32_t r = 0; r < rows; r++) {
    // For example, row lengths 2, 0 and 3 give offsets 0, 2, 2, 5.
    csr.offsets[r + 1] = csr.offsets[r] + tensor.getVector(r).len;
  }
  // The last offset is the total count; zero rows give offsets {0} and empty arrays.
  csr.values.resize(csr.offsets[rows]);
  csr.indices.resize(csr.offsets[rows]);
  for (uint32_t r = 0; r < rows; r++) {
    const TarnVector& row = tensor.getVector(r);
    const uint64_t start = csr.offsets[r];
    std::copy(row.activations, row.activations + row.len, csr.values.begin() + start);
    if (row.active_neurons != nullptr) {
      std::copy(row.active_neurons, row.active_neurons + row.len, csr.indices.begin() + start);
    } else {
      // A row of length 3 without ids gets the ids 0, 1, 2.
      std::iota(csr.indices.begin() + start, csr.indices.begin() + start + row.len, 0U);
    }
  }
  return csr;
}

}  // namespace lumora::tarn::nn
