/*
 * Checks the normalized neighbour vectors block, which sums the stored feature vectors of a node's
 * neighbours and emits the scaled sum as dense features.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/GraphConstructionError.h"
#include "lumora/dataset/blocks/NormalizedNeighborVectorsBlock.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

TEST(NormalizedNeighborVectorsBlock, AddsTheNormalisedNeighbourSum) {
  auto graph = GraphInfo::make(2);
  graph->insertNode(1, {1, 0}, {});
  graph->insertNode(2, {1, 2}, {});
  graph->insertNode(3, {0, 0}, {1, 2});
  graph->insertNode(4, {1, -1}, {1, 2, 5});
  graph->insertNode(5, {-2, -2}, {});
  graph->insertNode(6, {0, 0}, {});
  graph->insertNode(7, {0, 0}, {8});
  graph->insertNode(9, {0, 0}, {10});
  graph->insertNode(10, {1}, {});
  auto block = NormalizedNeighborVectorsBlock::make(0U, graph);
  EXPECT_EQ(block->featureDim(), 2U);
  EXPECT_TRUE(block->isDense());

  // Node 3's neighbours 1 and 2 sum to [2, 2], which comes out as [0.5, 0.5].
  EXPECT_EQ(featurize(block, {"3"}), (Features{{0, 0.5F}, {1, 0.5F}}));
  EXPECT_TRUE(featurize(block, {"4"}).empty());  // neighbours sum to [0, 0]
  EXPECT_TRUE(featurize(block, {"6"}).empty());  // no neighbours
  test::expectThrowsMessage<GraphConstructionError>(
      [&] { featurize(block, {"7"}); },
      "The model's stored graph is in an unexpected state: No feature vector currently stored "
      "for node 8");
  // Node 9's neighbour 10 holds one value for a dimension of 2, and the lookup throws
  // std::out_of_range rather than GraphConstructionError.
  EXPECT_THROW(featurize(block, {"9"}), std::out_of_range);  // a stored vector that is too short
  // Node 11 itself was never inserted.
  EXPECT_THROW(featurize(block, {"11"}), GraphConstructionError);
}

}  // namespace
}  // namespace lumora::dataset
