#include <pybind11/pybind11.h>

#include "lumora/automl/model/python/Bindings.h"

namespace py = pybind11;

namespace lumora::automl::python {

void createDistributedPreprocessingSubmodule(py::module_& module) {
  module.def_submodule("distributed_preprocessing");
}

}  // namespace lumora::automl::python
