/*
 * Tests GraphDatasetManager, which indexes CSV rows of node ids, neighbor lists and numerical
 * features into a graph store and featurizes labelled rows and prediction inputs against that
 * store. Each test builds a manager over the six-column schema from dataTypes and writes CSV text
 * through the fixture into numbered files. It then either indexes those files directly or loads
 * them through the labelled loader, which indexes the whole file first. Prediction needs the
 * queried node to be in the store. The serialization tests round-trip the manager through a cereal
 * binary archive, check that the loaded blocks point at the manager's own store, and check that
 * corrupted or truncated bytes throw.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/GraphDatasetManager.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace lumora::automl::data {
namespace {

using Features = std::vector<std::pair<uint32_t, float>>;

// Column order of every CSV here; the nb field holds space-separated neighbor ids and may be
// empty.
constexpr const char* kHeader = "id,nb,f,g,c,y\n";

// Schema for every test: node ids, neighbors, two numerical features f and g over 0 to 10, a
// categorical feature c and the categorical target y.
ColumnDataTypes dataTypes() {
  return {{"id", NodeIDDataType::make()},
          {"nb", NeighborsDataType::make()},
          {"f", NumericalDataType::make({0, 10})},
          {"g", NumericalDataType::make({0, 10})},
          {"c", std::make_shared<CategoricalDataType>()},
          {"y", std::make_shared<CategoricalDataType>()}};
}

std::shared_ptr<GraphDatasetManager> makeManager() {
  // Target y with 3 classes, so valid labels are 0, 1 and 2.
  return GraphDatasetManager::make(dataTypes(), "y", 3, {});
}

// Pairs each active index with its activation and sorts by index, so comparisons do not depend on
// the order in which a block emitted entries.
Features features(const TarnVector& vector) {
  Features result;
  for (uint32_t i = 0; i < vector.len; i++) {
    result.emplace_back(vector.active_neurons[i], vector.activations[i]);
  }
  std::sort(result.begin(), result.end());
  return result;
}

/// A file source over `contents` in a folder that lives as long as the fixture.
class GraphDatasetManagerTest : public ::testing::Test {
 protected:
  dataset::DataSourcePtr source(const std::string& contents) {
    // The running counter gives each call its own file name, so several sources in one test never
    // overwrite each other.
    std::string path = dir_.file("data" + std::to_string(files_++) + ".csv");
    // The temporary stream is flushed and closed at the end of this statement, before the data
    // source opens the path.
    std::ofstream(path, std::ios::binary) << contents;
    return dataset::FileDataSource::make(path);
  }

  std::vector<dataset::InMemoryDatasetPtr> loadLabelled(GraphDatasetManager& manager,
                                                        const std::string& contents) {
    // Shuffling is off so datasets keep file order; batches of 10 rows put each small file into a
    // single batch per dataset.
    return manager
        .indexAndGetLabeledDatasetLoader(source(contents), /* shuffle= */ false,
                                         dataset::DatasetShuffleConfig(64000, 1))
        ->loadAll(10, /* verbose= */ false);
  }

 private:
  test::TempDir dir_;
  int files_ = 0;
};

std::string saveManager(const std::shared_ptr<GraphDatasetManager>& manager) {
  return test::archiveBytes([&](cereal::BinaryOutputArchive& archive) { archive(manager); });
}

std::shared_ptr<GraphDatasetManager> loadManager(const std::string& bytes) {
  std::shared_ptr<GraphDatasetManager> manager;
  test::readArchive(bytes, [&](cereal::BinaryInputArchive& archive) { archive(manager); });
  return manager;
}

/// The graph stores held by the graph blocks of `featurizer`.
std::vector<const dataset::GraphInfo*> blockStores(const dataset::TabularFeaturizer& featurizer) {
  // Collects the store of each neighbor tokens block and each normalized neighbor vectors block in
  // group and block order; blocks of other kinds add nothing.
  std::vector<const dataset::GraphInfo*> stores;
  for (const auto& group : featurizer.blockGroups()) {
    for (const auto& block : group.blocks()) {
      if (auto tokens = std::dynamic_pointer_cast<dataset::NeighborTokensBlock>(block)) {
        stores.push_back(tokens->graph().get());
      }
      if (auto vectors =
              std::dynamic_pointer_cast<dataset::NormalizedNeighborVectorsBlock>(block)) {
        stores.push_back(vectors->graph().get());
      }
    }
  }
  return stores;
}

