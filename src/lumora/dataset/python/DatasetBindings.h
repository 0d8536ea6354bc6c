#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace lumora::dataset::python {

/// Adds `TarnVector` (no constructor from Python) to `dataset`.
void createTarnVectorBindings(pybind11::module_& dataset);

/// Adds `ShuffleConfig` to `dataset`; draws the default seed with `nextRandomSeed`.
void createShuffleConfigBindings(pybind11::module_& dataset);

/// Adds `DatasetLoader` to `dataset`; draws the default shuffle seed with `nextRandomSeed`.
void createDatasetLoaderBindings(pybind11::module_& dataset);

/// Adds `make_sparse_vector` and `make_dense_vector` to `dataset`.
void createVectorFactoryBindings(pybind11::module_& dataset);

/// Adds `load_click_through_dataset` to `dataset`.
void createClickThroughLoaderBindings(pybind11::module_& dataset);

/// Adds `TarnDataset` and its subclass `NumpyInMemoryDataset` to `dataset`.
void createTarnDatasetBindings(pybind11::module_& dataset);

/// Adds `TarnBatch` to `dataset`.
void createTarnBatchBindings(pybind11::module_& dataset);

/// Adds both `load_tarn_svm_dataset` overloads (file name first) to `dataset`.
void createSvmLoaderBindings(pybind11::module_& dataset);

/// Adds `from_numpy` to `dataset`.
void createFromNumpyBindings(pybind11::module_& dataset);

/// Adds the three dataset comparison functions used by tests to `dataset_internal`.
void createDatasetComparatorBindings(pybind11::module_& dataset_internal);

}  // namespace lumora::dataset::python
