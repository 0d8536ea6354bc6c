#include <pybind11/pybind11.h>

#include "lumora/dataset/python/Bindings.h"

namespace py = pybind11;

namespace lumora::dataset::python {

void createDatasetSubmodule(py::module_& module) {
  module.def_submodule("dataset_internal");
  py::module_ dataset = module.def_submodule("dataset");
  dataset.def_submodule("blocks");
}

}  // namespace lumora::dataset::python
