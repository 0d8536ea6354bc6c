/*
 * Checks the graph builder block and the two blocks that read its results. The builder adds no
 * features; it records each row's node, neighbour list and feature values in a shared GraphInfo,
 * and the two reading blocks later look those nodes up. Node and neighbour ids must be whole
 * numbers from 0 to 4294967295 and features must be finite, or the row throws MalformedLine. The
 * tests also pin that none of the three blocks can explain, and that blocks saved together load
 * back onto one shared graph.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/GraphBuilderBlock.h"
#include "lumora/dataset/blocks/GraphConstructionError.h"
#include "lumora/dataset/blocks/NeighborTokensBlock.h"
#include "lumora/dataset/blocks/NormalizedNeighborVectorsBlock.h"
#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/Exceptions.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

// Columns: node id, neighbours, two features.
std::shared_ptr<GraphBuilderBlock> builder(const std::shared_ptr<GraphInfo>& graph) {
  // The graphs below are made with feature dimension 2, matching the two feature columns.
  return GraphBuilderBlock::make({.node_id = 0U, .neighbors = 1U, .features = {2U, 3U}}, graph);
}

TEST(GraphBuilderBlock, RecordsTheRowsNodeAndAddsNothing) {
  auto graph = GraphInfo::make(2);
  auto block = builder(graph);
  EXPECT_EQ(block->featureDim(), 0U);
  EXPECT_TRUE(block->isDense());
  // The neighbours cell "1  2" shows that repeated blanks between ids do not produce empty ids.
  EXPECT_TRUE(featurize(block, {"3", "1  2", "0.5", "2"}).empty());
  EXPECT_EQ(graph->featureVector(3), (std::vector<float>{0.5F, 2.0F}));
  EXPECT_EQ(graph->neighbors(3), (std::vector<uint64_t>{1, 2}));

  // Blanks around numbers are read; an empty feature cell is a missing value, 0.
  featurize(block, {" 4 ", "", "", " 1e1 "});
  EXPECT_EQ(graph->featureVector(4), (std::vector<float>{0.0F, 10.0F}));
  EXPECT_TRUE(graph->neighbors(4).empty());
  // The largest 32-bit id is accepted, blanks around neighbour ids are dropped, "7.0" reads as
  // neighbour 7, and "-0" and "+2" read as the features 0 and 2.
  featurize(block, {"4294967295", " 0  7.0 ", "-0", "+2"});
  EXPECT_EQ(graph->neighbors(4294967295ULL), (std::vector<uint64_t>{0, 7}));
  EXPECT_EQ(graph->featureVector(4294967295ULL), (std::vector<float>{0.0F, 2.0F}));

  // columnIdentifiers lists the feature columns first, then the node id column, then the
  // neighbours column.
  std::vector<ColumnIdentifier*> columns = block->columnIdentifiers();
  ASSERT_EQ(columns.size(), 4U);
  EXPECT_EQ(columns[0]->columnNumber(), 2U);
  EXPECT_EQ(columns[1]->columnNumber(), 3U);
  EXPECT_EQ(columns[2]->columnNumber(), 0U);
  EXPECT_EQ(columns[3]->columnNumber(), 1U);
}

// Each of these once stored data under a wrong node: an id without digits as node 0 (overwriting
// it), one past 32 bits as node 4294967295, and a NaN feature spread into every neighbour's sum.
TEST(GraphBuilderBlock, RefusesIdsAndFeaturesItCannotRead) {
  struct Case {
    std::vector<std::string> row;
    std::string message;
  };
  const std::string range = "is not an integer from 0 to 4294967295.";
  // Each case fails on one field. Node ids fail when unreadable, empty, signed, fractional or too
  // large. Neighbour ids fail when unreadable or too large. Features fail when NaN, infinite,
  // beyond a float (1e39) or followed by trailing text.
  std::vector<Case> cases = {
      {{"x1", "", "1", "2"}, "The node id 'x1' " + range},
      {{"", "", "1", "2"}, "The node id '' " + range},
      {{"4x", "", "1", "2"}, "The node id '4x' " + range},
      {{"-1", "", "1", "2"}, "The node id '-1' " + range},
      {{"4294967296", "", "1", "2"}, "The node id '4294967296' " + range},
      {{"1.5", "", "1", "2"}, "The node id '1.5' " + range},
      {{"5", "1 abc", "1", "2"}, "The neighbour id 'abc' " + range},
      {{"5", "1 99999999999", "1", "2"}, "The neighbour id '99999999999' " + range},
      {{"5", "1", "nan", "2"}, "The node feature 'nan' is not a finite number."},
      {{"5", "1", "1", "-inf"}, "The node feature '-inf' is not a finite number."},
      {{"5", "1", "1", "1e39"}, "The node feature '1e39' is not a finite number."},
      {{"5", "1", "abc", "2"}, "The node feature 'abc' is not a finite number."},
      {{"5", "1", "2x", "2"}, "The node feature '2x' is not a finite number."},
  };
  auto graph = GraphInfo::make(2);
  auto block = builder(graph);
  // One block and one graph serve every case, so the checks after the loop see whatever the failed
  // rows left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::expectThrowsMessage<MalformedLine>([&] { featurize(block, c.row); }, c.message);
  }
  // Nothing was stored under node 0 or any other.
  EXPECT_THROW(graph->neighbors(0), GraphConstructionError);
  EXPECT_THROW(graph->neighbors(5), GraphConstructionError);
}

// A prediction for node "abc" answered for node 0.
TEST(GraphBuilderBlock, ReadingBlocksRefuseANodeIdTheyCannotRead) {
  auto graph = GraphInfo::make(1);
  graph->insertNode(0, {1.0F}, {0});
  std::vector<std::shared_ptr<Block>> blocks = {NeighborTokensBlock::make(0U, graph),
                                                NormalizedNeighborVectorsBlock::make(0U, graph)};
  for (const auto& block : blocks) {
    // Both reading blocks accept " 0 " with blanks and give one feature from node 0's single
    // neighbour, then apply the same id rule as the builder.
    EXPECT_EQ(featurize(block, {" 0 "}).size(), 1U);
    for (const std::string cell : {"abc", "", "0x", "-1", "4294967296"}) {
      test::expectThrowsMessage<MalformedLine>(
          [&] { featurize(block, {cell}); },
          "The node id '" + cell + "' is not an integer from 0 to 4294967295.");
    }
  }
}

TEST(GraphBuilderBlock, ExplainingIsNotSupported) {
  auto graph = GraphInfo::make(1);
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
  graph->insertNode(1, {1, 0}, {2});
  graph->insertNode(2, {1, 2}, {1});
  const std::vector<std::vector<std::string>> rows = {{"1", "2", "1", "0"}, {"2", "1", "1", "2"}};
  BlockGroup copy = test_helpers::expectRoundTrip(
      {builder(graph), NormalizedNeighborVectorsBlock::make(0U, graph)}, rows);
  // dynamic_cast recovers the concrete loaded types so their graph pointers can be compared.
  auto* built = dynamic_cast<GraphBuilderBlock*>(copy.blocks()[0].get());
  auto* normalized = dynamic_cast<NormalizedNeighborVectorsBlock*>(copy.blocks()[1].get());
  ASSERT_TRUE(built != nullptr && normalized != nullptr);
  EXPECT_EQ(built->graph(), normalized->graph());
  // The token block's dimension fills a whole group on its own.
  test_helpers::expectRoundTrip({NeighborTokensBlock::make(0U, graph)}, rows);
  // The loaded builder's graph still holds node 2's features, so the archive carried the graph's
  // contents as well as the sharing.
  EXPECT_EQ(built->graph()->featureVector(2), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace lumora::dataset
