#include <pybind11/pybind11.h>

#include "lumora/engine/python/Bindings.h"

namespace py = pybind11;

namespace lumora::tarn::python {

void createTrainerBindings(py::module_& module) {
  (void)module;
}

}  // namespace lumora::tarn::python
