/*
 * Checks the dense array block, which reads a fixed run of consecutive columns as floats, one
 * feature per column, and rejects runs that are empty or run past the last 32-bit column number.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/DenseArrayBlock.h"
#include "lumora/dataset/views/CsvSampleRef.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

TEST(DenseArrayBlock, ReadsARunOfColumnsReplacingNonFiniteValues) {
  auto block = DenseArrayBlock::make(2, 3);
  EXPECT_EQ(block->featureDim(), 3U);
  EXPECT_TRUE(block->isDense());
  // Block (2, 3) reads columns 2 to 4, and "word" and "inf" become 0. The next row shows that NaN
  // becomes 0, a numeric prefix is kept ("-2e1x" gives -20) and leading blanks are skipped. A row
  // of three cells lacks columns 3 and 4 and throws.
  EXPECT_EQ(featurize(block, {"a", "b", "1.5", "word", "inf"}),
            (Features{{0, 1.5F}, {1, 0}, {2, 0}}));
  EXPECT_EQ(featurize(block, {"", "", "nan", "-2e1x", " 3"}), (Features{{0, 0}, {1, -20}, {2, 3}}));
  EXPECT_THROW(featurize(block, {"a", "b", "1"}), std::invalid_argument);
}

TEST(DenseArrayBlock, ExplainsTheRawCell) {
  DenseArrayBlock block(2, 3);
  CsvSampleRef row({"a", "b", "1.5", "word", "inf"});
  Explanation first = block.explainIndex(0, row);
  EXPECT_EQ(first.column_number, 2U);
  EXPECT_EQ(first.keyword, "1.500000");
  EXPECT_EQ(first.column_name, "");
  Explanation last = block.explainIndex(2, row);
  EXPECT_EQ(last.column_number, 4U);
  EXPECT_EQ(last.keyword, "inf");
}

TEST(DenseArrayBlock, RejectsEmptyOrOverflowingRuns) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { DenseArrayBlock(0, 0); }, "The dimension of a dense array block must be at least 1.");
  // Start 4294967295 with dimension 2 would end one past the 32-bit range, while dimension 1 ends
  // on the last column and is accepted.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { DenseArrayBlock(4294967295U, 2); },
      "The columns of a dense array block must end below column 4294967296.");
  EXPECT_NO_THROW(DenseArrayBlock(4294967295U, 1));
}

TEST(DenseArrayBlock, RoundTripsThroughABlockGroup) {
  test_helpers::expectRoundTrip({DenseArrayBlock::make(1, 2)}, {{"x", "1.25", "-3"}});
}

}  // namespace
}  // namespace lumora::dataset
