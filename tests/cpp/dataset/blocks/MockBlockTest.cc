/*
 * Checks MockBlock, a test block that reads the cell in its configured column as one float feature
 * at index 0, in either a sparse or a dense segment. It reports that column through
 * columnIdentifiers and refuses explanations.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/blocks/MockBlock.h"
#include "lumora/dataset/vectors/SegmentedDenseFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"
#include "lumora/dataset/views/CsvSampleRef.h"

namespace lumora::dataset {
namespace {

TEST(MockBlock, AddsTheCellAsOneFeature) {
  struct Case {
    std::string cell;
    float value;
  };
  // The value is the cell's numeric prefix, and text or an empty cell gives 0: "7xyz" gives 7 and
  // "abc" gives 0.
  std::vector<Case> cases = {{"2.5", 2.5F}, {"abc", 0.0F}, {"7xyz", 7.0F}, {"", 0.0F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    // The block reads column 1, which holds the case's cell; column 0 is never read.
    CsvSampleRef row({"ignored", c.cell});

    // Each vector must reserve a segment of the block's dimension before buildSegment writes into
    // it.
    MockBlock sparse(1, /* dense= */ false);
    SegmentedSparseFeatureVector sparse_vector(false);
    sparse_vector.addFeatureSegment(sparse.featureDim());
    sparse.buildSegment(row, sparse_vector);
    TarnVector sparse_result = sparse_vector.toTarnVector();
    ASSERT_EQ(sparse_result.len, 1U);
    EXPECT_EQ(sparse_result.active_neurons[0], 0U);
    EXPECT_EQ(sparse_result.activations[0], c.value);

    MockBlock dense(1, /* dense= */ true);
    SegmentedDenseFeatureVector dense_vector(false);
    dense_vector.addFeatureSegment(dense.featureDim());
    dense.buildSegment(row, dense_vector);
    TarnVector dense_result = dense_vector.toTarnVector();
    ASSERT_TRUE(dense_result.isDense());
    EXPECT_EQ(dense_result.activations[0], c.value);
  }
}

TEST(MockBlock, DescribesItselfAndCannotExplain) {
  MockBlock block(3, true);
  EXPECT_EQ(block.featureDim(), 1U);
  EXPECT_TRUE(block.isDense());
  EXPECT_FALSE(MockBlock(3, false).isDense());
  EXPECT_TRUE(block.hasColumnNumbers());
  EXPECT_EQ(block.columnIdentifiers().at(0)->columnNumber(), 3U);

  CsvSampleRef row({"1"});
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { block.explainIndex(0, row); }, "Explain feature is not yet implemented in mock block!");
}

}  // namespace
}  // namespace lumora::dataset
