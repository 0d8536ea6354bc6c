#include <pybind11/pybind11.h>

#include "lumora/data/python/Bindings.h"

namespace py = pybind11;

namespace lumora::data::python {

void createColumnsSubmodule(py::module_& data) { data.def_submodule("columns"); }

}  // namespace lumora::data::python
