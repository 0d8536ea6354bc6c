/*
 * Adds the `telemetry` submodule: `start` and `stop` bind the telemetry functions directly, with
 * `port` defaulting to 9929, and `uuid` returns `instanceId()` through a lambda.
 */
#include <pybind11/pybind11.h>

#include "lumora/module/Random.h"
#include "lumora/module/python/Bindings.h"
#include "lumora/module/telemetry/TelemetryClient.h"

namespace py = pybind11;

namespace lumora::python {

void createTelemetrySubmodule(py::module_& module) {
  py::module_ telemetry = module.def_submodule("telemetry");
  telemetry.def("start", &telemetry::start, py::arg("port") = 9929,
                "Start serving the latency metrics on 127.0.0.1 and return their URL.");
  telemetry.def("stop", &telemetry::stop, "Stop serving the latency metrics and reset them.");
  telemetry.def("uuid", []() { return instanceId(); });
}

}  // namespace lumora::python
