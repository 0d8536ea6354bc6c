/*
 * Checks GraphInfo, which stores a feature vector and a neighbour list for each 64-bit node id.
 * Inserting an existing node replaces its data, and looking up an unknown node throws
 * GraphConstructionError. clear drops the nodes but keeps the feature dimension. The binary
 * archive keeps the nodes and refuses truncated or oversized input.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/blocks/GraphConstructionError.h"
#include "lumora/dataset/blocks/GraphInfo.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

TEST(GraphInfo, InsertReplacesAndLookupsFailForUnknownNodes) {
  GraphInfo graph(2);
  graph.insertNode(7, {1, 2}, {3, 4});
  // The second insert for node 7 replaces both its features and its neighbours rather than
  // appending to them.
  graph.insertNode(7, {5, 6}, {8});
  EXPECT_EQ(graph.featureVector(7), (std::vector<float>{5, 6}));
  EXPECT_EQ(graph.neighbors(7), (std::vector<uint64_t>{8}));

  // Node 8 is only somebody's neighbour.
  test::expectThrowsMessage<GraphConstructionError>(
      [&] { graph.neighbors(8); },
      "The model's stored graph is in an unexpected state: No neighbors vector currently stored "
      "for node 8");
  test::expectThrowsMessage<GraphConstructionError>(
      [&] { graph.featureVector(8); },
      "The model's stored graph is in an unexpected state: No feature vector currently stored "
      "for node 8");

  graph.clear();
  EXPECT_EQ(graph.featureDim(), 2U);
  EXPECT_THROW(graph.neighbors(7), GraphConstructionError);
  EXPECT_THROW(graph.featureVector(7), GraphConstructionError);
}

TEST(GraphInfo, SaveAndLoadKeepEveryNode) {
  GraphInfo graph(3);
  graph.insertNode(1, {0.5F, 2, 3}, {2, 3});
  // An id of 2^40 checks that ids beyond 32 bits survive the archive.
  graph.insertNode(uint64_t(1) << 40, {1}, {});  // short feature vectors stay legal
  std::stringstream stream;
  archive::saveBinary(graph, stream);
  const std::string bytes = stream.str();

  auto loaded = GraphInfo::make(0);
  archive::loadBinary(*loaded, stream);
  EXPECT_EQ(loaded->featureDim(), 3U);
  EXPECT_EQ(loaded->featureVector(1), graph.featureVector(1));
  EXPECT_EQ(loaded->neighbors(1), graph.neighbors(1));
  EXPECT_EQ(loaded->featureVector(uint64_t(1) << 40), (std::vector<float>{1}));
  EXPECT_TRUE(loaded->neighbors(uint64_t(1) << 40).empty());

  // Each strict prefix of the saved bytes, including the empty one, must make loading throw rather
  // than give a partial graph.
  for (size_t length = 0; length < bytes.size(); length++) {
    std::istringstream in(bytes.substr(0, length));
    EXPECT_ANY_THROW(archive::loadBinary(*loaded, in)) << "prefix " << length;
  }
  std::string huge = bytes;
  huge[8 + 5] = 1;  // the feature map's node count becomes 2^40 + 2
  std::istringstream in(huge);
  // The inflated count is far beyond what the remaining bytes can hold and must be refused with
  // std::runtime_error.
  EXPECT_THROW(archive::loadBinary(*loaded, in), std::runtime_error);
}

}  // namespace
}  // namespace lumora::dataset
