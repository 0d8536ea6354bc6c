#include <pybind11/pybind11.h>

#include "lumora/data/python/Bindings.h"

namespace py = pybind11;

namespace lumora::data::python {

void createDataSubmodule(py::module_& module) {
  module.def_submodule("columns");
  module.def_submodule("transformations");
}

}  // namespace lumora::data::python
