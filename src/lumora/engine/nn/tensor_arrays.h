#pragma once

#include <cstdint>
#include <vector>

#include "lumora/engine/nn/Tensor.h"

/**
 * Copies of a tensor's rows as flat row-major arrays, the form in which activations leave the
 * engine (the Python bindings wrap them as numpy arrays without copying again).
 */
namespace lumora::tarn::nn {

/** Flat copies of a tensor's ids and activations, with the shape both take. */
struct TensorArrays {
  std::vector<uint32_t> active_neurons;  ///< rows × cols neuron ids; empty without ids
  std::vector<float> activations;        ///< rows × cols activations, row-major
  std::vector<uint64_t> shape;           ///< {cols} for a single row as a vector, else {rows, cols}
  bool has_active_neurons = false;       ///< whether the result carries `active_neurons`
};

/**
 * Copies the rows × nonzeros activations of an allocated tensor and, when it keeps the ids of
 * its active neurons, those ids too. With `single_row_to_vector`, a one-row tensor gives
 * one-dimensional arrays.
 * @throws std::runtime_error "Cannot convert tensor to numpy if the number of nonzeros is not
 *         fixed." for a tensor made from a batch or from arrays, and "Cannot convert ragged
 *         tensor to numpy." for a tensor without activation storage (no rows)
 */
TensorArrays tensorArrays(const Tensor& tensor, bool single_row_to_vector);

/**
 * The `top_k` largest activations of every row with their ids (always both), largest first,
 * shaped as `tensorArrays` shapes them with cols = top_k. `top_k` is not validated: callers pass
 * 0 < top_k <= nonzeros.
 * @throws std::runtime_error the two errors of `tensorArrays`
 */
TensorArrays tensorTopKArrays(const Tensor& tensor, bool single_row_to_vector, uint32_t top_k);

/** A tensor's rows in compressed sparse row form. */
struct TensorCsrArrays {
  std::vector<float> values;      ///< every row's activations, rows one after another
  std::vector<uint32_t> indices;  ///< the neuron id of each value
  /// batchSize() + 1 entries; row r is [offsets[r], offsets[r + 1]).
  std::vector<uint64_t> offsets;
};

/**
 * Copies the rows of any tensor (allocated, converted from a batch or made from arrays, rows of
 * any length) into CSR arrays. A dense row lists the positions 0 ... len − 1 as its ids.
 */
TensorCsrArrays tensorCsrArrays(const Tensor& tensor);

}  // namespace lumora::tarn::nn
