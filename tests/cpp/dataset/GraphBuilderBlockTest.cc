/*
 * Tests the graph blocks. The builder writes each row's node id, neighbour list and feature cells
 * into a shared GraphInfo instead of emitting features. The two neighbour blocks read that same
 * store. The tests cover lenient cell parsing, the builder's reported column order, the refusal to
 * explain indexes, and that blocks saved in one group are loaded back referring to one GraphInfo.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BlockArchiveHelpers.h"
#include "TestUtils.h"
#include "lumora/dataset/CsvSampleRef.h"
#include "lumora/dataset/GraphBuilderBlock.h"
#include "lumora/dataset/NeighborTokensBlock.h"
#include "lumora/dataset/NormalizedNeighborVectorsBlock.h"
#include "lumora/module/Exceptions.h"

namespace lumora::dataset {
namespace {

using automl::data::GraphInfo;
using test_helpers::Features;
using test_helpers::featurize;

// Columns: node id, neighbours, two features.
std::shared_ptr<GraphBuilderBlock> builder(const std::shared_ptr<GraphInfo>& graph) {
  return GraphBuilderBlock::make({.node_id = 0U, .neighbors = 1U, .features = {2U, 3U}}, graph);
}

TEST(GraphBuilderBlock, RecordsTheRowsNodeAndAddsNothing) {
  auto graph = GraphInfo::make(2);
  auto block = builder(graph);
  // A dimension of 0 means the builder takes up no room in a group's vector.
  EXPECT_EQ(block->featureDim(), 0U);
  EXPECT_TRUE(block->isDense());
  // The featurized output is empty, and the row's effect shows only in graph under node 3. The
  // double space in "1  2" still yields exactly two neighbours.
  EXPECT_TRUE(featurize(block, {"3", "1  2", "0.5", "2"}).empty());
  EXPECT_EQ(graph->featureVector(3), (std::vector<float>{0.5F, 2.0F}));
  EXPECT_EQ(graph->neighbors(3), (std::vector<uint64_t>{1, 2}));

  // Malformed cells read leniently: no digits gives 0, overflow saturates, trailing text stops.
  featurize(block, {" 4x", "", "abc", "1e1z"});
  // Node " 4x" stops at x and reads 4. Feature "abc" has no digits and reads 0.0. Feature "1e1z"
  // reads 1e1 = 10 before the z.
  EXPECT_EQ(graph->featureVector(4), (std::vector<float>{0.0F, 10.0F}));
  // An empty neighbours cell gives no neighbours at all, not a single neighbour 0.
  EXPECT_TRUE(graph->neighbors(4).empty());
  featurize(block, {"99999999999", "x 7", "", ""});
  // 99999999999 does not fit 32 bits, so it saturates to 4294967295 and the node is stored under
  // that id. In "x 7" the token x reads as 0.
  EXPECT_EQ(graph->neighbors(4294967295ULL), (std::vector<uint64_t>{0, 7}));

  // Feature columns are listed first, then node id and neighbours, so the order is 2, 3, 0, 1
  // rather than the order given to make.
  std::vector<ColumnIdentifier*> columns = block->columnIdentifiers();
  ASSERT_EQ(columns.size(), 4U);
  EXPECT_EQ(columns[0]->columnNumber(), 2U);
  EXPECT_EQ(columns[1]->columnNumber(), 3U);
  EXPECT_EQ(columns[2]->columnNumber(), 0U);
  EXPECT_EQ(columns[3]->columnNumber(), 1U);
}

TEST(GraphBuilderBlock, ExplainingIsNotSupported) {
  auto graph = GraphInfo::make(1);
  // The same row goes to all three blocks, and each must throw NotImplemented with the same
  // message for index 0.
  CsvSampleRef row({"1", "", "0"});
  std::vector<std::shared_ptr<Block>> blocks = {
      GraphBuilderBlock::make({.node_id = 0U, .neighbors = 1U, .features = {2U}}, graph),
      NeighborTokensBlock::make(0U, graph), NormalizedNeighborVectorsBlock::make(0U, graph)};
  for (const auto& block : blocks) {
    test::expectThrowsMessage<NotImplemented>(
        [&] { block->explainIndex(0, row); },
        "Function not yet implemented: Graph blocks do not yet support explanations");
  }
}

// The three blocks of one archive load back sharing one store.
TEST(GraphBuilderBlock, BlocksLoadBackSharingOneStore) {
  auto graph = GraphInfo::make(2);
  // The rows below describe these same two nodes, so node 2's features are 1, 2 whether they come
  // from insertNode or from featurizing a row.
  graph->insertNode(1, {1, 0}, {2});
  graph->insertNode(2, {1, 2}, {1});
  const std::vector<std::vector<std::string>> rows = {{"1", "2", "1", "0"}, {"2", "1", "1", "2"}};
  // Both blocks are saved in one group, so after loading the test can ask whether they still refer
  // to one graph.
  BlockGroup copy = test_helpers::expectRoundTrip(
      {builder(graph), NormalizedNeighborVectorsBlock::make(0U, graph)}, rows);
  auto* built = dynamic_cast<GraphBuilderBlock*>(copy.blocks()[0].get());
  auto* normalized = dynamic_cast<NormalizedNeighborVectorsBlock*>(copy.blocks()[1].get());
  ASSERT_TRUE(built != nullptr && normalized != nullptr);
  EXPECT_EQ(built->graph(), normalized->graph());
  // The token block's dimension fills a whole group on its own.
  test_helpers::expectRoundTrip({NeighborTokensBlock::make(0U, graph)}, rows);
  EXPECT_EQ(built->graph()->featureVector(2), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace lumora::dataset
