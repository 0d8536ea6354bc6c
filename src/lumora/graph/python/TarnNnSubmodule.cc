#include <pybind11/pybind11.h>

#include "lumora/graph/python/Bindings.h"

namespace py = pybind11;

namespace lumora::tarn::python {

void createTarnNnSubmodule(py::module_& module) {
  py::module_ nn = module.def_submodule("nn");
  nn.def_submodule("losses");
}

}  // namespace lumora::tarn::python
