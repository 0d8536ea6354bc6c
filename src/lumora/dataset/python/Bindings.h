#pragma once

#include <pybind11/pybind11.h>

namespace lumora::dataset::python {

/// Creates `dataset_internal`, `dataset` and `dataset.blocks` on the root.
void createDatasetSubmodule(pybind11::module_& module);

}  // namespace lumora::dataset::python
