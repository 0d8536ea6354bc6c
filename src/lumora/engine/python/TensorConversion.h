#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "lumora/engine/nn/Tensor.h"

namespace lumora::tarn::python {

/**
 * A numpy array of the given C-order shape that takes `values` over without copying: the buffer
 * moves to the heap and a capsule, the array's base object, frees it when Python frees the
 * array. The product of `shape` must equal `values.size()`. Raises the pending Python error when
 * the capsule cannot be made.
 */
pybind11::array_t<float> toOwnedNumpyArray(std::vector<float>&& values,
                                           const std::vector<uint64_t>& shape);

/// The uint32 counterpart of the float overload (neuron ids).
pybind11::array_t<uint32_t> toOwnedNumpyArray(std::vector<uint32_t>&& values,
                                              const std::vector<uint64_t>& shape);

/// The uint64 counterpart of the float overload (row offsets).
pybind11::array_t<uint64_t> toOwnedNumpyArray(std::vector<uint64_t>&& values,
                                              const std::vector<uint64_t>& shape);

/**
 * The activations of a tensor filled by a forward pass, as a float32 array, or, for a tensor
 * that keeps the ids of its active neurons, the tuple (uint32 ids, float32 activations). Arrays
 * are (rows, nonzeros), or (nonzeros,) for one row when `single_row_to_vector`; they hold copies
 * and outlive the tensor.
 * @throws std::runtime_error when the tensor has no fixed number of nonzeros or no rows
 */
pybind11::object tensorToNumpy(const nn::TensorPtr& tensor, bool single_row_to_vector);

/**
 * The rows of any tensor as the tuple (float32 values, uint32 ids, uint64 row offsets), the
 * offsets having batch size + 1 entries; a dense row gives its positions as ids. Copies.
 */
pybind11::tuple tensorToCsr(const nn::TensorPtr& tensor);

/**
 * The tuple (uint32 ids, float32 activations) of the `top_k` largest activations of every row,
 * largest first, shaped as `tensorToNumpy` shapes them with `top_k` columns. `top_k` is not
 * validated: callers pass 0 < top_k <= the tensor's nonzeros.
 * @throws std::runtime_error as `tensorToNumpy`
 */
pybind11::tuple tensorTopKToNumpy(const nn::TensorPtr& tensor, bool single_row_to_vector,
                                  uint32_t top_k);

}  // namespace lumora::tarn::python
