#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/temporal/QuantityHistoryTracker.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kJan5th2023 = 1672876800;

TEST(QuantityHistoryTracker, Configuration) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { QuantityHistoryTracker(0, 0, 0); },
      "QuantityHistoryTracker requires a history_length of at least 1.");
  test::expectThrowsMessage<std::invalid_argument>([] { QuantityHistoryTracker(4, 0, 1); },
                                                   "Invalid quanitity tracking granularity.");
  QuantityHistoryTracker weekly(1, 0, 2);
  EXPECT_EQ(weekly.periodSeconds(), 604800U);
  EXPECT_EQ(weekly.windowStart(), QuantityHistoryTracker::kInitialWindowStart);
  EXPECT_EQ(weekly.currentSketch().counters().size(), 5U * 4194304U);
  // 1970-01-01 was a Thursday, so weekly periods start on Thursdays: 2023-01-05 is one.
  EXPECT_EQ(weekly.periodStart(kJan5th2023 + 3 * kDay), kJan5th2023);
  EXPECT_EQ(weekly.periodStart(kJan5th2023 - kDay), kJan5th2023 - 7 * kDay);
  // Before 1970 the period start truncates towards 1970.
  QuantityHistoryTracker daily(0, 0, 1);
  EXPECT_EQ(daily.periodStart(-kDay - 5), -kDay);
}

TEST(QuantityHistoryTracker, HistoryReadsBothGenerationsOldestFirst) {
  QuantityHistoryTracker tracker(0, 1, 3);   // daily, lag 1
  tracker.advance(kJan5th2023 - 10 * kDay);  // first batch: rotates the empty sketches
  tracker.add("u", kJan5th2023 - 3 * kDay, 1);
  tracker.add("u", kJan5th2023 - 2 * kDay + 50, 2);
  tracker.advance(kJan5th2023);  // beyond (3 + 1) days: these sums move to the previous sketch
  tracker.add("u", kJan5th2023 - kDay, 4);
  tracker.add("u", kJan5th2023, 8);  // the row's own day is behind the lag
  tracker.add("other", kJan5th2023 - kDay, 100);
  EXPECT_EQ(tracker.history("u", kJan5th2023 + 7), (std::vector<float>{1, 2, 4}));
}

TEST(QuantityHistoryTracker, AdvanceRotatesOnlyPastTheWindow) {
  QuantityHistoryTracker tracker(0, 0, 2);
  tracker.advance(kJan5th2023);
  EXPECT_EQ(tracker.windowStart(), kJan5th2023);
  tracker.add("u", kJan5th2023, 1);
  tracker.advance(kJan5th2023 + 2 * kDay - 1);  // inside the window
  EXPECT_EQ(tracker.windowStart(), kJan5th2023);
  tracker.advance(kJan5th2023 - 30 * kDay);  // backwards: move the window, keep the sums
  EXPECT_EQ(tracker.windowStart(), kJan5th2023 - 30 * kDay);
  EXPECT_EQ(tracker.history("u", kJan5th2023)[1], 1.0F);
  tracker.advance(kJan5th2023);  // 30 days past the window start: rotate into previous
  EXPECT_EQ(tracker.history("u", kJan5th2023)[1], 1.0F);
  tracker.advance(kJan5th2023 + 2 * kDay);  // rotate again: the sum is dropped
  EXPECT_EQ(tracker.history("u", kJan5th2023)[1], 0.0F);
}

// Monthly periods with 2000 of history: a 32-bit window product would wrap and rotate here.
TEST(QuantityHistoryTracker, LongMonthlyHistoryDoesNotWrap) {
  QuantityHistoryTracker tracker(3, 0, 2000);
  const int64_t month = 2592000;
  const int64_t row_time = 1999 * month + 12345;
  tracker.advance(0);
  tracker.add("u", 0, 5);
  tracker.advance(row_time);
  EXPECT_EQ(tracker.windowStart(), 0);  // no rotation
  std::vector<float> values = tracker.history("u", row_time);
  ASSERT_EQ(values.size(), 2000U);
  EXPECT_EQ(values[0], 5.0F);
  EXPECT_EQ(values[1999], 0.0F);
}

TEST(QuantityHistoryTracker, SaveLoadAndRejectsBadFiles) {
  QuantityHistoryTracker tracker(1, 2, 3);
  tracker.advance(kJan5th2023);
  tracker.add("u", kJan5th2023, 6);
  std::ostringstream out;
  archive::saveBinary(tracker, out);
  const std::string bytes = out.str();
  EXPECT_EQ(bytes.size(), 24U + 2 * (4 + 8 + 8 + 83886080 + 8 + 20));

  auto load = [](QuantityHistoryTracker& into, const std::string& data) {
    std::istringstream in(data);
    archive::loadBinary(into, in);
  };
  QuantityHistoryTracker copy(0, 0, 1);
  load(copy, bytes);
  EXPECT_EQ(copy.granularity(), 1U);
  EXPECT_EQ(copy.lag(), 2U);
  EXPECT_EQ(copy.historyLength(), 3U);
  EXPECT_EQ(copy.windowStart(), kJan5th2023);
  EXPECT_EQ(copy.history("u", kJan5th2023 + 2 * 604800),
            tracker.history("u", kJan5th2023 + 2 * 604800));

  const std::vector<size_t> cut_points = {
      0, 3, 4, 12, 16, 23, 30, 44, 1000, bytes.size() / 2, bytes.size() - 21, bytes.size() - 1};
  for (size_t length : cut_points) {
    EXPECT_THROW(load(copy, bytes.substr(0, length)), std::exception) << "prefix " << length;
  }
  std::string bad_period = bytes;
  bad_period[4] = 1;  // period_seconds no longer matches weekly
  EXPECT_THROW(load(copy, bad_period), std::runtime_error);
  std::string bad_granularity = bytes;
  bad_granularity[0] = 4;
  EXPECT_THROW(load(copy, bad_granularity), std::runtime_error);
  std::string zero_history = bytes;
  zero_history.replace(12, 4, std::string(4, '\0'));
  EXPECT_THROW(load(copy, zero_history), std::invalid_argument);
}

}  // namespace
}  // namespace lumora::dataset
