#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/python/Bindings.h"
#include "lumora/engine/python/TensorConversion.h"
#include "lumora/module/Check.h"
#include "lumora/module/python/Pickle.h"

namespace py = pybind11;

namespace lumora::tarn::python {

namespace {

using nn::model::Model;

// forcecast converts any numeric array (float64 included) and any layout to one C-ordered float32
// copy; an array that is already so is used in place.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The flattening writes straight into numpy's own allocation: numpy asks the kernel for huge
// pages on large arrays, and a fresh malloc'ed buffer of 10^7 gradients spends most of its time
// in page faults (about three times a numpy.copy of the same size). Still exactly one copy.
py::array_t<float> getGradients(Model& model) {
  py::array_t<float> flat(static_cast<py::ssize_t>(model.numGradients()));
  model.copyFlattenedGradients(flat.mutable_data());
  return flat;
}

void setGradients(Model& model, const FloatArray& new_values) {
  LUMORA_CHECK_ARG(new_values.ndim() == 1, "Expected grads to be flattened.");
  model.setFlattenedGradients(new_values.data(), static_cast<uint64_t>(new_values.shape(0)));
}

}  // namespace

// Python holds models through the same std::shared_ptr as trainers and callbacks, so a model
// reached through any of them is one object. There is no constructor: models come from files,
// pickles, training objects and the AutoML model.
void createTarnV2NnSubmodule(py::module_& module) {
  py::module_ nn = module.def_submodule("nn");

  py::class_<Model, std::shared_ptr<Model>>(
      nn, "Model",
      "A network of ops from inputs to losses; obtained from load, pickles and training objects.")
      .def("disable_sparse_parameter_updates", &Model::disableSparseParameterUpdates,
           "Makes every op update all of its parameters, not only the ones a batch touched.")
      .def("get_gradients", &getGradients,
           "Returns the gradients of every op's parameters, in op order, as one flat float32 "
           "array that the caller owns.")
      .def("set_gradients", &setGradients, py::arg("new_values"),
           "Overwrites the gradients of every op's parameters from one flat array, in the order "
           "of get_gradients.")
      .def("enable_sparse_parameter_updates", &Model::enableSparseParameterUpdates,
           "Makes every op update only the parameters that a batch touched.")
      .def("freeze_hash_tables", &Model::freezeHashTables,
           py::arg("insert_labels_if_not_found") = true,
           "Stops rebuilding the hash tables of the fully connected ops.")
      .def("unfreeze_hash_tables", &Model::unfreezeHashTables,
           "Resumes rebuilding the hash tables of the fully connected ops.")
      .def("save", py::overload_cast<const std::string&, bool>(&Model::save), py::arg("filename"),
           py::arg("save_metadata") = true,
           "Saves the model without optimizer state, optionally with a .metadata file beside it.")
      .def("checkpoint", &Model::checkpoint, py::arg("filename"), py::arg("save_metadata") = true,
           "Saves the model with optimizer state, so that training can resume from the file.")
      .def_static("load", py::overload_cast<const std::string&>(&Model::load), py::arg("filename"),
                  "Loads a model saved with save or checkpoint.")
      .def(getPickleFunction<Model>(
          // Writing re-registers the model with its ops and leaves the ops' optimizer flags as
          // the last save or checkpoint set them; nothing Python sees changes.
          [](const Model& model, std::ostream& out) { const_cast<Model&>(model).saveStream(out); },
          [](std::istream& in) { return Model::loadStream(in); }));

  // Read-only: tensors reach Python from the column loader and its conversions only.
  py::class_<nn::Tensor, nn::TensorPtr>(
      nn, "Tensor", "A batch of sparse or dense rows, as made by the column data loader.")
      .def_property_readonly("batch_size", &nn::Tensor::batchSize, "The number of rows.")
      .def_property_readonly("dim", &nn::Tensor::dim, "Every id in the tensor is below dim.")
      .def("to_numpy", &tensorToNumpy, py::arg("single_row_to_vector") = false,
           "The activations, with ids when the tensor keeps them; needs a fixed number of "
           "nonzeros per row.")
      .def("to_csr", &tensorToCsr,
           "The rows as (float32 values, uint32 ids, uint64 row offsets); works for any tensor.");
}

}  // namespace lumora::tarn::python
