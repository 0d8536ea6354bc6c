/*
 * Checks the free helpers that temporal features rely on. These map a granularity code to a bucket
 * width in seconds, map a size name to a bin count, convert dates to epoch seconds and back to
 * text, and choose which columns keep ordinary features when temporal relationships are
 * configured. Invalid codes and names throw invalid_argument with the exact messages shown.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/temporal/Time.h"
#include "lumora/dataset/temporal/temporal_utils.h"

namespace lumora::dataset {
namespace {

TEST(TemporalUtils, TrackingGranularitySeconds) {
  // Codes 0 to 3 give widths of one day, 7 days, 14 days and 30 days in seconds; 4 is out of
  // range.
  EXPECT_EQ(trackingGranularitySeconds(0), 86400U);
  EXPECT_EQ(trackingGranularitySeconds(1), 604800U);
  EXPECT_EQ(trackingGranularitySeconds(2), 1209600U);
  EXPECT_EQ(trackingGranularitySeconds(3), 2592000U);
  test::expectThrowsMessage<std::invalid_argument>([] { trackingGranularitySeconds(4); },
                                                   "Invalid quanitity tracking granularity.");
}

TEST(TemporalUtils, NumericalGranularityFromString) {
  // Names match without regard to case, in either the long or the short form, as "MEDIUM" and "m"
  // both giving 300 show.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"XS", 10},      {"extrasmall", 10}, {"Small", 75},   {"s", 75},    {"m", 300},
      {"MEDIUM", 300}, {"l", 1000},        {"large", 1000}, {"xl", 3000}, {"ExtraLarge", 3000}};
  for (const auto& [text, bins] : cases) {
    EXPECT_EQ(numericalGranularityFromString(text), bins) << text;
  }
  test::expectThrowsMessage<std::invalid_argument>(
      [] { numericalGranularityFromString("Tiny"); },
      "Invalid numerical granularity \"Tiny\". Choose one of \"extrasmall\"/\"xs\", "
      "\"small\"/\"s\", \"medium\"/\"m\", \"large\"/\"l\", or \"extralarge\"/\"xl\".");
}

TEST(TemporalUtils, DateToSecondsAndFormatDate) {
  EXPECT_EQ(dateToSeconds(Time("1970-01-01", kTemporalDateFormat)), 0);
  // 2000-03-01 is 11017 days after the epoch, and 11017 times 86400 is 951868800; dates before
  // 1970 give negative seconds.
  EXPECT_EQ(dateToSeconds(Time("2000-03-01", kTemporalDateFormat)), 951868800);
  EXPECT_EQ(dateToSeconds(Time("1969-12-31", kTemporalDateFormat)), -86400);

  std::tm time{};
  // tm_year counts years since 1900 and tm_mon counts from 0, so 123, 0, 5 prints as 2023-01-05
  // and month 10 prints as November.
  time.tm_year = 123;
  time.tm_mon = 0;
  time.tm_mday = 5;
  EXPECT_EQ(formatDate(time), "2023-01-05");
  time.tm_mon = 10;
  time.tm_mday = 30;
  EXPECT_EQ(formatDate(time), "2023-11-30");
}

TEST(TemporalUtils, NonTemporalColumns) {
  const std::vector<std::string> columns = {"a", "b", "c", "d"};
  using Set = std::unordered_set<std::string>;
  // The tracked column c is dropped, while the key a and the untracked b and d remain.
  EXPECT_EQ(nonTemporalColumns(columns, {{"a", {"c"}}}), (Set{"a", "b", "d"}));
  // A tracking key keeps its ordinary features even when another relationship tracks it.
  EXPECT_EQ(nonTemporalColumns(columns, {{"a", {"c"}}, {"c", {"b"}}}), (Set{"a", "c", "d"}));
}

}  // namespace
}  // namespace lumora::dataset
