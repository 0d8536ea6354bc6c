#pragma once

#include <stdexcept>
#include <string>

namespace lumora {

/** An operation or option that a class does not provide. */
class NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& text)
      : std::logic_error("Function not yet implemented: " + text) {}
};

/** A first-generation graph that cannot be compiled. */
class GraphCompilationFailure : public std::logic_error {
 public:
  explicit GraphCompilationFailure(const std::string& text)
      : std::logic_error("Error compiling graph: " + text) {}
};

/** A first-generation graph node used in a state that does not allow the operation. */
class NodeStateMachineError : public std::logic_error {
 public:
  explicit NodeStateMachineError(const std::string& text)
      : std::logic_error("Node not in correct state for this operation: " + text) {}
};

}  // namespace lumora
