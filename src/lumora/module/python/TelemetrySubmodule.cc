#include <pybind11/pybind11.h>

#include "lumora/module/Random.h"
#include "lumora/module/python/Bindings.h"

namespace py = pybind11;

namespace lumora::python {

void createTelemetrySubmodule(py::module_& module) {
  py::module_ telemetry = module.def_submodule("telemetry");
  telemetry.def("uuid", []() { return instanceId(); });
}

}  // namespace lumora::python
