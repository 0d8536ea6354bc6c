#include <pybind11/pybind11.h>

#include "lumora/automl/model/python/Bindings.h"

namespace py = pybind11;

namespace lumora::automl::python {

void createTemporalSubmodule(py::module_& module) {
  module.def_submodule("temporal");
}

}  // namespace lumora::automl::python
