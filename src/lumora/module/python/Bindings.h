#pragma once

#include <pybind11/pybind11.h>

namespace lumora::python {

/// The module body: root functions, then every submodule in the fixed order.
void initModule(pybind11::module_& module);

/// Creates `logging` on the root.
void createLoggingSubmodule(pybind11::module_& module);

/// Creates `telemetry` on the root with `start`, `stop` and `uuid`.
void createTelemetrySubmodule(pybind11::module_& module);

}  // namespace lumora::python
