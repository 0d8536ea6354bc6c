/*
 * Checks that each exception type puts a fixed phrase before its message, even an empty one.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumora/module/Exceptions.h"

namespace lumora {

TEST(Exceptions, MessagesArePrefixedAndLogicErrors) {
  EXPECT_EQ(std::string(NotImplemented("").what()), "Function not yet implemented: ");
  EXPECT_EQ(std::string(GraphCompilationFailure("x").what()), "Error compiling graph: x");
  EXPECT_EQ(std::string(NodeStateMachineError("y").what()),
            "Node not in correct state for this operation: y");

  try {
    throw NotImplemented("Cannot get the dimensions for this featurizer");
  } catch (const std::logic_error& e) {
    // Caught as std::logic_error, the object still casts back to NotImplemented, and a copy keeps
    // the prefixed message.
    NotImplemented copy(static_cast<const NotImplemented&>(e));
    EXPECT_EQ(std::string(copy.what()),
              "Function not yet implemented: Cannot get the dimensions for this featurizer");
  }
}

}  // namespace lumora
