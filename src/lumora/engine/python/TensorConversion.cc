/*
 * Bridges the engine's tensor arrays to numpy. tensorToNumpy, tensorToCsr and tensorTopKToNumpy
 * each get flat copies from tensor_arrays, then hand every vector to toOwnedNumpyArray, whose
 * three overloads share adoptVector. adoptVector moves the vector onto the heap and ties its
 * lifetime to a capsule set as the array's base. Numpy then reads the vector's buffer in place and
 * frees it together with the array.
 */
#include "lumora/engine/python/TensorConversion.h"

#include <memory>
#include <utility>

#include "lumora/engine/nn/tensor_arrays.h"

namespace py = pybind11;

namespace lumora::tarn::python {

namespace {

template <class T>
py::array_t<T> adoptVector(std::vector<T>&& values, const std::vector<uint64_t>& shape) {
  // Moving the vector keeps its buffer, so no element is copied.
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  // Taken before release; it stays valid because the heap vector is never moved again.
  T* data = owned->data();
  // The capsule takes the buffer only once it exists, so a failure to make it frees the buffer.
  py::capsule base(owned.get(),
                   [](void* pointer) { delete static_cast<std::vector<T>*>(pointer); });
  // From here only the capsule's deleter frees the vector.
  owned.release();
  // Numpy extents are signed, so the unsigned shape is converted element by element.
  std::vector<py::ssize_t> extents(shape.begin(), shape.end());
  // Passing the capsule as base makes numpy use data without copying it.
  return py::array_t<T>(std::move(extents), data, base);
}

}  // namespace

py::array_t<float> toOwnedNumpyArray(std::vector<float>&& values,
                                     const std::vector<uint64_t>& shape) {
  return adoptVector(std::move(values), shape);
}

py::array_t<uint32_t> toOwnedNumpyArray(std::vector<uint32_t>&& values,
                                        const std::vector<uint64_t>& shape) {
  return adoptVector(std::move(values), shape);
}

py::array_t<uint64_t> toOwnedNumpyArray(std::vector<uint64_t>&& values,
                                        const std::vector<uint64_t>& shape) {
  return adoptVector(std::move(values), shape);
}

py::object tensorToNumpy(const nn::TensorPtr& tensor, bool single_row_to_vector) {
  nn::TensorArrays arrays = nn::tensorArrays(*tensor, single_row_to_vector);
  // Both arrays share one shape, since ids and activations are laid out alike.
  py::array_t<float> activations = toOwnedNumpyArray(std::move(arrays.activations), arrays.shape);
  // A tensor without ids gives a bare array rather than a tuple.
  if (!arrays.has_active_neurons) {
    return activations;
  }
  py::array_t<uint32_t> ids = toOwnedNumpyArray(std::move(arrays.active_neurons), arrays.shape);
  // The ids come first in the tuple, matching tensorTopKToNumpy.
  return py::make_tuple(std::move(ids), std::move(activations));
}

py::tuple tensorToCsr(const nn::TensorPtr& tensor) {
  nn::TensorCsrArrays csr = nn::tensorCsrArrays(*tensor);
  // The sizes are read first because the next lines move the vectors away.
  const uint64_t size = csr.values.size();
  const uint64_t num_offsets = csr.offsets.size();
  py::array_t<float> values = toOwnedNumpyArray(std::move(csr.values), {size});
  py::array_t<uint32_t> indices = toOwnedNumpyArray(std::move(csr.indices), {size});
  // The offsets hold batch size + 1 entries, not size.
  py::array_t<uint64_t> offsets = toOwnedNumpyArray(std::move(csr.offsets), {num_offsets});
  return py::make_tuple(std::move(values), std::move(indices), std::move(offsets));
}

py::tuple tensorTopKToNumpy(const nn::TensorPtr& tensor, bool single_row_to_vector,
                            uint32_t top_k) {
  nn::TensorArrays arrays = nn::tensorTopKArrays(*tensor, single_row_to_vector, top_k);
  // Top-k results always carry ids, so there is no has_active_neurons branch here.
  py::array_t<uint32_t> ids = toOwnedNumpyArray(std::move(arrays.active_neurons), arrays.shape);
  py::array_t<float> activations = toOwnedNumpyArray(std::move(arrays.activations), arrays.shape);
  return py::make_tuple(std::move(ids), std::move(activations));
}

}  // namespace lumora::tarn::python
