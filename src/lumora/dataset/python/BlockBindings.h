#pragma once

#include <pybind11/pybind11.h>

namespace lumora::dataset::python {

/// Adds `Explanation` (read-only, no constructor from Python) to `dataset`.
void createExplanationBindings(pybind11::module_& dataset);

/// Adds the abstract `Block` to `dataset_internal`; every block class derives from it.
void createBlockBindings(pybind11::module_& dataset_internal);

/// Adds `MockBlock` to `dataset_internal`; needs `Block` registered first.
void createMockBlockBindings(pybind11::module_& dataset_internal);

}  // namespace lumora::dataset::python
