/*
 * Exposes the library logger to Python as the `logging` submodule: `setup` with keyword defaults
 * that match its docstring, one positional-only writer per level from critical down to trace, and
 * `flush`. Each binding forwards to the lumora::logging function of the same name, so the Python
 * string reaches it as the message argument.
 */
#include <pybind11/pybind11.h>

#include "lumora/module/logging.h"
#include "lumora/module/python/Bindings.h"

namespace py = pybind11;

namespace lumora::python {

void createLoggingSubmodule(py::module_& module) {
  // def_submodule attaches the new module as attribute `logging` of the root module, so Python
  // code reaches it through the root.
  py::module_ logging_submodule = module.def_submodule("logging");

  // These defaults apply on the Python side only: setup() with no arguments writes info and above
  // to standard error, opens no file and flushes every 10 seconds.
  logging_submodule.def("setup", &logging::setup, py::arg("log_to_stderr") = true,
                        py::arg("path") = "", py::arg("level") = "info",
                        py::arg("pattern") = "[%Y-%m-%dT%T] [%l] | %v",
                        py::arg("flush_interval") = 10,
                        R"pbdoc(Set up the library logger "lumora", replacing any previous one.

Args:
    log_to_stderr (bool): Write log lines to standard error (coloured on a console).
    path (str): Log file to append to; an empty path means no log file.
    level (str): Lowest level written: one of "trace", "debug", "info", "warn", "err" or
        "error", "critical" and "off".
    pattern (str): Line format in the pattern syntax of spdlog, with local time stamps.
    flush_interval (int): Seconds between periodic flushes of the log; 0 turns them off.)pbdoc");
  // The writers take the text by position only.
  logging_submodule.def("critical", &logging::critical, py::arg("arg0"), py::pos_only(),
                        "Write to logs with level critical.");
  logging_submodule.def("error", &logging::error, py::arg("arg0"), py::pos_only(),
                        "Write to logs with level error.");
  logging_submodule.def("warn", &logging::warn, py::arg("arg0"), py::pos_only(),
                        "Write to logs with level warn.");
  logging_submodule.def("info", &logging::info, py::arg("arg0"), py::pos_only(),
                        "Write to logs with level info.");
  logging_submodule.def("debug", &logging::debug, py::arg("arg0"), py::pos_only(),
                        "Write to logs with level debug.");
  logging_submodule.def("trace", &logging::trace, py::arg("arg0"), py::pos_only(),
                        "Write to logs with level trace.");
  logging_submodule.def("flush", &logging::flush, "Force a flush on the logger.");
}

}  // namespace lumora::python
