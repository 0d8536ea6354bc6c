#pragma once

#include <pybind11/pybind11.h>

namespace lumora::data::python {

/// Fills `data` and creates `data.columns` and `data.transformations`.
void createDataSubmodule(pybind11::module_& module);

}  // namespace lumora::data::python
