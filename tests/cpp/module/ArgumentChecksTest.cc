/*
 * Checks that checkLearningRate throws std::invalid_argument for NaN, either infinity and any
 * negative rate, even the smallest negative denormal, and accepts zero of either sign up to the
 * largest finite float.
 */
#include "lumora/module/argument_checks.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"

namespace lumora::test {
namespace {

TEST(ArgumentChecks, LearningRateMustBeFiniteAndNotNegative) {
  struct Case {
    float rate;
    std::string shown;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Each refused rate is paired with its text in the message, so the test also pins how values
  // print: the smallest negative denormal shows as -1e-45.
  const std::vector<Case> refused = {{std::numeric_limits<float>::quiet_NaN(), "nan"},
                                     {inf, "inf"},
                                     {-inf, "-inf"},
                                     {-0.001F, "-0.001"},
                                     {-std::numeric_limits<float>::denorm_min(), "-1e-45"}};
  for (const Case& c : refused) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { checkLearningRate(c.rate); },
        "The learning rate must be a finite number of at least 0, got " + c.shown + ".");
  }
  // Zero (of either sign) is a step that changes nothing, not an error.
  for (float rate : {0.0F, -0.0F, 1e-6F, 0.001F, 1.0F, std::numeric_limits<float>::max()}) {
    EXPECT_NO_THROW(checkLearningRate(rate)) << rate;
  }
}

}  // namespace
}  // namespace lumora::test
