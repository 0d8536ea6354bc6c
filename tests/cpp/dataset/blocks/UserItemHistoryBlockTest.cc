/*
 * Tests a block that turns a user's recent items into hashed sparse features, reading and
 * optionally updating a shared per-user item history. Rows carry user, items and date in columns 0
 * to 2. A fixture owns one collection and builds blocks over it, with the flags, history length,
 * time lag, item delimiter and optional per-item metadata vectors under test. Expected features
 * list each item's hashed index with value 1, newest first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/UserItemHistoryBlock.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

constexpr uint32_t kDim = 1000;
constexpr int64_t kDay = 86400;
constexpr int64_t kJan10th2023 = 1673308800;

// Applies the same hash and fold into kDim as the block, so tests can predict the index of any
// item.
uint32_t indexOf(const std::string& item) { return text::hashToken(item) % kDim; }

struct Fixture {
  ItemHistoryCollectionPtr collection = ItemHistoryCollection::make();

  // By default it reads the last 5 items, with no lag, no delimiter and no metadata.
  std::shared_ptr<UserItemHistoryBlock> block(bool update, bool known, uint32_t last_n = 5,
                                              uint64_t lag = 0,
                                              std::optional<char> delimiter = std::nullopt,
                                              PreprocessedVectorsPtr metadata = nullptr) {
    return UserItemHistoryBlock::make(0U, 1U, 2U, collection, last_n, kDim, update, known,
                                      delimiter, lag, std::move(metadata));
  }
  /// Features of a user's row, in the order they were added.
  Features row(const std::shared_ptr<Block>& b, const std::string& user, const std::string& items,
               const std::string& date) {
    return featurize(b, {user, items, date});
  }
  // Gives direct access to a user's stored records, which tests fill or inspect without
  // featurizing.
  ItemHistory& history(const std::string& user) { return collection->historyOf(user); }
};

/// The features of `items` in order of use (newest first).
Features expected(const std::vector<std::string>& items) {
  Features features;
  for (const auto& item : items) {
    features.emplace_back(indexOf(item), 1.0F);
  }
  return features;
}

TEST(UserItemHistoryBlock, FirstSeenUser) {
  Fixture f;
  // An unknown row gives nothing and a known row gives its own item; with a one-second lag the
  // row's own item, timed at the row, is too recent. None of these blocks update the history.
  EXPECT_TRUE(f.row(f.block(false, false), "u", "shoes", "2023-01-10").empty());
  EXPECT_EQ(f.row(f.block(false, true), "u", "shoes", "2023-01-10"), expected({"shoes"}));
  EXPECT_TRUE(f.row(f.block(false, true, 5, 1), "u", "shoes", "2023-01-10").empty());
  EXPECT_TRUE(f.history("u").empty());
}

TEST(UserItemHistoryBlock, TimeLagSkipsButKeepsRecentRecords) {
  Fixture f;
  f.history("u").push_back({"old", kJan10th2023 - 8 * kDay});
  f.history("u").push_back({"recent", kJan10th2023 - 6 * kDay});
  // With a 7-day lag and last 1, "recent" is six days old and so inside the lag, which leaves
  // "old" as the one item read; both stay stored and the row's item is appended.
  auto block = f.block(true, false, 1, 7 * kDay);
  EXPECT_EQ(f.row(block, "u", "new", "2023-01-10"), expected({"old"}));
  const ItemHistory want = {
      {"old", kJan10th2023 - 8 * kDay}, {"recent", kJan10th2023 - 6 * kDay}, {"new", kJan10th2023}};
  EXPECT_EQ(f.history("u"), want);
}

TEST(UserItemHistoryBlock, DelimitedItemsAreRecordedWithTheRowTime) {
  Fixture f;
  // The cell is split on ';', and each part is recorded in cell order with the row's time.
  f.row(f.block(true, false, 5, 0, ';'), "u", "a;b;c", "2023-01-10");
  const ItemHistory want = {{"a", kJan10th2023}, {"b", kJan10th2023}, {"c", kJan10th2023}};
  EXPECT_EQ(f.history("u"), want);
}

TEST(UserItemHistoryBlock, UsesTheNewestAndTrims) {
  Fixture f;
  for (int i = 0; i < 10; i++) {
    // item0 is ten days old and item9 is one day old.
    f.history("u").push_back({"item" + std::to_string(i), kJan10th2023 - (10 - i) * kDay});
  }
  EXPECT_EQ(f.row(f.block(true, false, 3), "u", "own", "2023-01-10"),
            expected({"item9", "item8", "item7"}));
  // After reading the newest three, the history keeps only those three plus the row's own record.
  ASSERT_EQ(f.history("u").size(), 4U);
  EXPECT_EQ(f.history("u").front().item, "item7");
  EXPECT_EQ(f.history("u").back().item, "own");
}

TEST(UserItemHistoryBlock, FlagCombinations) {
  struct Case {
    bool known;
    bool update;
    Features features;
    std::vector<std::string> history_after;
  };
  // Known puts the row's own item first as the newest, and update appends it to the stored
  // history; the two flags act independently.
  const std::vector<Case> cases = {
      {true, true, expected({"b", "a"}), {"a", "b"}},
      {true, false, expected({"b", "a"}), {"a"}},
      {false, true, expected({"a"}), {"a", "b"}},
      {false, false, expected({"a"}), {"a"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.history("u").push_back({"a", kJan10th2023 - kDay});
    EXPECT_EQ(f.row(f.block(c.update, c.known), "u", "b", "2023-01-10"), c.features);
    std::vector<std::string> items;
    for (const ItemRecord& record : f.history("u")) {
      items.push_back(record.item);
    }
    EXPECT_EQ(items, c.history_after) << c.known << c.update;
  }
}

TEST(UserItemHistoryBlock, Explanations) {
  Fixture f;
  f.history("u").push_back({"shoes", kJan10th2023 - 2 * kDay});
  f.history("u").push_back({"hats", kJan10th2023 - kDay});
  auto block = f.block(false, false);
  CsvSampleRef row({"u", "x", "2023-01-10"});
  Explanation found = block->explainIndex(indexOf("shoes"), row);
  EXPECT_EQ(found.keyword, "'shoes' is one of last 5 values");
  EXPECT_EQ(found.column_number, 1U);
  uint32_t unused = 0;
  // Finds the smallest index that neither stored item hashes to, which gets the generic wording.
  while (unused == indexOf("shoes") || unused == indexOf("hats")) {
    unused++;
  }
  EXPECT_EQ(block->explainIndex(unused, row).keyword, "One of last 5 values");
}

TEST(UserItemHistoryBlock, Metadata) {
  Fixture f;
  std::unordered_map<std::string, TarnVector> vectors;
  vectors.emplace("a", TarnVector::makeDenseVector({1, 2}));
  vectors.emplace("big", TarnVector::makeDenseVector({1, 2, 3}));
  // The metadata vectors have dim 2; "big" has three values and cannot fit.
  auto metadata = PreprocessedVectors::make(std::move(vectors), 2);
  auto block = f.block(false, true, 5, 0, std::nullopt, metadata);
  // With metadata, the block's dim is the metadata dim rather than kDim, and every index gets the
  // same explanation.
  EXPECT_EQ(block->featureDim(), 2U);
  CsvSampleRef row({"u", "a", "2023-01-10"});
  EXPECT_EQ(block->explainIndex(123, row).keyword, "Metadata of previously seen item.");
  // The known row's own item "a" contributes its metadata vector as indices 0 and 1.
  EXPECT_EQ(f.row(block, "u", "a", "2023-01-10"), (Features{{0, 1.0F}, {1, 2.0F}}));

  // A vector that does not fit the segment fails the row, and the row leaves no record behind.
  f.history("known").push_back({"a", kJan10th2023 - kDay});
  const ItemHistory before = f.history("known");
  EXPECT_THROW(f.row(block, "known", "big", "2023-01-10"), std::invalid_argument);
  EXPECT_EQ(f.history("known"), before);
}

TEST(UserItemHistoryBlock, ErrorsAndSharedSaveLoad) {
  Fixture f;
  // A dim of 0 and a null collection are both rejected at construction.
  EXPECT_THROW(UserItemHistoryBlock(0U, 1U, 2U, f.collection, 5, 0, true, true, std::nullopt, 0),
               std::invalid_argument);
  EXPECT_THROW(UserItemHistoryBlock(0U, 1U, 2U, nullptr, 5, 10, true, true, std::nullopt, 0),
               std::invalid_argument);
  // The bad date throws before anything is recorded for "u".
  EXPECT_THROW(f.row(f.block(true, true), "u", "a", "not a date"), std::invalid_argument);
  EXPECT_TRUE(f.history("u").empty());

  f.history("u").push_back({"a", kJan10th2023 - kDay});
  f.history("v").push_back({"b", kJan10th2023 - kDay});
  // Both blocks share the fixture's collection; the rows include an unseen user "w" with an empty
  // item cell.
  BlockGroup copy = test_helpers::expectRoundTrip(
      {f.block(false, false, 5, 0, ','), f.block(false, false, 3, kDay)},
      {{"u", "x", "2023-01-10"}, {"v", "y", "2023-01-11"}, {"w", "", "2023-01-11"}});
  auto* first = dynamic_cast<UserItemHistoryBlock*>(copy.blocks()[0].get());
  auto* second = dynamic_cast<UserItemHistoryBlock*>(copy.blocks()[1].get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // After loading, the two blocks still share one collection, and its records match the
  // original's.
  EXPECT_EQ(first->collection(), second->collection());
  EXPECT_EQ(first->collection()->historyOf("u"), f.history("u"));
}

}  // namespace
}  // namespace lumora::dataset
