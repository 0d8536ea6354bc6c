/*
 * Exposes TarnVector and TarnBatch to Python: vectors come only from the factory functions or from
 * a batch, and a batch is built from a Python list or tuple of vectors. Data crosses the boundary
 * by copy both ways: to_numpy copies a vector's buffers into new numpy arrays, and the batch
 * constructor copies every vector it is given. Indexing a batch instead returns a reference into
 * it, tied to the batch's lifetime.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "lumora/dataset/python/DatasetBindings.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace py = pybind11;

namespace lumora::dataset::python {

namespace {

py::object vectorToNumpy(const TarnVector& vector) {
  // Both arrays have vector.len entries and own their data, so they outlive the vector; a sparse
  // vector of 3 entries gives (uint32[3], float32[3]).
  py::array_t<float> activations(vector.len);
  std::copy_n(vector.activations, vector.len, activations.mutable_data());
  if (vector.isDense()) {
    return activations;
  }
  py::array_t<uint32_t> active_neurons(vector.len);
  std::copy_n(vector.active_neurons, vector.len, active_neurons.mutable_data());
  return py::make_tuple(active_neurons, activations);
}

std::vector<TarnVector> copyVectors(const py::iterable& vectors) {
  // Only sequences are accepted; a generator would be consumed by a failed conversion.
  bool is_sequence = PySequence_Check(vectors.ptr()) != 0 && !py::isinstance<py::str>(vectors) &&
                     !py::isinstance<py::bytes>(vectors);
  if (!is_sequence) {
    throw py::cast_error(
        "Unable to convert the argument to a list of TarnVector: expected a "
        "list or tuple, got " +
        py::str(py::type::handle_of(vectors)).cast<std::string>());
  }
  auto sequence = py::reinterpret_borrow<py::sequence>(vectors);
  std::vector<TarnVector> copies;
  copies.reserve(sequence.size());
  for (const py::handle& item : sequence) {
    // A non-TarnVector item makes the cast throw; the copies already made are dropped with the
    // local vector, so a batch is built only when every item converts.
    copies.push_back(item.cast<const TarnVector&>().copy());
  }
  return copies;
}

TarnVector& vectorAt(TarnBatch& batch, uint64_t i) {
  // pybind11 turns std::out_of_range into IndexError, which also ends Python's fallback iteration
  // over __getitem__, so for v in batch stops after the last vector. A negative i fails the
  // uint64_t conversion instead.
  if (i >= batch.getBatchSize()) {
    throw std::out_of_range("TarnBatch index out of range");
  }
  return batch[i];
}

}  // namespace

void createTarnVectorBindings(py::module_& dataset) {
  // Vectors come from make_sparse_vector, make_dense_vector and TarnBatch.get only.
  py::class_<TarnVector>(dataset, "TarnVector",
                         "One sample: a dense or sparse vector of activations.")
      .def("to_string", &TarnVector::toString, "The vector as text.")
      .def("__str__", &TarnVector::toString)
      .def("__repr__", &TarnVector::toString)
      .def("to_numpy", &vectorToNumpy,
           "A copy of the activations as a float32 array when dense, else a tuple of the "
           "neuron ids (uint32) and activations (float32).");
}

void createVectorFactoryBindings(py::module_& dataset) {
  dataset.def("make_sparse_vector", &TarnVector::makeSparseVector, py::arg("indices"),
              py::arg("values"), "A sparse vector with the given neuron ids and values.");
  dataset.def("make_dense_vector", &TarnVector::makeDenseVector, py::arg("values"),
              "A dense vector with the given values.");
}

void createTarnBatchBindings(py::module_& dataset) {
  // __len__ and __getitem__ together let Python call len on a batch and iterate it.
  py::class_<TarnBatch>(dataset, "TarnBatch", "An ordered list of TarnVectors, one batch.")
      .def(py::init([](const py::iterable& vectors) { return TarnBatch(copyVectors(vectors)); }),
           py::arg("vectors"),
           "Makes a batch of copies of the given vectors; copying can be costly.")
      .def("batch_size", &TarnBatch::getBatchSize, "The number of vectors.")
      .def("__len__", &TarnBatch::getBatchSize)
      .def("get", &vectorAt, py::arg("i"), py::return_value_policy::reference_internal,
           "The i-th vector (not copied); it keeps the batch alive.")
      .def("__getitem__", &vectorAt, py::arg("i"), py::return_value_policy::reference_internal);
}

}  // namespace lumora::dataset::python
