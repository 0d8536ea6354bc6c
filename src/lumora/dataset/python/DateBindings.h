#pragma once

#include <pybind11/pybind11.h>

namespace lumora::dataset::python {

/// Adds `Date` to `dataset.blocks`; needs `Block` registered first.
void createDateBlockBindings(pybind11::module_& dataset);

/// Adds `DenseArray` to `dataset.blocks`; needs `Block` registered first.
void createDenseArrayBlockBindings(pybind11::module_& dataset);

}  // namespace lumora::dataset::python
