#pragma once

#include <pybind11/pybind11.h>

namespace lumora::dataset::python {

/// Creates `dataset_internal`, `dataset` and `dataset.blocks` on the root.
void createDatasetSubmodule(pybind11::module_& module);

/// Adds `DataSource` (subclassable from Python), `ColdStartDataSource` and `FileDataSource` to
/// `dataset`.
void createDataSourceBindings(pybind11::module_& dataset);

}  // namespace lumora::dataset::python
