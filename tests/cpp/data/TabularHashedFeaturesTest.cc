/*
 * Tests TabularHashedFeatures, which hashes each row's token columns into an array of ids within a
 * range, optionally adding pairgrams. It refuses a range of 0 or a column that is not a token
 * column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/data/ArrayColumn.h"
#include "lumora/data/TabularHashedFeatures.h"
#include "lumora/data/ValueColumn.h"

namespace lumora::data::test {
namespace {

std::vector<std::vector<uint32_t>> features(bool use_pairgrams, ColumnMap columns) {
  ColumnMap result =
      TabularHashedFeatures({"a", "b"}, "f", 1000, use_pairgrams).applyStateless(columns);
  auto column = std::dynamic_pointer_cast<TokenArrayColumn>(result.getColumn("f"));
  EXPECT_EQ(column->dimension()->dim, 1000U);
  return column->data();
}

TEST(TabularHashedFeatures, EqualTokensInDifferentColumnsGiveDifferentIds) {
  ColumnMap columns({{"a", TokenColumn::make({1, 1})}, {"b", TokenColumn::make({1, 2})}});
  auto unigrams = features(false, columns);
  // Both cells of row 0 hold 1 yet hash to different ids, so the column enters the hash. Row 1
  // shares a = 1, so its first id is again 507.
  EXPECT_EQ(unigrams[0], (std::vector<uint32_t>{507, 717}));
  EXPECT_EQ(unigrams[1].size(), 2U);
  EXPECT_EQ(unigrams[1][0], 507U);
  // With pairgrams, two columns yield three ids.
  EXPECT_EQ(features(true, columns)[0], (std::vector<uint32_t>{827, 425, 248}));
}

TEST(TabularHashedFeatures, ZeroRangeAndNonTokenColumnsAreRefused) {
  EXPECT_THROW(TabularHashedFeatures({"a"}, "f", 0, false), std::invalid_argument);
  ColumnMap strings({{"a", StringColumn::make({"1"})}});
  EXPECT_THROW(TabularHashedFeatures({"a"}, "f", 10, false).applyStateless(strings),
               std::invalid_argument);
}

}  // namespace
}  // namespace lumora::data::test
