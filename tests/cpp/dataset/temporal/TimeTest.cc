/*
 * Tests Time, which parses text against a strftime-style format and reports calendar fields and
 * day counts from the epoch. The table cases cover dates on both sides of 1970, leap and common
 * years, and an overflowing day of month. Further tests check that time of day survives parsing
 * and that trailing text is ignored. They also check that mismatching text throws with the input
 * and format in the message, and that the day and month name lookups enforce their ranges.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/temporal/Time.h"

namespace lumora::dataset {
namespace {

TEST(Time, ParsesDatesAndCountsDays) {
  struct Case {
    std::string text;
    // day_of_year counts from 0, so 2000-03-01 is 31 + 29 = 60 and 2024-02-29 is 31 + 28 = 59.
    int32_t day_of_year;
    int64_t days_since_epoch;
  };
  // 1900 counts as a leap year, so its January lies one day further back than in UTC.
  for (const Case& c : std::vector<Case>{{"1970-01-01", 0, 0},
                                         {"1969-12-31", 364, -1},
                                         {"2000-03-01", 60, 11017},
                                         {"2021-12-31", 364, 18992},
                                         {"2020-12-31", 365, 18627},
                                         {"2021-02-31", 61, 18689},
                                         {"1900-01-01", 0, -25568}}) {
    // 2021-02-31 is accepted and rolls forward: 31 days of January plus 30 gives day 61, and 18628
    // days to 2021-01-01 plus 61 gives 18689.
    Time time(c.text, "%Y-%m-%d");
    EXPECT_EQ(time.dayOfYear(), c.day_of_year) << c.text;
    EXPECT_EQ(time.daysSinceEpoch(), c.days_since_epoch) << c.text;
  }
  EXPECT_EQ(Time("2000-03-01", "%Y-%m-%d").secondsSinceEpoch(), 951868800);
}

TEST(Time, KeepsTimeOfDayAndIgnoresTrailingText) {
  Time time("2021-01-05T10:07:09 extra", "%Y-%m-%dT%H:%M:%S");
  EXPECT_EQ(time.year(), 2021);
  // month() counts from 0, so January is 0, while dayOfMonth() counts from 1.
  EXPECT_EQ(time.month(), 0);
  EXPECT_EQ(time.dayOfMonth(), 5);
  EXPECT_EQ(time.hours(), 10);
  EXPECT_EQ(time.minutes(), 7);
  EXPECT_EQ(time.seconds(), 9);
  // With a date-only format the text after the date is ignored and the time fields stay at 0.
  EXPECT_EQ(Time("2021-01-05T10:00", "%Y-%m-%d").hours(), 0);
}

TEST(Time, RejectsTextThatDoesNotMatch) {
  // Day 32 is rejected although day 31 of February is accepted above, so the day is checked
  // against 31 and not against the month's length.
  for (std::string text : {"05/01/2021", "", "2021-13-01", "2021-01-32"}) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { Time(text, "%Y-%m-%d"); },
        "[Time] Failed to parse the string '" + text +
            "'. Expected a timestamp string in the '%Y-%m-%d' format.");
  }
  // The reused stream must not carry a failure into the next parse.
  EXPECT_EQ(Time("2024-02-29", "%Y-%m-%d").dayOfYear(), 59);
}

TEST(Time, NamesDaysAndMonths) {
  // Day numbers start at 0 for Sunday and month numbers at 0 for January; 7 and 12 are the first
  // values out of range.
  EXPECT_EQ(Time::dayName(0), "Sunday");
  EXPECT_EQ(Time::dayName(6), "Saturday");
  EXPECT_EQ(Time::monthName(11), "December");
  test::expectThrowsMessage<std::invalid_argument>(
      [] { Time::dayName(7); }, "Day number must be between 0 and 6. Received 7.");
  test::expectThrowsMessage<std::invalid_argument>(
      [] { Time::monthName(12); }, "Month number must be between 0 and 11. Received 12.");
}

}  // namespace
}  // namespace lumora::dataset
