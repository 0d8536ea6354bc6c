/*
 * Checks CastToArray, which splits each string row of an input column on a delimiter and parses
 * every nonempty piece into a token or decimal array column. The first test traces pieces through
 * parsing. The second checks the error messages for a bad row, for a token beyond the dimension,
 * and for rows whose length differs from a fixed decimal dimension.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/TransformationTestUtils.h"
#include "lumora/data/ArrayColumn.h"
#include "lumora/data/CastToArray.h"

namespace lumora::data::test {
namespace {

using lumora::test::expectThrowsMessage;

TEST(CastToArray, EmptyPiecesAreDroppedAndPiecesParsedInOrder) {
  // The last row " 3 ,4x," gives {3, 4}. Leading blanks are skipped, and each piece keeps only its
  // numeric prefix, so the trailing "x" is dropped.
  ColumnMap result = CastToArray<uint32_t>("a", "t", ',', std::nullopt)
                         .applyStateless(stringMap("a", {"1,,2", ",1", "", " 3 ,4x,"}));
  EXPECT_EQ(std::dynamic_pointer_cast<TokenArrayColumn>(result.getColumn("t"))->data(),
            (std::vector<std::vector<uint32_t>>{{1, 2}, {1}, {}, {3, 4}}));

  // A delimiter that could be read as part of a number still ends the piece.
  ColumnMap decimals = CastToArray<float>("a", "d", '.', std::nullopt)
                           .applyStateless(stringMap("a", {"1.5.25"}));
  EXPECT_EQ(std::dynamic_pointer_cast<DecimalArrayColumn>(decimals.getColumn("d"))->data(),
            (std::vector<std::vector<float>>{{1, 5, 25}}));
}

TEST(CastToArray, FailuresNameTheRowOrTheDimension) {
  expectThrowsMessage<std::invalid_argument>(
      [] {
        CastToArray<uint32_t>("a", "t", ',', std::nullopt).applyStateless(stringMap("a", {"1,x"}));
      },
      "Invalid row '1,x' in column 'a'.");
  // Dimension 5 admits tokens 0 to 4, so the 5 fails.
  expectThrowsMessage<std::invalid_argument>(
      [] { CastToArray<uint32_t>("a", "t", ',', 5).applyStateless(stringMap("a", {"1,5"})); },
      "Invalid index 5 for TokenArrayColumn with dimension 5.");

  // For decimals the dimension fixes the row length: "1.5,2" has two pieces and passes, while
  // "1.5" has one and fails.
  CastToArray<float> pairs("a", "d", ',', 2);
  EXPECT_EQ(pairs.applyStateless(stringMap("a", {"1.5,2"})).getColumn("d")->dimension()->dim, 2U);
  expectThrowsMessage<std::invalid_argument>(
      [&] { pairs.applyStateless(stringMap("a", {"1.5"})); },
      "Not all rows in DecimalArray column match provided dimension.");
}

}  // namespace
}  // namespace lumora::data::test
