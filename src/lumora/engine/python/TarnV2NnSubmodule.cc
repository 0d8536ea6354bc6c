#include <pybind11/pybind11.h>

#include "lumora/engine/python/Bindings.h"

namespace py = pybind11;

namespace lumora::tarn::python {

void createTarnV2NnSubmodule(py::module_& module) {
  module.def_submodule("nn");
}

}  // namespace lumora::tarn::python
