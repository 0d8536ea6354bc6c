/*
 * Builds one numerical and one categorical TemporalConfig through their factories. It checks which
 * shared fields each factory fills, and that each check method throws when the config is the other
 * kind.
 */
#include "lumora/automl/data/TemporalConfig.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "TestUtils.h"

namespace lumora::automl::data {
namespace {

TEST(TemporalConfig, KindsAndChecks) {
  // The numerical factory sets kind 1 and history_length 7. It leaves the categorical fields at
  // zero or false, and its boolean lands in column_known_during_inference.
  TemporalConfig numerical = TemporalConfig::numerical("amount", 7, true);
  EXPECT_EQ(numerical.kind, 1);
  EXPECT_EQ(numerical.history_length, 7U);
  EXPECT_EQ(numerical.track_last_n, 0U);
  EXPECT_FALSE(numerical.use_metadata);
  NumericalTemporalConfig fields = numerical.checkNumerical();
  EXPECT_EQ(fields.column_name, "amount");
  EXPECT_TRUE(fields.column_known_during_inference);

  // The categorical factory sets kind 0 and leaves history_length at 0; here 5 becomes
  // track_last_n and the second boolean becomes use_metadata.
  TemporalConfig categorical = TemporalConfig::categorical("item", 5, false, true);
  EXPECT_EQ(categorical.kind, 0);
  EXPECT_EQ(categorical.history_length, 0U);
  EXPECT_EQ(categorical.checkCategorical().track_last_n, 5U);
  EXPECT_TRUE(categorical.checkCategorical().use_metadata);

  test::expectThrowsMessage<std::invalid_argument>(
      [&] { numerical.checkCategorical(); },
      "[TemporalConfig] Tried to cast non-categorical config as a categorical config.");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { categorical.checkNumerical(); },
      "[TemporalConfig] Tried to cast non-numerical config as a numerical config.");
}

}  // namespace
}  // namespace lumora::automl::data
