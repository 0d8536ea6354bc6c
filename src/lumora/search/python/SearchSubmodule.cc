#include <pybind11/pybind11.h>

#include "lumora/search/python/Bindings.h"

namespace py = pybind11;

namespace lumora::search::python {

void createSearchSubmodule(py::module_& module) {
  module.def_submodule("search");
}

}  // namespace lumora::search::python
