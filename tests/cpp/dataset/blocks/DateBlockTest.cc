/*
 * Checks the date block's sparse one-hot encoding of a date cell, its explanation for each index
 * and its archive round trip. The explanation cases pin four ranges across the 77 indices: 0 to 6
 * for the weekday with Thursday at 0, 7 to 18 for the month, 19 to 23 for the week of the month
 * and 24 to 76 for the week of the year. A valid date sets exactly one index in each range.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/DateBlock.h"
#include "lumora/dataset/views/CsvSampleRef.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

// Gives each listed index the value 1, the form a one-hot block emits.
Features oneHot(std::vector<uint32_t> indices) {
  Features features;
  for (uint32_t index : indices) {
    features.emplace_back(index, 1);
  }
  return features;
}

TEST(DateBlock, EncodesWeekdayMonthAndWeeks) {
  auto block = DateBlock::make(0U);
  EXPECT_EQ(block->featureDim(), 77U);
  EXPECT_FALSE(block->isDense());
  struct Case {
    std::string cell;
    std::vector<uint32_t> features;
  };
  // Trace of "2024-03-01": Friday is one past Thursday, so 1; March is 7 + 2 = 9; day 1 gives week
  // of month 19; day 61 of the leap year gives 24 + 8 = 32, which fits (day_of_year - 1) / 7.
  // "2021-02-31" keeps February at 8 and day 31 at 23, while its weekday is that of 2021-03-03.
  for (const Case& c : std::vector<Case>{{"1970-01-01", {0, 7, 19, 24}},
                                         {"2024-03-01", {1, 9, 19, 32}},
                                         {"1969-12-31", {6, 18, 23, 76}},
                                         {"2021-12-31", {1, 18, 23, 76}},
                                         {"2020-12-31", {0, 18, 23, 76}},
                                         {"2021-02-31", {6, 8, 23, 32}},
                                         {"2021-01-05T10:00", {5, 7, 19, 24}}}) {
    EXPECT_EQ(featurize(block, {c.cell}), oneHot(c.features)) << c.cell;
  }
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { featurize(block, {"05/01/2021"}); },
      "[Time] Failed to parse the string '05/01/2021'. Expected a timestamp string in the "
      "'%Y-%m-%d' format.");
}

TEST(DateBlock, ExplainsEachRange) {
  DateBlock block(0U);
  CsvSampleRef row({"not even read"});
  struct Case {
    uint32_t index;
    std::string keyword;
  };
  for (const Case& c : std::vector<Case>{{0, "Thursday"},
                                         {1, "Friday"},
                                         {2, "Saturday"},
                                         {3, "Sunday"},
                                         {6, "Wednesday"},
                                         {7, "January"},
                                         {18, "December"},
                                         {20, "week_of_month"},
                                         {24, "week_of_year"},
                                         {76, "week_of_year"}}) {
    EXPECT_EQ(block.explainIndex(c.index, row).keyword, c.keyword) << c.index;
  }
  test::expectThrowsMessage<std::invalid_argument>([&] { block.explainIndex(77, row); },
                                                   "index is out of bounds for date block.");
}

TEST(DateBlock, RoundTripsThroughABlockGroup) {
  test_helpers::expectRoundTrip({DateBlock::make(1U)}, {{"x", "2024-03-01"}, {"y", "1999-07-04"}});
}

}  // namespace
}  // namespace lumora::dataset
