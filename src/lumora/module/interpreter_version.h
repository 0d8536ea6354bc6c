#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora {

/**
 * Checks the interpreter's version string (`Py_GetVersion()`) against the "<major>.<minor>" the
 * module was compiled for. Accepted when the string begins with `compiled_version` followed by
 * a non-digit (or nothing). Returns the ImportError message on refusal, nothing otherwise.
 */
std::optional<std::string> checkInterpreterVersion(std::string_view compiled_version,
                                                   std::string_view interpreter_version);

}  // namespace lumora
