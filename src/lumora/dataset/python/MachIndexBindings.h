#pragma once

#include <pybind11/pybind11.h>

namespace lumora::dataset::python {

/// Adds `MachIndex` (the label-to-bucket index of extreme classification) to `dataset`.
void createMachIndexBindings(pybind11::module_& dataset);

}  // namespace lumora::dataset::python
