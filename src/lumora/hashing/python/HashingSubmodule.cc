#include <pybind11/pybind11.h>

#include "lumora/hashing/python/Bindings.h"

namespace py = pybind11;

namespace lumora::hashing::python {

void createHashingSubmodule(py::module_& module) {
  module.def_submodule("hashing");
}

}  // namespace lumora::hashing::python
