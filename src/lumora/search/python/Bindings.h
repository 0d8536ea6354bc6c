#pragma once

#include <pybind11/pybind11.h>

namespace lumora::search::python {

/// Creates `search` on the root.
void createSearchSubmodule(pybind11::module_& module);

}  // namespace lumora::search::python
