/*
 * Compares the interpreter's version string with the version the module was compiled for, and
 * builds the refusal message on a mismatch.
 */
#include "lumora/module/interpreter_version.h"

#include <fmt/format.h>

namespace lumora {

std::optional<std::string> checkInterpreterVersion(std::string_view compiled_version,
                                                   std::string_view interpreter_version) {
  bool prefix_matches = interpreter_version.substr(0, compiled_version.size()) == compiled_version;
  // A digit right after the prefix means another minor version: "3.1" refuses "3.12.4" but accepts
  // "3.1.0" or "3.1".
  bool next_is_digit = interpreter_version.size() > compiled_version.size() &&
                       interpreter_version[compiled_version.size()] >= '0' &&
                       interpreter_version[compiled_version.size()] <= '9';
  if (prefix_matches && !next_is_digit) {
    return std::nullopt;
  }
  return fmt::format(
      "Python version mismatch: module was compiled for Python {}, but the interpreter version "
      "is incompatible: {}.",
      compiled_version, interpreter_version);
}

}  // namespace lumora
