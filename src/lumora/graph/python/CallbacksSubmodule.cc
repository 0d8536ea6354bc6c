#include <pybind11/pybind11.h>

#include "lumora/graph/python/Bindings.h"

namespace py = pybind11;

namespace lumora::tarn::python {

void createCallbacksSubmodule(py::module_& module) {
  module.def_submodule("callbacks");
}

}  // namespace lumora::tarn::python
