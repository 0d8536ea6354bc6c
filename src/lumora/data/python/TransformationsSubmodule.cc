#include <pybind11/pybind11.h>

#include "lumora/data/python/Bindings.h"

namespace py = pybind11;

namespace lumora::data::python {

void createTransformationsSubmodule(py::module_& data) { data.def_submodule("transformations"); }

}  // namespace lumora::data::python
