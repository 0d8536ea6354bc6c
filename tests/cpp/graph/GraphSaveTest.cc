/*
 * Tests TarnGraph's binary save format. A trained graph that uses every node kind must reload to
 * identical bytes, counters and outputs. Every truncated stream and each structurally broken
 * stream must raise runtime_error on load. An uncompiled graph or an unopenable path is refused at
 * save time. Fields writes the top-level archive with cereal in the graph's own field order, so
 * tests can save hand-altered node, input and layer lists and check that the loader rejects them.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/train/EvalConfig.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/graph/DistributedTrainingWrapper.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/losses.h"
#include "lumora/graph/nodes/ConcatenateNode.h"
#include "lumora/graph/nodes/DlrmAttentionNode.h"
#include "lumora/graph/nodes/DotProductNode.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/LayerNormNode.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/TarnBatch.h"

namespace lumora::tarn {
namespace {

using DatasetPtr = std::shared_ptr<dataset::InMemoryDataset>;

std::string saved(const TarnGraph& graph) {
  std::ostringstream out(std::ios::binary);
  graph.saveToStream(out);
  return out.str();
}

std::shared_ptr<TarnGraph> load(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return TarnGraph::loadFromStream(in);
}

/// Rows of `dim` built by `row(r)`, in batches of 4.
DatasetPtr rows(uint32_t count, const std::function<TarnVector(uint32_t)>& row) {
  std::vector<TarnBatch> batches;
  // The final batch may be short, because each batch ends at min(count, start + 4).
  for (uint32_t start = 0; start < count; start += 4) {
    std::vector<TarnVector> vectors;
    for (uint32_t r = start; r < std::min(count, start + 4); r++) {
      vectors.push_back(row(r));
    }
    batches.emplace_back(std::move(vectors));
  }
  return std::make_shared<dataset::InMemoryDataset>(std::move(batches));
}

DatasetPtr denseRows(uint32_t count, uint32_t dim) {
  return rows(count, [dim](uint32_t r) {
    std::vector<float> values(dim, 0.1F);
    // Each dense row is 0.1 except a 1.0 at position r mod dim, so neighbouring rows differ.
    values[r % dim] = 1.0F;
    return TarnVector::makeDenseVector(values);
  });
}

DatasetPtr tokenRows(uint32_t count) {
  return rows(count, [](uint32_t r) {
    // Each row holds two token ids, r mod 100 and (13r + 5) mod 100; row 1, for example, gives 1
    // and 18.
    return TarnVector::makeSparseVector({r % 100, (r * 13 + 5) % 100}, {1.0F, 1.0F});
  });
}

/// A graph with every node kind: two inputs, embedding, DLRM interaction, concatenations, layer
/// norm, dot product and a sparse output.
std::shared_ptr<TarnGraph> everyKindGraph() {
  auto dense = Input::make(30);
  auto tokens = Input::makeTokenInput(100, {1, 4});
  auto fc1 = FullyConnectedNode::make(8, "relu")->addPredecessor(dense);
  auto embedding = EmbeddingNode::make(2, 8, 10, "sum")->addInput(tokens);
  auto dlrm = DlrmAttentionNode::make()->setPredecessors(fc1, embedding);
  auto joined = ConcatenateNode::make()->setConcatenatedNodes({fc1, embedding});
  auto norm = LayerNormNode::make()->addPredecessor(joined);
  auto fc2 = FullyConnectedNode::make(8, "tanh")->addPredecessor(norm);
  auto dot = DotProductNode::make()->setPredecessors(fc1, fc2);
  auto all = ConcatenateNode::make()->setConcatenatedNodes({dot, dlrm, fc2});
  auto output = FullyConnectedNode::make(20, 0.5F, "softmax")->addPredecessor(all);
  return TarnGraph::make({dense, tokens}, output, std::make_shared<MarginBCE>(0.1F, 0.2F, true));
}

std::vector<float> outputs(TarnGraph& graph) {
  // Activations are returned so that outputs can be compared value by value.
  auto config = EvalConfig::makeConfig().silence().returnActivations();
  auto result = graph.evaluate({denseRows(8, 30), tokenRows(8)}, nullptr, config);
  return *result.output.activations();
}

TEST(GraphSave, EveryNodeKindRoundTripsToIdenticalBytesAndOutputs) {
  auto graph = everyKindGraph();
  DistributedTrainingWrapper wrapper(graph, TrainConfig::makeConfig(0.01F, 1), 0);
  wrapper.setDatasets({denseRows(8, 30), tokenRows(8), denseRows(8, 20)});
  // One batch of 4 rows is trained and applied, then the epoch is advanced, giving the counters
  // checked below: 1 step, 4 samples, epoch 1.
  wrapper.computeAndStoreBatchGradients(0);
  wrapper.updateParameters();
  wrapper.incrementEpochCount();

  for (bool with_optimizer : {false, true}) {
    // The round trip is checked both without and with optimizer state.
    graph->setSaveWithOptimizer(with_optimizer);
    const std::string bytes = saved(*graph);
    auto loaded = load(bytes);
    // Saving the loaded graph again must reproduce the same bytes, so nothing is lost or
    // reordered.
    EXPECT_EQ(saved(*loaded), bytes);
    EXPECT_EQ(loaded->trainSteps(), 1U);
    EXPECT_EQ(loaded->epoch(), 1U);
    EXPECT_EQ(loaded->trainedSamples(), 4U);
    EXPECT_EQ(loaded->nodes().size(), graph->nodes().size());
    const auto expected = outputs(*graph);
    const auto actual = outputs(*loaded);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); i++) {
      // Loaded outputs must match the original within 1e-6.
      EXPECT_NEAR(actual[i], expected[i], 1e-6F) << i;
    }
  }
}

TEST(GraphSave, EveryTruncationRaises) {
  const std::string bytes = saved(*everyKindGraph());
  // Every length below 512 is tried, then about 300 evenly spaced lengths; the max keeps the step
  // at least 1 for short streams.
  const size_t stride = std::max<size_t>(1, bytes.size() / 300);
  for (size_t length = 0; length < bytes.size(); length += length < 512 ? 1 : stride) {
    EXPECT_THROW(load(bytes.substr(0, length)), std::runtime_error) << length;
  }
}

TEST(GraphSave, UncompiledGraphIsNotSaved) {
  auto input = Input::make(3);
  auto fc = FullyConnectedNode::make(2, "softmax")->addPredecessor(input);
  // A null loss leaves the graph uncompiled, so saving it is refused.
  auto graph = TarnGraph::make({input}, fc, nullptr);
  std::ostringstream out;
  test::expectThrowsMessage<NodeStateMachineError>(
      [&] { graph->saveToStream(out); },
      "Node not in correct state for this operation: Cannot save graph that is not compiled.");
  test::TempDir dir;
  // The missing parent directory makes the output file impossible to open.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { everyKindGraph()->save(dir.file("missing/graph.tarn")); },
      "Unable to open output file '" + dir.file("missing/graph.tarn") + "'");
}

/// The fields of a saved graph, written as the graph writes them, so that tests can break them.
struct Fields {
  std::vector<std::shared_ptr<Node>> nodes;
  std::shared_ptr<Node> output;
  std::vector<std::shared_ptr<Input>> inputs;
  std::vector<std::shared_ptr<FullyConnectedLayer>> layers;
  std::shared_ptr<LossFunction> loss = std::make_shared<CategoricalCrossEntropyLoss>();

  std::string write() const {
    std::ostringstream out(std::ios::binary);
    {
      cereal::BinaryOutputArchive archive(out);
      // The trailing zeros take the place of the two uint32 counters and the uint64 counter, which
      // matches an untrained graph.
      archive(nodes, output, inputs, layers, loss, uint32_t{0}, uint32_t{0}, uint64_t{0});
    }
    return out.str();
  }
};

TEST(GraphSave, BrokenStructuresRaise) {
  auto input = Input::make(3);
  auto fc1 = FullyConnectedNode::make(4, "relu")->addPredecessor(input);
  auto fc2 = FullyConnectedNode::make(2, "softmax")->addPredecessor(fc1);
  auto graph = TarnGraph::make({input}, fc2, getLossFunction("CategoricalCrossEntropyLoss"));
  auto uncompiled = FullyConnectedNode::make(2, "softmax")->addPredecessor(fc2);
  auto l1 = fc1->layer();
  auto l2 = fc2->layer();
  // This layer is valid but belongs to no node.
  auto stranger = std::make_shared<FullyConnectedLayer>(FullyConnectedLayerConfig(4, 1.0F, "relu"),
                                                        3, false, true);

  const Fields valid{{fc1, fc2}, fc2, {input}, {l1, l2}};
  // Fields must reproduce the graph's own bytes exactly; otherwise the broken cases would fail for
  // unrelated reasons.
  ASSERT_EQ(valid.write(), saved(*graph));
  ASSERT_NO_THROW(load(valid.write()));

  struct Case {
    const char* what;
    Fields fields;
  };
  // Each case breaks one structural rule and must raise runtime_error on load.
  const std::vector<Case> cases = {
      {"output not last", {{fc1, fc2}, fc1, {input}, {l1, l2}}},
      {"predecessor after its node", {{fc2, fc1}, fc1, {input}, {l2, l1}}},
      {"input not listed", {{fc1, fc2}, fc2, {}, {l1, l2}}},
      {"input among the nodes", {{input, fc1, fc2}, fc2, {input}, {l1, l2}}},
      {"node twice", {{fc1, fc1, fc2}, fc2, {input}, {l1, l1, l2}}},
      {"uncompiled node", {{fc1, fc2, uncompiled}, uncompiled, {input}, {l1, l2}}},
      {"null node", {{fc1, nullptr, fc2}, fc2, {input}, {l1, l2}}},
      {"layers reordered", {{fc1, fc2}, fc2, {input}, {l2, l1}}},
      {"layer missing", {{fc1, fc2}, fc2, {input}, {l1}}},
      {"layer of no node", {{fc1, fc2}, fc2, {input}, {l1, stranger}}},
      {"no nodes", {{}, nullptr, {input}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(load(c.fields.write()), std::runtime_error) << c.what;
  }

  // The loss's object id made a reference to the first node (object 1).
  std::string loss_reference = valid.write();
  // The last 16 bytes are the counters (4 + 4 + 8), so the 4 bytes before them end the loss
  // record.
  const size_t id_position = loss_reference.size() - 16 - 4;
  const uint32_t node_id = 1;
  // The id is copied in native byte order, the same order the binary archive wrote it in.
  std::memcpy(loss_reference.data() + id_position, &node_id, 4);
  EXPECT_THROW(load(loss_reference), std::runtime_error);

  // A loss slot naming a type that is not a loss.
  Fields not_a_loss = valid;
  std::string bytes = not_a_loss.write();
  const std::string name = "lumora::tarn::CategoricalCrossEntropyLoss";
  const std::string other = "lumora::tarn::FullyConnectedNode";
  // cereal stores a string after an 8-byte length, so the name starts 8 bytes after its length
  // prefix.
  const size_t at = bytes.rfind(name);
  ASSERT_NE(at, std::string::npos);
  const uint64_t other_length = other.size();
  // The length and the name are replaced together, so the stream stays well formed and only the
  // type named in the loss slot is wrong.
  bytes = bytes.substr(0, at - 8) + std::string(reinterpret_cast<const char*>(&other_length), 8) +
          other + bytes.substr(at + name.size());
  EXPECT_THROW(load(bytes), std::runtime_error);
}

}  // namespace
}  // namespace lumora::tarn
