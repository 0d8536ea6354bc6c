/*
 * Checks that checkInterpreterVersion accepts an interpreter version string only when its release
 * is exactly the compiled one, returning an error message otherwise.
 */
#include <gtest/gtest.h>

#include "lumora/module/interpreter_version.h"

namespace lumora {

TEST(InterpreterVersion, AcceptsOnlyTheCompiledRelease) {
  struct Case {
    const char* interpreter;
    bool accepted;
  };
  for (const Case& c : {Case{"3.11.7 (main, Jan  1 2026, 00:00:00) [GCC 12.2.0]", true},
                        Case{"3.11 x", true}, Case{"3.11", true}, Case{"3.110.0", false},
                        Case{"3.1", false}, Case{"3.12.1", false}, Case{"", false}}) {
    // An empty optional means accepted; "3.110.0" being refused shows a shared prefix is not
    // enough, while "3.11 x" shows trailing text after the release is allowed.
    EXPECT_EQ(!checkInterpreterVersion("3.11", c.interpreter).has_value(), c.accepted)
        << c.interpreter;
  }
  EXPECT_EQ(*checkInterpreterVersion("3.11", "3.12.1"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            "version is incompatible: 3.12.1.");
}

}  // namespace lumora