TEST_F(GraphDatasetManagerTest, RefusesTablesWithoutFeaturesAndZeroClasses) {
  ColumnDataTypes graph_only = {{"id", NodeIDDataType::make()},
                                {"nb", NeighborsDataType::make()},
                                {"y", std::make_shared<CategoricalDataType>()}};
  // Once the node id, neighbor and target columns are set aside, nothing is left to featurize, so
  // construction throws.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { GraphDatasetManager(graph_only, "y", 3, {}); },
      "Must specify a column with features other than neighbors, node ids, and target.");
  // Zero target classes is refused as well.
  EXPECT_THROW(GraphDatasetManager(dataTypes(), "y", 0, {}), std::invalid_argument);
}

TEST_F(GraphDatasetManagerTest, CountsOnlyNumericalColumnsAsGraphFeatures) {
  auto manager = makeManager();
  // Only f and g are numerical, so each node's feature vector has two entries; the categorical c
  // is not counted.
  EXPECT_EQ(manager->graph()->featureDim(), 2U);
  EXPECT_EQ(manager->inferenceDims(),
            (std::vector<uint32_t>{100000, std::numeric_limits<uint32_t>::max()}));
}

// Row 1 names node 3, which only row 3 defines: the whole file is indexed before featurizing.
TEST_F(GraphDatasetManagerTest, IndexesTheWholeFileBeforeLabelledRows) {
  auto manager = makeManager();
  auto datasets =
      loadLabelled(*manager, std::string(kHeader) + "1,3,1,2,a,0\n2,1 3,3,4,b,1\n3,,5,6,c,2\n");
  // Three datasets come back; index 1 holds the neighbor tokens checked below.
  ASSERT_EQ(datasets.size(), 3U);
  const TarnBatch& tokens = (*datasets[1])[0];
  ASSERT_EQ(tokens.getBatchSize(), 3U);
  // Node 1 lists neighbor 3, which only a later row defines, yet the token is present; this works
  // only because indexing reads the whole file before featurizing.
  EXPECT_EQ(features(tokens[0]), (Features{{3, 1.0F}}));
  EXPECT_EQ(features(tokens[1]), (Features{{1, 1.0F}, {3, 1.0F}}));
  // Node 3 has an empty neighbor cell, yet its token vector is not empty: it holds one entry at
  // 4294967294.
  EXPECT_EQ(features(tokens[2]), (Features{{4294967294U, 1.0F}}));
  // The entry at 1 in the last dataset's second row matches that row's target y=1.
  EXPECT_EQ(features((*datasets[2])[0][1]), (Features{{1, 1.0F}}));

  // Label 3 is one past the last of the 3 classes, so loading this file throws.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { loadLabelled(*manager, std::string(kHeader) + "4,1,1,1,a,3\n"); },
      "Received label 3 larger than or equal to n_classes");
}

TEST_F(GraphDatasetManagerTest, IndexKeepsTheLastRowOfANode) {
  auto manager = makeManager();
  // Node 7 appears twice; the second row replaces both its features and its neighbor list.
  manager->index(source(std::string(kHeader) + "7,1,1,2,a,0\n7,2 3,3,4,a,0\n"));
  EXPECT_EQ(manager->graph()->featureVector(7), (std::vector<float>{3, 4}));
  EXPECT_EQ(manager->graph()->neighbors(7), (std::vector<uint64_t>{2, 3}));

  // A file holding only the header has no rows, so indexing throws.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { manager->index(source(kHeader)); },
      "Did not find any data to load from the data source.");
}

