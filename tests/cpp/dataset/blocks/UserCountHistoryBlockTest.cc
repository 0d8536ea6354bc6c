/*
 * Tests a block that reads a per-user quantity history from a shared tracker: each row names a
 * user in column 0, a value in column 1 and a date in column 2, and the block emits one dense
 * feature per tracker period. One flag decides whether the row's value is recorded into the
 * tracker, and another whether the row itself counts when the history is read. Tests cover single-
 * and multi-period output, explanations, the flag combinations, batch preparation moving the
 * tracker's window, bad input, shared save and load, and parallel featurizing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/views/CsvBatchRef.h"
#include "lumora/dataset/views/CsvSampleRef.h"

namespace lumora::dataset {
namespace {

using test_helpers::featurize;

// Seconds per day, and midnight of the named date in Unix seconds, the unit that tracker->add and
// history take.
constexpr int64_t kDay = 86400;
constexpr int64_t kJan5th2023 = 1672876800;

/// Dense feature values of one (user, value, date) row.
std::vector<float> values(const std::shared_ptr<Block>& block, const std::string& user,
                          const std::string& value, const std::string& date) {
  std::vector<float> out;
  // Keeps only the values, in feature order; the block is dense, so a value's position is its
  // period.
  for (const auto& [index, v] : featurize(block, {user, value, date})) {
    out.push_back(v);
  }
  return out;
}

// Passes columns 0, 1 and 2 for user, value and date; update records the row's value and known
// lets the row see itself.
std::shared_ptr<UserCountHistoryBlock> makeBlock(QuantityHistoryTrackerPtr tracker, bool update,
                                                 bool known) {
  return UserCountHistoryBlock::make(0U, 1U, 2U, std::move(tracker), update, known);
}

TEST(UserCountHistoryBlock, SinglePeriodIsTheRawEstimate) {
  auto block = makeBlock(QuantityHistoryTracker::make(0, 0, 1), true, true);
  EXPECT_EQ(block->featureDim(), 1U);
  EXPECT_TRUE(block->isDense());
  // With a single period the feature is the raw estimate: 5 after the first row, then 8 because
  // "3abc" adds 3, while "nan" adds nothing and user "v" has no count.
  EXPECT_EQ(values(block, "u", "5", "2023-01-05"), (std::vector<float>{5}));
  EXPECT_EQ(values(block, "u", "3abc", "2023-01-05"), (std::vector<float>{8}));
  EXPECT_EQ(values(block, "u", "nan", "2023-01-05"), (std::vector<float>{8}));
  EXPECT_EQ(values(block, "v", "x", "2023-01-05"), (std::vector<float>{0}));
}

TEST(UserCountHistoryBlock, ReadsTheRowsPeriodsCentredAndScaled) {
  auto tracker = QuantityHistoryTracker::make(0, 0, 3);
  auto reader = makeBlock(tracker, false, false);
  // The reader neither records nor sees its row, so an empty history gives three zeros.
  EXPECT_EQ(values(reader, "u", "9", "2023-01-05"), (std::vector<float>{0, 0, 0}));

  tracker->add("u", kJan5th2023 - 2 * kDay, 1);  // 2023-01-03
  tracker->add("u", kJan5th2023 - kDay, 2);      // 2023-01-04
  tracker->add("u", kJan5th2023 + 100, 6);       // 2023-01-05
  // The three periods end on the row's day; the 50 on the following day falls outside them and is
  // not read.
  tracker->add("u", kJan5th2023 + kDay, 50);     // the day after: not read
  std::vector<float> got = values(reader, "u", "9", "2023-01-05");
  // (1, 2, 6) minus the mean 3 is (-2, -1, 3), of length sqrt(14).
  const float norm = std::sqrt(14.0F);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_FLOAT_EQ(got[0], -2 / norm);
  EXPECT_FLOAT_EQ(got[1], -1 / norm);
  EXPECT_FLOAT_EQ(got[2], 3 / norm);
}

TEST(UserCountHistoryBlock, ExplainsPeriodsAndChecksTheIndex) {
  auto block = makeBlock(QuantityHistoryTracker::make(0, 0, 3), true, true);
  CsvSampleRef row({"u", "4", "2023-01-05"});
  // On empty sketches the row's own value is added and taken out again before reading the word:
  // with column_known_during_inference the row itself makes its period higher than usual.
  Explanation own = block->explainIndex(2, row);
  // Index 2 is the newest period, the row's own day; index 0 is the oldest, two days earlier,
  // which holds 0 against the row's 4.
  EXPECT_EQ(own.keyword, "between 2023-01-05 and 2023-01-06 value is higher than usual");
  EXPECT_EQ(own.column_number, 1U);
  EXPECT_EQ(block->explainIndex(0, row).keyword,
            "between 2023-01-03 and 2023-01-04 value is lower than usual");
  // Valid indices run from 0 to featureDim() - 1, here 0 to 2.
  EXPECT_THROW(block->explainIndex(3, row), std::out_of_range);

  auto reader = makeBlock(QuantityHistoryTracker::make(0, 0, 3), false, false);
  // Without seeing its own row, the reader finds every period equal.
  EXPECT_EQ(reader->explainIndex(2, row).keyword,
            "between 2023-01-05 and 2023-01-06 value is same as usual");
  EXPECT_THROW(reader->explainIndex(3, row), std::out_of_range);
}

TEST(UserCountHistoryBlock, FlagsDecideWhenTheRowCounts) {
  auto tracker = QuantityHistoryTracker::make(0, 0, 1);
  // Not known during inference, recorded: the value shows only in later rows.
  auto trainer = makeBlock(tracker, true, false);
  // The trainer reads before it records: first 0, then the earlier 5, then 5 + 2 = 7.
  EXPECT_EQ(values(trainer, "u", "5", "2023-01-05"), (std::vector<float>{0}));
  EXPECT_EQ(values(trainer, "u", "2", "2023-01-05"), (std::vector<float>{5}));
  EXPECT_EQ(values(trainer, "u", "0", "2023-01-05"), (std::vector<float>{7}));

  // Known during inference, not recorded: the row sees itself, then is taken out again.
  auto predictor = makeBlock(tracker, false, true);
  // The predictor reads 7 + 10 = 17, but the 10 is taken out again, so the next row reads 7.
  EXPECT_EQ(values(predictor, "u", "10", "2023-01-05"), (std::vector<float>{17}));
  EXPECT_EQ(values(predictor, "u", "0", "2023-01-05"), (std::vector<float>{7}));
}

TEST(UserCountHistoryBlock, ExplainingLeavesEstimatesAsTheyWere) {
  auto tracker = QuantityHistoryTracker::make(0, 0, 4);
  auto block = makeBlock(tracker, true, true);
  for (int day = 1; day <= 6; day++) {
    // Six daily rows with values of day × 1.5, on January 1 to 6.
    featurize(block, {"u", std::to_string(day * 1.5), "2023-01-0" + std::to_string(day)});
  }
  std::vector<float> before = tracker->history("u", kJan5th2023 + kDay);
  CsvSampleRef row({"u", "123.25", "2023-01-06"});
  for (uint32_t index = 0; index < 4; index++) {
    block->explainIndex(index, row);
  }
  // Explaining every index of a row with an unseen value must leave the float estimates exactly as
  // they were.
  EXPECT_EQ(tracker->history("u", kJan5th2023 + kDay), before);
}

TEST(UserCountHistoryBlock, PrepareForBatchAdvancesFromTheFirstRow) {
  auto tracker = QuantityHistoryTracker::make(0, 0, 2);
  auto block = makeBlock(tracker, true, true);
  std::vector<std::string> lines = {"u,1,2023-01-05", "u,1,2023-03-01"};
  CsvBatchRef batch(lines, ',', 3);
  // The window start comes from the batch's first row, January 5; the later March row does not
  // move it.
  block->prepareForBatch(batch);
  EXPECT_EQ(tracker->windowStart(), kJan5th2023);
  tracker->add("u", kJan5th2023, 3);

  // A batch older than the window moves it back without rotating.
  std::vector<std::string> older = {"u,1,2023-01-01"};
  CsvBatchRef older_batch(older, ',', 3);
  block->prepareForBatch(older_batch);
  // The older batch's first row is January 1, four days earlier; the 3 recorded on January 5 stays
  // in the newest period, index 1.
  EXPECT_EQ(tracker->windowStart(), kJan5th2023 - 4 * kDay);
  EXPECT_EQ(tracker->history("u", kJan5th2023)[1], 3.0F);
}

TEST(UserCountHistoryBlock, BadTimestampLeavesTheTrackerUnchanged) {
  auto tracker = QuantityHistoryTracker::make(0, 0, 1);
  auto block = makeBlock(tracker, true, true);
  // The row throws on its unparsable date before its 5 reaches the tracker, so the next row reads
  // 0.
  EXPECT_THROW(featurize(block, {"u", "5", "yesterday"}), std::invalid_argument);
  EXPECT_EQ(values(block, "u", "0", "2023-01-05"), (std::vector<float>{0}));
}

TEST(UserCountHistoryBlock, BlocksShareOneTrackerAcrossSaveAndLoad) {
  auto tracker = QuantityHistoryTracker::make(0, 0, 2);
  tracker->add("u", kJan5th2023, 2);
  BlockGroup group({makeBlock(tracker, true, true), makeBlock(tracker, false, false)});
  std::string bytes = test_helpers::saveGroup(group);
  // One tracker body: two sketches of 5 × 4194304 floats, plus the small fields.
  EXPECT_LT(bytes.size(), 167772160U + 1024U);
  EXPECT_GT(bytes.size(), 167772160U);
  BlockGroup copy = test_helpers::loadGroup(bytes);
  auto* first = dynamic_cast<UserCountHistoryBlock*>(copy.blocks()[0].get());
  auto* second = dynamic_cast<UserCountHistoryBlock*>(copy.blocks()[1].get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->tracker(), second->tracker());
  // Periods run oldest first: nothing the day before, then 2 on January 5.
  EXPECT_EQ(first->tracker()->history("u", kJan5th2023), (std::vector<float>{0, 2}));
  // Prefixes of several lengths, from empty to one byte short, must all fail to load.
  for (size_t length : {size_t{0}, size_t{10}, size_t{40}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(test_helpers::loadGroup(bytes.substr(0, length)), std::exception) << length;
  }
}

// Each row reads the counts of the rows before it, so a featurizer asked to run in parallel must
// still give the batches of a serial run.
TEST(UserCountHistoryBlock, ParallelFeaturizerGivesTheSerialBatches) {
  std::vector<std::string> rows;
  // The 2000 rows cycle through 7 users and values 0 to 4, and the date moves one day every 100
  // rows, from January 10 to 29.
  for (int i = 0; i < 2000; i++) {
    rows.push_back("user" + std::to_string(i % 7) + "," + std::to_string(i % 5) + ",2023-01-" +
                   std::to_string(10 + i / 100));
  }
  auto featurize_rows = [&](bool parallel) {
    auto block = makeBlock(QuantityHistoryTracker::make(0, 0, 3), true, true);
    auto featurizer = TabularFeaturizer::make({BlockGroup({block})}, false, ',', parallel);
    std::vector<TarnBatch> batches = featurizer->featurize(rows);
    std::vector<std::string> text;
    // Only the first batch is compared, as text, vector by vector.
    for (const TarnVector& vector : batches.at(0)) {
      text.push_back(vector.toString());
    }
    return text;
  };
  EXPECT_EQ(featurize_rows(true), featurize_rows(false));
}

TEST(UserCountHistoryBlock, RejectsANullTracker) {
  // A null tracker is rejected at construction with this exact message.
  test::expectThrowsMessage<std::invalid_argument>([] { makeBlock(nullptr, true, true); },
                                                   "UserCountHistoryBlock requires a tracker.");
}

}  // namespace
}  // namespace lumora::dataset
