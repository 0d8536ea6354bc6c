#include <pybind11/pybind11.h>

#include "lumora/automl/model/python/Bindings.h"

namespace py = pybind11;

namespace lumora::automl::python {

void createAxmModelBindings(py::module_& module) {
  (void)module;
}

}  // namespace lumora::automl::python
