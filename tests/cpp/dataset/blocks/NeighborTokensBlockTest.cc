/*
 * Checks that the neighbour tokens block emits one token per stored neighbour of the row's node,
 * keeping duplicates and order. A node with no neighbours gets token 4294967294, one below the
 * block's dimension, and an unknown node throws GraphConstructionError.
 */
#include <gtest/gtest.h>

#include <memory>

#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/GraphConstructionError.h"
#include "lumora/dataset/blocks/NeighborTokensBlock.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

TEST(NeighborTokensBlock, EmitsNeighbourIdsOrTheNoNeighboursToken) {
  auto graph = GraphInfo::make(0);
  graph->insertNode(1, {}, {5, 9, 5});
  graph->insertNode(2, {}, {});
  auto block = NeighborTokensBlock::make(0U, graph);
  EXPECT_EQ(block->featureDim(), 4294967295U);
  EXPECT_FALSE(block->isDense());
  EXPECT_EQ(featurize(block, {"1"}), (Features{{5, 1.0F}, {9, 1.0F}, {5, 1.0F}}));
  EXPECT_EQ(featurize(block, {"2"}), (Features{{4294967294U, 1.0F}}));
  EXPECT_THROW(featurize(block, {"3"}), GraphConstructionError);
}

}  // namespace
}  // namespace lumora::dataset
