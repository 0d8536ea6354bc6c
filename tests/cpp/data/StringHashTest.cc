/*
 * Tests StringHash, which hashes each string with the given seed into a token column. It folds the
 * hash into an output range when one is given and refuses a range of 0 at construction.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "data/TransformationTestUtils.h"
#include "lumora/data/StringHash.h"

namespace lumora::data::test {
namespace {

TEST(StringHash, HashesWithTheSeedAndFoldsIntoTheRange) {
  ColumnMap unbounded =
      StringHash("a", "h", std::nullopt, 341).applyStateless(stringMap("a", {"abc"}));
  EXPECT_EQ(tokens(unbounded.getColumn("h")), std::vector<uint32_t>{1785537326});
  EXPECT_FALSE(unbounded.getColumn("h")->dimension().has_value());

  ColumnMap bounded = StringHash("a", "h", 100, 341).applyStateless(stringMap("a", {"abc", ""}));
  // With range 100 the unbounded hash folds to its remainder: 1785537326 mod 100 = 26, in a sparse
  // dimension of 100.
  EXPECT_EQ(tokens(bounded.getColumn("h"))[0], 26U);
  auto dimension = bounded.getColumn("h")->dimension();
  ASSERT_TRUE(dimension.has_value());
  EXPECT_EQ(dimension->dim, 100U);
  EXPECT_FALSE(dimension->is_dense);
}

TEST(StringHash, ZeroRangeIsRefused) {
  EXPECT_THROW(StringHash("a", "h", 0, 1), std::invalid_argument);
}

}  // namespace
}  // namespace lumora::data::test
