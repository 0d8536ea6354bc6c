/*
 * Binds in-memory datasets and the functions that build them: copying batches from a Python list,
 * SVM and click-through file loaders, numpy conversion, and equality checks for tests. Each create
 * function adds one group to the module it is given, and the caller fixes their order.
 * `TarnDataset` must be registered before its numpy subclass. Batches held by a dataset reach
 * Python by reference, tied to the dataset's lifetime.
 */
#include "lumora/dataset/python/DatasetBindings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/dataset/python/NumpyInMemoryDataset.h"
#include "lumora/dataset/sources/DataSource.h"

namespace py = pybind11;

namespace lumora::dataset::python {

namespace {

// Copies every batch of a Python sequence into a new vector, so the dataset owns its batches and
// the Python list may be dropped or changed afterwards.
std::vector<TarnBatch> copyBatches(const py::iterable& batches) {
  // Only sequences are accepted; a generator would be consumed by a failed conversion.
  bool is_sequence = PySequence_Check(batches.ptr()) != 0 && !py::isinstance<py::str>(batches) &&
                     !py::isinstance<py::bytes>(batches);
  // Python treats strings and bytes as sequences, so they are excluded explicitly; dicts and sets
  // also end here.
  if (!is_sequence) {
    throw py::cast_error(
        "Unable to convert the argument to a list of TarnBatch: expected a "
        "list or tuple, got " +
        py::str(py::type::handle_of(batches)).cast<std::string>());
  }
  auto sequence = py::reinterpret_borrow<py::sequence>(batches);
  std::vector<TarnBatch> copies;
  copies.reserve(sequence.size());
  for (const py::handle& item : sequence) {
    // Each item must be a bound `TarnBatch`. Any other item makes the cast throw partway, and the
    // copies made so far are discarded with the vector.
    copies.push_back(item.cast<const TarnBatch&>());
  }
  return copies;
}

// A free function, so that `get` and `__getitem__` share one target with the same reference
// policy.
TarnBatch& batchAt(InMemoryDataset& dataset, uint64_t i) { return dataset.at(i); }

}  // namespace

void createTarnDatasetBindings(py::module_& dataset) {
  // The `shared_ptr` holder is also used by `NumpyInMemoryDataset`, so either can be passed where
  // a `TarnDataset` is expected.
  py::class_<InMemoryDataset, std::shared_ptr<InMemoryDataset>>(
      dataset, "TarnDataset", "A list of TarnBatches of one batch size; the last may be shorter.")
      .def(py::init([](const py::iterable& batches) {
             // The factory returns a `shared_ptr` to match the class's holder type.
             return std::make_shared<InMemoryDataset>(copyBatches(batches));
           }),
           py::arg("batches"),
           "Makes a dataset of copies of the given batches; copying can be costly.")
      .def("get", &batchAt, py::arg("i"), py::return_value_policy::reference_internal,
           "The i-th batch (not copied); it keeps the dataset alive.")
      .def("__getitem__", &batchAt, py::arg("i"), py::return_value_policy::reference_internal)
      .def("__len__", &InMemoryDataset::numBatches)
      .def("save", &InMemoryDataset::save, py::arg("filename"), "Saves the dataset to a file.")
      .def_static("load", &InMemoryDataset::load, py::arg("filename"),
                  "Loads a dataset saved with save.");

  // Python cannot create one directly; it has every `TarnDataset` method by inheritance.
  py::class_<numpy::NumpyInMemoryDataset, InMemoryDataset,
             std::shared_ptr<numpy::NumpyInMemoryDataset>>(dataset, "NumpyInMemoryDataset");
}

// Binds `loadClickThroughDataset` directly, so the keywords below map onto its parameters in
// order; `delimiter` is a single character.
void createClickThroughLoaderBindings(py::module_& dataset) {
  dataset.def("load_click_through_dataset", &loadClickThroughDataset, py::arg("filename"),
              py::arg("batch_size"), py::arg("max_num_numerical_features"),
              py::arg("max_categorical_features"), py::arg("delimiter") = '\t',
              "Loads a click-through file. Each line holds a label, m numerical features and n "
              "categorical features (integers only), separated by tabs. Returns a dataset of the "
              "dense numerical features, one of the categorical features and one of the labels, "
              "in that order.");
}

void createSvmLoaderBindings(py::module_& dataset) {
  // The two overloads differ in the width of batch_size, as their callers always had them.
  dataset.def(
      "load_tarn_svm_dataset",
      [](const std::string& filename, uint32_t batch_size, bool softmax_for_multiclass) {
        return loadSvmDataset(filename, batch_size, softmax_for_multiclass);
      },
      py::arg("filename"), py::arg("batch_size"), py::arg("softmax_for_multiclass") = true,
      "Loads an SVM-format file into (data, labels). Each line is a comma-separated list of "
      "integer labels, a tab, and tab-separated index:value pairs of the nonzero elements, any "
      "number of them. When softmax_for_multiclass is true, samples with several labels are "
      "prepared for a softmax output with categorical cross-entropy; a single-label dataset is "
      "not affected by the flag.");
  // Under the same name this becomes a second overload, tried only after the file-name form fails
  // to convert. A `DataSource` is neither `str` nor `bytes`, so it lands here.
  dataset.def(
      "load_tarn_svm_dataset",
      [](const DataSourcePtr& data_source, uint64_t batch_size, bool softmax_for_multiclass) {
        return loadSvmDataset(data_source, batch_size, softmax_for_multiclass);
      },
      py::arg("data_source"), py::arg("batch_size"), py::arg("softmax_for_multiclass") = true,
      "The same as the other implementation of this method, but takes in a custom data source "
      "instead of a file name.");
}

// Binds `numpyToTarnDataset`, which dispatches on whether `data` is an array or a tuple, and then
// on dtype.
void createFromNumpyBindings(py::module_& dataset) {
  // The None default fails the integer conversion, so batch_size is required in practice.
  dataset.def("from_numpy", &numpy::numpyToTarnDataset, py::arg("data"),
              py::arg("batch_size") = py::none(),
              "Makes a dataset from a float32 array of dense rows, a uint32 array of token rows "
              "or a tuple (indices uint32, values float32, offsets uint32) of sparse rows. Dense "
              "and sparse rows are not copied: the dataset views the arrays and keeps them "
              "alive.");
}

// Registered on the internal module, so these test helpers stay out of the public `dataset`
// namespace.
void createDatasetComparatorBindings(py::module_& dataset_internal) {
  dataset_internal.def("dense_tarn_dataset_matches_dense_matrix", &denseDatasetMatchesDenseMatrix,
                       py::arg("dataset"), py::arg("matrix"),
                       "Whether the dataset's vectors equal the matrix rows in order. For testing "
                       "purposes only.");
  dataset_internal.def("dense_tarn_dataset_is_permutation_of_dense_matrix",
                       &denseDatasetIsPermutationOfDenseMatrix, py::arg("dataset"),
                       py::arg("matrix"),
                       "Whether the dataset's vectors are a permutation of the matrix rows; every "
                       "row of the matrix is taken to have one element. For testing purposes "
                       "only.");
  dataset_internal.def("dense_tarn_datasets_are_equal", &denseDatasetsAreEqual, py::arg("dataset1"),
                       py::arg("dataset2"),
                       "Whether two datasets hold the same vectors. For testing purposes only.");
}

}  // namespace lumora::dataset::python