TEST_F(GraphDatasetManagerTest, PredictionNeedsAnIndexedNode) {
  auto manager = makeManager();
  const std::string missing =
      "The model's stored graph is in an unexpected state: No neighbors vector currently stored "
      "for node ";
  // Before any indexing the store has no neighbors for node 42, so featurizing fails with the node
  // id appended to the message.
  test::expectThrowsMessage<std::runtime_error>([&] { manager->featurizeInput({{"id", "42"}}); },
                                                missing + "42");

  manager->index(source(std::string(kHeader) + "1,2,1,2,a,0\n2,1,3,4,a,0\n"));
  // Columns such as g and c may be left out; the id has to name an indexed node. The second tensor
  // carries node 1's neighbor list, which is node 2.
  tarn::nn::TensorList inputs = manager->featurizeInput({{"id", "1"}, {"f", "1"}});
  ASSERT_EQ(inputs.size(), 2U);
  EXPECT_EQ(features(inputs[1]->getVector(0)), (Features{{2, 1.0F}}));
  tarn::nn::TensorList batch =
      manager->featurizeInputBatch({{{"id", "2"}}, {{"id", "1"}, {"f", "1"}}});
  ASSERT_EQ(batch.size(), 2U);
  // Batch row 1 is the same input as the single call, so its first tensor must match.
  EXPECT_EQ(features(batch[0]->getVector(1)), features(inputs[0]->getVector(0)));

  // Clearing the store brings back the missing-node error, even for node 1, which was indexed
  // before.
  manager->graph()->clear();
  test::expectThrowsMessage<std::runtime_error>([&] { manager->featurizeInput({{"id", "1"}}); },
                                                missing + "1");
}

TEST_F(GraphDatasetManagerTest, SaveAndLoadKeepOneSharedStore) {
  auto manager = makeManager();
  // Loading these rows indexes nodes 1 and 2 before the manager is saved.
  loadLabelled(*manager, std::string(kHeader) + "1,2,1,2,a,0\n2,1,3,4,b,1\n");
  dataset::MapInput node = {{"id", "2"}, {"f", "3"}, {"g", "4"}, {"c", "b"}};
  tarn::nn::TensorList before = manager->featurizeInput(node);

  std::string bytes = saveManager(manager);
  auto loaded = loadManager(bytes);
  tarn::nn::TensorList after = loaded->featurizeInput(node);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(features(after[i]->getVector(0)), features(before[i]->getVector(0)));
  }
  EXPECT_EQ(loaded->dataTypes().size(), 6U);
  EXPECT_EQ(loaded->nTargetClasses(), 3U);
  // Both graph blocks of the loaded featurizer must point at the loaded manager's store and not at
  // copies, or later indexing would not reach them.
  EXPECT_EQ(blockStores(*loaded->labelledFeaturizer()),
            (std::vector<const dataset::GraphInfo*>{loaded->graph().get(), loaded->graph().get()}));

  // Node 9 is indexed only after loading; prediction sees its neighbor 1, which shows that the
  // featurizer reads the same store.
  loaded->index(source(std::string(kHeader) + "9,1,5,5,a,0\n"));
  EXPECT_EQ(features(loaded->featurizeInput({{"id", "9"}})[1]->getVector(0)),
            (Features{{1, 1.0F}}));
}

TEST_F(GraphDatasetManagerTest, LoadRefusesCorruptedRecords) {
  auto manager = makeManager();
  manager->index(source(std::string(kHeader) + "1,2,1,2,a,0\n"));
  std::string bytes = saveManager(manager);
  // Drops the final u32 so the loop below can append replacement values for that field.
  std::string blocks_part = bytes.substr(0, bytes.size() - 4);

  // The integers are encoded in host byte order, which is how cereal's binary archive writes them.
  auto u32 = [](uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); };
  auto u64 = [](uint64_t value) { return std::string(reinterpret_cast<char*>(&value), 8); };
  // The last field names another object than the blocks' store: the manager itself (id 1),
  // or a new store of its own.
  for (const std::string& record :
       {blocks_part + u32(1), blocks_part + u32(0x80000fff) + u64(2) + u64(0) + u64(0),
        blocks_part + u32(0)}) {
    // The third record ends in id 0, which cereal writes for a null pointer, so a missing store is
    // refused too.
    EXPECT_THROW(loadManager(record), std::runtime_error);
  }

  // Every strict prefix of the valid bytes, the empty one included, must throw; any exception type
  // is accepted here.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(loadManager(bytes.substr(0, size))) << "cut at " << size;
  }
}

}  // namespace
}  // namespace lumora::automl::data
