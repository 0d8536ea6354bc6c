#pragma once

#include <pybind11/pybind11.h>

namespace lumora::python {

/// The module body: root functions, then every submodule in the fixed order.
void initModule(pybind11::module_& module);

/// Creates `logging` on the root.
void createLoggingSubmodule(pybind11::module_& module);

/// Creates `telemetry` on the root with `start`, `stop` and `uuid`.
void createTelemetrySubmodule(pybind11::module_& module);

/**
 * Makes every use of an instance of a class of `module` that no constructor, load or pickle has
 * initialised (one made by `Cls.__new__(Cls)` alone), as `self` or as an argument of any bound
 * function, raise TypeError instead of reading uninitialised memory. Call once, after every class
 * and function of the module is registered.
 */
void refuseUninitialisedInstances(pybind11::module_& module);

/**
 * Makes exceptions whose messages hold bytes that are not UTF-8 reach Python with their usual
 * type and those bytes escaped (`\xff`), instead of as a decoding error.
 */
void registerExceptionTranslation();

}  // namespace lumora::python
