/*
 * Tests the neighbour store kept by AXMGraphClassifier. Prediction needs every node it is given to
 * be indexed, clearing empties the store, and indexing again restores the same scores. Save and
 * load carry the store in whatever state it is in. Load also refuses a dataset manager that does
 * not match the model. The suite shares one model and one CSV file, and each test clears the store
 * first so the order of tests does not matter.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/GraphDatasetManager.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/model/AXMGraphClassifier.h"
#include "lumora/automl/model/Classifier.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/tensor_arrays.h"
#include "lumora/module/VersionStamp.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectPrefixesThrow;
using lumora::test::expectThrowsMessage;
using lumora::test::saveBackend;

// This is a pointer to the AXMGraphClassifier instance of the shared load helper, used both as a
// call and as the loader for prefix checks.
constexpr auto loadBackend = &lumora::test::loadBackend<AXMGraphClassifier>;

// Each message ends with the id of the missing node, appended by the tests.
constexpr const char* kMissingNode =
    "The model's stored graph is in an unexpected state: No neighbors vector currently stored "
    "for node ";

DataTypeMap graphTypes() {
  return {{"id", data::NodeIDDataType::make()},
          {"nb", data::NeighborsDataType::make()},
          {"f", data::NumericalDataType::make({0, 1})},
          {"y", data::CategoricalDataType::make()}};
}

// The target is an integer, so the y values 0 and 1 are used directly as class ids.
std::unique_ptr<AXMGraphClassifier> makeGraph(uint32_t n_classes = 2) {
  return std::make_unique<AXMGraphClassifier>(graphTypes(), "y", n_classes,
                                              /* integer_target= */ true, data::TabularOptions{});
}

/// One graph model for the suite (its first layer is 100000 × 256) over a two-clique file.
class AXMGraphClassifierTest : public ::testing::Test {
 protected:
  // The file writes 8 nodes in two groups of four; each node's neighbours are the other three in
  // its group. For example, node 5 is in group 1 and gets neighbours "4 6 7 ", f = 0.1 + 0.8 = 0.9
  // and y = 1.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    std::ofstream out(dir_->file("g.csv"));
    out << "id,nb,f,y\n";
    for (int node = 0; node < 8; node++) {
      const int group = node / 4;
      out << node << ",";
      for (int other = group * 4; other < group * 4 + 4; other++) {
        if (other != node) {
          out << other << " ";
        }
      }
      out << "," << 0.1 + 0.8 * group << "," << group << "\n";
    }
    // The model is released to a raw static pointer and deleted in TearDownTestSuite, along with
    // the directory.
    graph_ = makeGraph().release();
  }
  static void TearDownTestSuite() {
    delete graph_;
    delete dir_;
  }

  // A new file source is made for each indexing call.
  static dataset::DataSourcePtr source() {
    return dataset::FileDataSource::make(dir_->file("g.csv"));
  }

  // predictBatch returns a variant; this takes its TensorArrays alternative and returns the flat
  // activations, one per class for each sample.
  static std::vector<float> scores(AXMBackend& backend, const dataset::MapInputBatch& samples) {
    return std::get<tarn::nn::TensorArrays>(
               backend.predictBatch(samples, false, false, std::nullopt))
        .activations;
  }

  static test::TempDir* dir_;
  static AXMGraphClassifier* graph_;
};

test::TempDir* AXMGraphClassifierTest::dir_ = nullptr;
AXMGraphClassifier* AXMGraphClassifierTest::graph_ = nullptr;

// Node 1 is in group 0 and node 6 in group 1; their neighbour cells here differ from the file's
// lists.
const dataset::MapInputBatch kNodes = {{{"id", "1"}, {"nb", "0 2"}, {"f", "0.1"}},
                                       {{"id", "6"}, {"nb", "4"}, {"f", "0.9"}}};

// Prediction reads the stored neighbours of every node it is given: they must be indexed, a
// cleared store knows none, and indexing again restores exactly the former answers.
TEST_F(AXMGraphClassifierTest, PredictionFollowsTheIndexedStore) {
  // The shared model may still be indexed from another test, so the store is cleared before the
  // empty-store check.
  graph_->clearGraph();
  expectThrowsMessage<std::runtime_error>(
      [&] { graph_->predict(kNodes[0], false, false, std::nullopt); },
      std::string(kMissingNode) + "1");

  graph_->indexNodes(source());
  const std::vector<float> indexed = scores(*graph_, kNodes);
  // Two samples times two classes give 4 scores.
  ASSERT_EQ(indexed.size(), 4U);
  // One unindexed node (42) in a batch fails the whole batch and names that node.
  expectThrowsMessage<std::runtime_error>(
      [&] { scores(*graph_, {kNodes[0], {{"id", "42"}, {"nb", "1"}, {"f", "0"}}}); },
      std::string(kMissingNode) + "42");

  graph_->clearGraph();
  expectThrowsMessage<std::runtime_error>([&] { scores(*graph_, {kNodes[1]}); },
                                          std::string(kMissingNode) + "6");
  graph_->indexNodes(source());
  // Indexing the same file again must give exactly the scores seen before clearing.
  EXPECT_EQ(scores(*graph_, kNodes), indexed);
}

// The store travels with the model: indexed nodes answer the same after loading, a cleared
// store stays empty.
TEST_F(AXMGraphClassifierTest, SaveLoadCarriesTheStore) {
  // The store is cleared and reindexed so the saved model holds exactly the file's nodes.
  graph_->clearGraph();
  graph_->indexNodes(source());
  const std::string bytes = saveBackend(*graph_);
  auto loaded = loadBackend(bytes);
  EXPECT_EQ(scores(*loaded, kNodes), scores(*graph_, kNodes));

  // Every tested prefix of the saved backend must raise on load.
  expectPrefixesThrow(bytes, 8, loadBackend);

  // A model saved with a cleared store loads with no nodes, so node 6 is missing again.
  graph_->clearGraph();
  auto cleared = loadBackend(saveBackend(*graph_));
  expectThrowsMessage<std::runtime_error>([&] { scores(*cleared, {kNodes[1]}); },
                                          std::string(kMissingNode) + "6");
}

TEST_F(AXMGraphClassifierTest, LoadRefusesAManagerThatDoesNotMatchTheModel) {
  // Writes a version stamp followed by a classifier and a dataset manager, built from any model
  // and class count, so load reaches the check that they agree.
  const auto body = [](const std::shared_ptr<tarn::nn::model::Model>& model,
                       uint32_t manager_classes) {
    auto classifier = utils::Classifier::make(model, /* freeze_hash_tables= */ false);
    auto manager = data::GraphDatasetManager::make(graphTypes(), "y", manager_classes, {});
    return test::archiveBytes([&](cereal::BinaryOutputArchive& archive) {
      versionStamp(archive, 1, 1, "test");
      archive(classifier, manager);
    });
  };
  const std::string message =
      "Unable to load AXMGraphClassifier: the dataset manager does not match the model.";
  // Three classes read from two outputs.
  expectThrowsMessage<std::runtime_error>([&] { loadBackend(body(graph_->getModel(), 3)); },
                                          message);
  // A model built with other dimensions but with two classes is also refused, so the check covers
  // more than the class count.
  const uint32_t neighbours = std::numeric_limits<uint32_t>::max();
  expectThrowsMessage<std::runtime_error>(
      [&] { loadBackend(body(AXMGraphClassifier::buildGraphModel({1000, neighbours}, 2), 2)); },
      message);
}

}  // namespace
}  // namespace lumora::automl::axm
