/*
 * Checks how graph nodes are saved and loaded with cereal. Some tests compare exact bytes, one
 * sends a node through the portable archive, and one round-trips a small graph, checking node
 * states, shared predecessors, weights, identical bytes on re-save and failure on every sampled
 * truncation. Streams built or edited by hand then have to fail with specific messages. The
 * helpers write integers in native byte order and strings as a u64 length followed by their
 * characters, matching what the binary archive writes on the same machine. loadNodes reads each
 * node through loadNodeOrNull instead of cereal's vector loader, so that function's checks and
 * messages apply.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "graph/GraphTestUtils.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/graph/nodes/ConcatenateNode.h"
#include "lumora/graph/nodes/DlrmAttentionNode.h"
#include "lumora/graph/nodes/DotProductNode.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/LayerNormNode.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {
namespace {

using test::compiledFc;
using test::compiledInput;

template <class T>
std::string saveBody(const T& node) {
  // The archive is scoped so that it is destroyed before the string is read.
  std::ostringstream out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(out);
    node.save(archive);
  }
  return out.str();
}

std::string saveNodes(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::ostringstream out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(out);
    // cereal writes the vector as a size tag followed by each shared pointer; loadNodes reads that
    // size tag by hand.
    archive(nodes);
  }
  return out.str();
}

std::vector<std::shared_ptr<Node>> loadNodes(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  // The InputScope is opened on the stream before the archive is created and stays open until
  // every node has been read.
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  std::vector<std::shared_ptr<Node>> nodes;
  for (uint64_t i = 0; i < count; i++) {
    nodes.push_back(loadNodeOrNull(archive, "test", "nodes"));
  }
  return nodes;
}

std::string bytes(std::initializer_list<uint8_t> values) {
  return std::string(values.begin(), values.end());
}

std::string u64(uint64_t value) {
  // The raw bytes of the value in the machine's byte order, as the binary archive writes integers.
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

TEST(NodeSave, InputAndFullyConnectedBodiesAreByteExact) {
  auto input = compiledInput(3);
  // The input body holds its name as a length of 7 followed by "input_1" and ends with the bytes
  // listed here.
  EXPECT_EQ(saveBody(*input), bytes({0}) + u64(7) + "input_1" + bytes({1, 3, 0, 0, 0}));

  auto fc = FullyConnectedNode::make(4, "relu");
  fc->addPredecessor(input);
  std::ostringstream config_out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(config_out);
    FullyConnectedLayerConfig(4, 1.0F, "relu").save(archive);
  }
  // Before compiling, the body starts with a fixed prefix followed by the layer configuration.
  // Only that prefix is compared, because the predecessor comes after it.
  const std::string before = bytes({1, 0, 0, 0, 0, 0}) + config_out.str();
  EXPECT_EQ(saveBody(*fc).substr(0, before.size()), before);

  fc->setName("fc_1");
  fc->compile();
  std::ostringstream layer_out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(layer_out);
    fc->layer()->save(archive);
  }
  // After compiling, the body holds the name, the layer behind a pointer tag and a final 1 byte in
  // place of the configuration; again only this prefix is compared.
  const std::string after = bytes({0}) + u64(4) + "fc_1" + bytes({0x01, 0, 0, 0x80}) +
                            layer_out.str() + bytes({1});
  EXPECT_EQ(saveBody(*fc).substr(0, after.size()), after);
}

TEST(NodeSave, InputAlsoTravelsThroughThePortableArchive) {
  std::shared_ptr<Node> input = compiledInput(7, "portable");
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  {
    // Each archive is scoped, so writing is finished before reading starts from the same stream.
    cereal::PortableBinaryOutputArchive archive(stream);
    archive(input);
  }
  std::shared_ptr<Node> loaded;
  {
    cereal::PortableBinaryInputArchive archive(stream);
    archive(loaded);
  }
  // Loading through a shared_ptr<Node> gives back an Input, which shows that the polymorphic type
  // survives the portable format.
  ASSERT_NE(std::dynamic_pointer_cast<Input>(loaded), nullptr);
  EXPECT_EQ(loaded->getState(), NodeState::Compiled);
  EXPECT_EQ(loaded->name(), "portable");
  EXPECT_EQ(loaded->outputDim(), 7);
}

TEST(NodeSave, ReloadedGraphKeepsStatesSharingAndWeights) {
  auto input = compiledInput(3);
  auto tokens = Input::makeTokenInput(50, {1, 3});
  tokens->setName("tokens");
  tokens->compile();
  auto fc = compiledFc(input, 8, 1.0F, "fc_1");
  fc->freeze();
  auto embedding = EmbeddingNode::make(2, 8, 6, "sum");
  embedding->addInput(tokens);
  embedding->setName("embedding_1");
  embedding->compile();
  auto dlrm = DlrmAttentionNode::make();
  dlrm->setPredecessors(fc, embedding);
  dlrm->setName("dlrm_1");
  dlrm->compile();
  auto other = compiledFc(input, 8, 1.0F, "fc_2");
  auto concat = ConcatenateNode::make();
  concat->setConcatenatedNodes({fc, other});
  auto norm = LayerNormNode::make(NormalizationLayerConfig(1e-5F, std::nullopt, 3.0F));
  norm->addPredecessor(concat);
  auto dot = DotProductNode::make();
  dot->setPredecessors(fc, other);
  dot->setName("dot_1");
  dot->compile();
  auto unwired = FullyConnectedNode::make(5, 0.5F, "tanh");

  // The graph has compiled nodes, a PredecessorsSet node (norm), a Constructed node (unwired) and
  // predecessors shared among several nodes.
  const std::string saved = saveNodes({fc, dlrm, norm, dot, unwired});
  std::vector<std::shared_ptr<Node>> loaded = loadNodes(saved);
  ASSERT_EQ(loaded.size(), 5);
  auto fc_loaded = std::dynamic_pointer_cast<FullyConnectedNode>(loaded[0]);
  ASSERT_NE(fc_loaded, nullptr);
  EXPECT_EQ(fc_loaded->getState(), NodeState::Compiled);
  EXPECT_EQ(fc_loaded->name(), "fc_1");
  // Freezing is not kept by the reload, but the weights are.
  EXPECT_FALSE(fc_loaded->isFrozen());
  EXPECT_EQ(fc_loaded->layer()->weights(), fc->layer()->weights());

  // The DLRM inputs are written with the same-type tag; its fc input is the node read first.
  EXPECT_EQ(loaded[1]->getState(), NodeState::Compiled);
  // Shared predecessors come back as the same object, not as copies.
  EXPECT_EQ(loaded[1]->getPredecessors()[0], loaded[0]);
  EXPECT_EQ(loaded[1]->outputDim(), 3);
  auto token_input =
      std::dynamic_pointer_cast<Input>(loaded[1]->getPredecessors()[1]->getPredecessors()[0]);
  ASSERT_NE(token_input, nullptr);
  // The token input was made with a range of {1, 3}, but the range is absent after loading, and
  // the summary shows only the dimension.
  EXPECT_FALSE(token_input->numNonzerosRange().has_value());
  std::ostringstream summary;
  token_input->summarize(summary, false);
  EXPECT_EQ(summary.str(), "tokens (Input): dim=50\n");

  EXPECT_EQ(loaded[2]->getState(), NodeState::PredecessorsSet);
  auto loaded_norm = std::dynamic_pointer_cast<LayerNormNode>(loaded[2]);
  EXPECT_FALSE(loaded_norm->config().betaRegularizer().has_value());
  EXPECT_EQ(loaded_norm->config().gammaRegularizer(), 3.0F);
  auto loaded_concat = std::dynamic_pointer_cast<ConcatenateNode>(loaded[2]->getPredecessors()[0]);
  // Two 8-wide predecessors give offsets 0, 8 and 16.
  EXPECT_EQ(loaded_concat->neuronOffsets(), (std::vector<uint32_t>{0, 8, 16}));
  EXPECT_EQ(loaded_concat->getPredecessors()[0], loaded[0]);
  EXPECT_EQ(loaded[3]->getPredecessors()[1], loaded_concat->getPredecessors()[1]);
  EXPECT_EQ(loaded[4]->getState(), NodeState::Constructed);
  EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<FullyConnectedNode>(loaded[4])->getSparsity(), 0.5F);

  // Saving the loaded nodes again must reproduce the original bytes exactly.
  EXPECT_EQ(saveNodes(loaded), saved);

  // Lengths 0 to 16 are tried one by one, then 18, 20 and so on in steps of about a sixteenth.
  // Every prefix shorter than the full stream must throw.
  for (size_t length = 0; length < saved.size(); length += 1 + length / 16) {
    EXPECT_ANY_THROW(loadNodes(saved.substr(0, length))) << "truncated to " << length;
  }
}

std::string withLength(const std::string& text) { return u64(text.size()) + text; }

std::string u32(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Only runtime_error is caught; any other exception escapes and fails the test, and a load that
// succeeds is reported as a failure.
void expectLoadError(const std::string& saved, const std::string& message) {
  try {
    loadNodes(saved);
    ADD_FAILURE() << "loaded; expected: " << message;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

// cereal hands out whatever object a reference id names: a cycle or an object of another kind
// reached the kernels half-built or under the wrong type.
TEST(NodeSave, CorruptedReferencesAreRefused) {
  // A dot product whose lhs refers to the dot product itself, still being read.
  const std::string cycle = u64(1) + u32(0x80000001) + withLength("lumora::tarn::DotProductNode") +
                            u32(0x80000001) + bytes({1}) + u32(1) + u32(1);
  // The message names the field and says that the object it refers to is still being read.
  expectLoadError(cycle,
                  "Unable to load DotProductNode: field 'lhs' refers to an object that is still "
                  "being read.");

  auto input = compiledInput(3);
  auto fc = compiledFc(input, 8, 1.0F, "fc_1");
  auto tokens = compiledInput(50, "tokens");
  auto embedding = EmbeddingNode::make(2, 8, 6, "sum");
  embedding->addInput(tokens);
  auto dlrm = DlrmAttentionNode::make();
  dlrm->setPredecessors(fc, embedding);
  // The fc node is the first object in this stream, which is why it has id 1 in the pattern below.
  const std::string saved = saveNodes({fc, dlrm});
  // fc_input: same-type tag and a reference to the fc node (id 1, the first object); then the
  // embedding's tag, whose id is redirected to the fc node as well.
  const std::string pattern = u32(0x40000000) + u32(1) + u32(0x40000000);
  const size_t position = saved.find(pattern);
  ASSERT_NE(position, std::string::npos);
  // The stream is cut right after the redirected id. The error therefore has to be raised when the
  // bad reference is read, before the reader needs more bytes.
  expectLoadError(saved.substr(0, position + pattern.size()) + u32(1),
                  "Unable to load DlrmAttentionNode: field 'embedding_input' refers to an object "
                  "of another class.");
  // Here only the fc input's tag and id are kept, and a value that is not a valid tag takes the
  // embedding's tag; the message reports that value in hex.
  expectLoadError(saved.substr(0, position + 8) + u32(0x12345678),
                  "Unable to load DlrmAttentionNode: field 'embedding_input' holds pointer tag "
                  "0x12345678 where an object of its declared class was expected.");
}

// The part every layer node saves: its name, the layer (first occurrence) and the byte saying
// the configuration is absent; the predecessor follows it.
template <class Layer>
std::string compiledLayerPart(const std::string& name, const Layer& layer) {
  // The layer is written to its own archive so that its bytes can be placed after the
  // first-occurrence tag.
  std::ostringstream layer_out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(layer_out);
    layer.save(archive);
  }
  return bytes({0}) + u64(name.size()) + name + u32(0x80000001) + layer_out.str() + bytes({1});
}

// A compiled layer node must come with its predecessor, and with a layer or a configuration.
TEST(NodeSave, LayerNodesWithoutPredecessorOrLayerAreRefused) {
  auto fc = compiledFc(compiledInput(3), 4, 1.0F, "fc_1");
  auto embedding = EmbeddingNode::make(2, 8, 6, "sum");
  embedding->addInput(compiledInput(50, "tokens"));
  embedding->setName("emb_1");
  embedding->compile();

  struct Case {
    std::shared_ptr<Node> node;
    std::string name;
    std::string layer_part;
    std::string message;
  };
  // The first two cases keep a valid layer and then give a null predecessor. The third writes a
  // null layer pointer and the byte for an absent configuration, so it is refused before the
  // predecessor is ever read.
  const std::vector<Case> cases = {
      {fc, "fc_1", compiledLayerPart("fc_1", *fc->layer()),
       "Unable to load FullyConnectedNode: a compiled node needs its predecessor."},
      {embedding, "emb_1", compiledLayerPart("emb_1", *embedding->layer()),
       "Unable to load EmbeddingNode: a compiled node needs its token input."},
      {fc, "fc_1", bytes({0}) + u64(4) + "fc_1" + u32(0) + bytes({1}),
       "Unable to load FullyConnectedNode: expected exactly one of a layer and a configuration."},
  };
  for (const Case& c : cases) {
    const std::string saved = saveNodes({c.node});
    // The body is found by its leading 0 byte, the name's length and the name; everything from
    // there on is replaced.
    const size_t body = saved.find(bytes({0}) + u64(c.name.size()) + c.name);
    ASSERT_NE(body, std::string::npos);
    // The body up to the predecessor, then a null predecessor.
    expectLoadError(saved.substr(0, body) + c.layer_part + u32(0), c.message);
  }
}

}  // namespace
}  // namespace lumora::tarn
