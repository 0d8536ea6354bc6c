#pragma once

#include <pybind11/pybind11.h>

namespace lumora::hashing::python {

/// Creates `hashing` on the root.
void createHashingSubmodule(pybind11::module_& module);

}  // namespace lumora::hashing::python
