#include <pybind11/pybind11.h>

#include "lumora/data/python/Bindings.h"

namespace py = pybind11;

namespace lumora::data::python {

void createDataSubmodule(py::module_& data) {
  createColumnsSubmodule(data);
  createTransformationsSubmodule(data);
}

}  // namespace lumora::data::python
