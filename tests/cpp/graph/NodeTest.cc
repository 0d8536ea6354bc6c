/*
 * Checks the state machine that every graph node kind shares. Each kind is built, wired to
 * predecessors, named and compiled, then prepared for a batch, and the tests assert which calls
 * each state refuses and with which message. A shared Predecessors fixture supplies compiled
 * upstream nodes, so every kind under test can be wired the same way. The lifeCycleCases table
 * pairs a factory with a wiring lambda and the expected count of internal fully connected layers.
 * Further cases cover Input's own path through setInputs, refusal of null predecessors, DLRM
 * dimension mismatch, zero-width outputs and the checks on incoming batches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "graph/GraphTestUtils.h"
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

using lumora::test::expectThrowsMessage;
using test::compiledFc;
using test::compiledInput;

// Every NodeStateMachineError message checked here starts with this prefix, and expectStateError
// appends the case-specific text.
const std::string kStatePrefix = "Node not in correct state for this operation: ";

// Builds batch_size dense vectors of length dim with every value 1. For example, denseBatch(2, 3)
// gives two vectors {1, 1, 1}, which fits a compiled Input of dim 3.
TarnBatch denseBatch(uint32_t batch_size, uint32_t dim) {
  std::vector<TarnVector> vectors;
  for (uint32_t i = 0; i < batch_size; i++) {
    vectors.push_back(TarnVector::makeDenseVector(std::vector<float>(dim, 1.0F)));
  }
  return TarnBatch(std::move(vectors));
}

// Builds one sparse vector per sample whose active indices are that sample's tokens, each with
// value 1, so a vector's nonzero count equals its sample's length.
TarnBatch tokenBatch(const std::vector<std::vector<uint32_t>>& tokens) {
  std::vector<TarnVector> vectors;
  for (const auto& sample : tokens) {
    vectors.push_back(
        TarnVector::makeSparseVector(sample, std::vector<float>(sample.size(), 1.0F)));
  }
  return TarnBatch(std::move(vectors));
}

/// Predecessors shared by the life-cycle cases, compiled and prepared for 8 samples.
struct Predecessors {
  // Member initializers run in declaration order before this body, so input exists before fc_a and
  // fc_b are built on it. Both are prepared for the same 8 samples that each node under test is
  // prepared for later.
  Predecessors() {
    fc_a->prepareForBatchProcessing(8, false);
    fc_b->prepareForBatchProcessing(8, false);
  }
  std::shared_ptr<Input> input = compiledInput(8);
  std::shared_ptr<FullyConnectedNode> fc_a = compiledFc(input, 16, 1.0F, "fc_a");
  std::shared_ptr<FullyConnectedNode> fc_b = compiledFc(input, 16, 1.0F, "fc_b");
  // Token input of dimension 100 accepting 1 to 4 nonzeros per sample, in the same (dim, {min,
  // max}) form as makeTokenInput(5, {2, 5}) in the Input test.
  std::shared_ptr<Input> tokens = Input::makeTokenInput(100, {1, 4});
  // The immediately invoked lambda compiles tokens and then the embedding during member
  // initialization; tokens is declared above, so it is already built. The embedding's 16 outputs
  // are a multiple of fc_a's 16, which the DLRM case needs.
  std::shared_ptr<EmbeddingNode> embedding = [this] {
    auto node = EmbeddingNode::make(3, 16, 10, "sum");
    tokens->compile();
    node->addInput(tokens);
    node->compile();
    return node;
  }();
};

// One row of the life-cycle table. kind is the expected type() string, make builds an unwired
// node, and wire connects that node to a Predecessors fixture. num_fc_layers is how many internal
// fully connected layers the compiled node exposes.
struct LifeCycleCase {
  std::string kind;
  std::function<std::shared_ptr<Node>()> make;
  std::function<void(const std::shared_ptr<Node>&, Predecessors&)> wire;
  size_t num_fc_layers;
};

// Only the fc kind reports an internal fully connected layer (1), while every other kind reports
// 0. Each wire lambda casts down to the concrete type because the wiring method differs per kind.
std::vector<LifeCycleCase> lifeCycleCases() {
  return {
      {"fc", [] { return FullyConnectedNode::make(4, "relu"); },
       [](const std::shared_ptr<Node>& node, Predecessors& p) {
         std::dynamic_pointer_cast<FullyConnectedNode>(node)->addPredecessor(p.fc_a);
       },
       1},
      {"embedding", [] { return EmbeddingNode::make(2, 4, 8, "avg"); },
       [](const std::shared_ptr<Node>& node, Predecessors& p) {
         std::dynamic_pointer_cast<EmbeddingNode>(node)->addInput(p.tokens);
       },
       0},
      {"concat", [] { return ConcatenateNode::make(); },
       [](const std::shared_ptr<Node>& node, Predecessors& p) {
         std::dynamic_pointer_cast<ConcatenateNode>(node)->setConcatenatedNodes({p.fc_a, p.fc_b});
       },
       0},
      {"layer_norm", [] { return LayerNormNode::make(); },
       [](const std::shared_ptr<Node>& node, Predecessors& p) {
         std::dynamic_pointer_cast<LayerNormNode>(node)->addPredecessor(p.fc_a);
       },
       0},
      {"dot_product", [] { return DotProductNode::make(); },
       [](const std::shared_ptr<Node>& node, Predecessors& p) {
         std::dynamic_pointer_cast<DotProductNode>(node)->setPredecessors(p.fc_a, p.fc_b);
       },
       0},
      {"dlrm_feature_interaction", [] { return DlrmAttentionNode::make(); },
       [](const std::shared_ptr<Node>& node, Predecessors& p) {
         // DLRM takes a dense operand and an embedding operand; 16 divides 16, so the multiple-of
         // check that InvalidStatesOfTheDlrmKind trips passes here.
         std::dynamic_pointer_cast<DlrmAttentionNode>(node)->setPredecessors(p.fc_a, p.embedding);
       },
       0},
  };
}

// Expects fn to throw NodeStateMachineError whose message is exactly the shared prefix followed by
// text.
void expectStateError(const std::function<void()>& fn, const std::string& text) {
  expectThrowsMessage<NodeStateMachineError>(fn, kStatePrefix + text);
}

// The checks follow the states in order: Constructed, PredecessorsSet, Compiled,
// PreparedForBatchProcessing. At each step, the test calls something the next state allows and
// expects it to be refused.
TEST(Node, EveryKindWalksTheFourStatesBehindItsGuards) {
  for (const LifeCycleCase& c : lifeCycleCases()) {
    SCOPED_TRACE(c.kind);
    // A fresh fixture per case, so no kind is wired to nodes that an earlier case used.
    Predecessors predecessors;
    std::shared_ptr<Node> node = c.make();
    EXPECT_EQ(node->type(), c.kind);
    EXPECT_EQ(node->getState(), NodeState::Constructed);
    expectStateError([&] { node->getPredecessors(); },
                     "Cannot get the predecessors for this layer because they have not been set "
                     "yet");

    c.wire(node, predecessors);
    EXPECT_EQ(node->getState(), NodeState::PredecessorsSet);
    EXPECT_FALSE(node->getPredecessors().empty());
    expectStateError([&] { node->name(); }, "Can only get the name of a node after compiling");
    expectStateError([&] { node->getInternalFullyConnectedLayers(); },
                     "Cannot call getInternalFullyConnectedLayers before calling compile.");
    expectStateError([&] { node->prepareForBatchProcessing(8, false); },
                     "Cannot call prepareForBatchProcessing before calling compile.");
    // Before preparation a node reports zero output vectors rather than throwing.
    EXPECT_EQ(node->numOutputVectors(), 0);

    // The name is set while still wired-but-uncompiled; name() can only read it back once compile
    // has run.
    node->setName(c.kind + "_1");
    node->compile();
    EXPECT_EQ(node->getState(), NodeState::Compiled);
    EXPECT_EQ(node->name(), c.kind + "_1");
    EXPECT_EQ(node->getInternalFullyConnectedLayers().size(), c.num_fc_layers);
    expectStateError([&] { node->numNonzerosInOutput(); },
                     "Must call prepareForBatchProcessing before calling numNonzerosInOutput.");

    // Preparing for 8 samples gives one output vector per sample. Because the second argument is
    // false, every output neuron is counted, so nonzeros equal outputDim.
    node->prepareForBatchProcessing(8, false);
    EXPECT_EQ(node->getState(), NodeState::PreparedForBatchProcessing);
    EXPECT_EQ(node->numOutputVectors(), 8);
    EXPECT_EQ(node->numNonzerosInOutput(), node->outputDim());
    // A second preparation with a smaller batch is accepted and resizes to 4 vectors; the last of
    // them, index 3, carries gradients.
    node->prepareForBatchProcessing(4, false);
    EXPECT_EQ(node->numOutputVectors(), 4);
    EXPECT_TRUE(node->getOutputVector(3).hasGradients());
  }
}

// An input has no predecessors to set, so it starts in PredecessorsSet rather than Constructed.
TEST(Node, InputStartsWiredAndCountsAsPreparedOnceItHoldsABatch) {
  auto input = Input::make(0);
  EXPECT_EQ(input->getState(), NodeState::PredecessorsSet);
  std::ostringstream summary;
  input->summarize(summary, false);
  EXPECT_EQ(summary.str(), " (Input): dim=0\n");
  // A zero-dimension input is accepted at construction and refused only at compile.
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { input->compile(); },
      "Error compiling graph: Cannot have input layer with dimension 0.");
  expectThrowsMessage<std::logic_error>([&] { input->initOptimizer(); },
                                        "Should not call initOptimizer() on Input node");

  // compiledInput returns an input already in the Compiled state.
  auto compiled = compiledInput(3);
  EXPECT_EQ(compiled->getState(), NodeState::Compiled);
  expectStateError([&] { compiled->prepareForBatchProcessing(2, false); },
                   "Should never call prepareForBatchProcessing on Input (instead should call "
                   "setInputs).");
  // setInputs moves the input to PreparedForBatchProcessing. The output vectors are the batch's
  // own objects, as the address comparison shows, so the batch must outlive their use.
  TarnBatch batch = denseBatch(2, 3);
  compiled->setInputs(batch);
  EXPECT_EQ(compiled->getState(), NodeState::PreparedForBatchProcessing);
  EXPECT_EQ(&compiled->getOutputVector(1), &batch[1]);
  // An input's nonzero count depends on each batch, so it cannot be reported ahead of time.
  expectThrowsMessage<std::logic_error>(
      [&] { compiled->numNonzerosInOutput(); },
      "Cannot know ahead of time the number of nonzeros in the output of an Input layer.");

  // A batch set on an input that was never compiled is an impossible state.
  auto uncompiled = Input::make(3);
  // setInputs itself accepts the uncompiled input; the inconsistency only surfaces when getState
  // is called.
  uncompiled->setInputs(batch);
  expectStateError([&] { uncompiled->getState(); }, "InputNode is in an invalid internal state");
}

// A null predecessor used to be stored (or dereferenced): every wiring call refuses it before it
// changes anything, so the node stays unwired and a later wiring succeeds.
TEST(Node, NullPredecessorsAreRefusedBeforeAnythingChanges) {
  // The fixture gives valid operands for the mixed cases below, which put a null in only one slot.
  Predecessors p;
  auto fc = FullyConnectedNode::make(4, "relu");
  auto embedding = EmbeddingNode::make(2, 4, 8, "avg");
  auto concat = ConcatenateNode::make();
  auto layer_norm = LayerNormNode::make();
  auto dot = DotProductNode::make();
  auto dlrm = DlrmAttentionNode::make();
  struct Case {
    std::shared_ptr<Node> node;
    std::function<void()> wire_null;
    std::string message;
  };
  // Dot product and DLRM each appear twice, once with a null in each slot.
  const std::vector<Case> cases = {
      {fc, [&] { fc->addPredecessor(nullptr); },
       "FullyConnectedNode cannot take a null predecessor."},
      {embedding, [&] { embedding->addInput(nullptr); },
       "EmbeddingNode cannot take a null token input."},
      {concat, [&] { concat->setConcatenatedNodes({p.fc_a, nullptr}); },
       "ConcatenateNode cannot concatenate a null node."},
      {layer_norm, [&] { layer_norm->addPredecessor(nullptr); },
       "LayerNormNode cannot take a null predecessor."},
      {dot, [&] { dot->setPredecessors(p.fc_a, nullptr); },
       "DotProductNode cannot take a null operand."},
      {dot, [&] { dot->setPredecessors(nullptr, p.fc_b); },
       "DotProductNode cannot take a null operand."},
      {dlrm, [&] { dlrm->setPredecessors(p.fc_a, nullptr); },
       "DlrmAttentionNode cannot take a null input."},
      {dlrm, [&] { dlrm->setPredecessors(nullptr, p.embedding); },
       "DlrmAttentionNode cannot take a null input."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectThrowsMessage<std::invalid_argument>(c.wire_null, c.message);
    // The node must still be Constructed after the refusal, so no partial wiring was kept.
    EXPECT_EQ(c.node->getState(), NodeState::Constructed);
  }
  fc->addPredecessor(p.fc_a);
  embedding->addInput(p.tokens);
  concat->setConcatenatedNodes({p.fc_a, p.fc_b});
  layer_norm->addPredecessor(p.fc_a);
  dot->setPredecessors(p.fc_a, p.fc_b);
  dlrm->setPredecessors(p.fc_a, p.embedding);
  // dot and dlrm appear twice in cases, so they are checked twice against the same node.
  for (const Case& c : cases) {
    EXPECT_EQ(c.node->getState(), NodeState::PredecessorsSet);
  }
}

// Without predecessors DLRM has no output dimension to derive.
TEST(Node, InvalidStatesOfTheDlrmKind) {
  Predecessors p;
  auto dlrm = DlrmAttentionNode::make();
  expectStateError([&] { dlrm->outputDim(); },
                   "Cannot get the output dimension of DlrmAttentionNode before setting "
                   "predecessors.");
  // 40 is not a multiple of fc_a's 16 (40 / 16 = 2.5), so wiring is refused.
  auto embedding_40 = EmbeddingNode::make(1, 40, 8, "sum");
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { dlrm->setPredecessors(p.fc_a, embedding_40); },
      "Error compiling graph: Output dimension of EmbeddingNode must be a multiple of the output "
      "dimension of FullyConnectedNode in DLRMFeatureInteractionNode");
  // Unlike the null refusals, this failed wiring leaves a node whose getState and name both throw.
  expectStateError([&] { dlrm->getState(); },
                   "DLRMFeatureInteractionNode is in an invalid internal state");
  expectStateError([&] { dlrm->name(); },
                   "DLRMFeatureInteractionNode is in an invalid internal state");
}

// One neuron with 0.5 as compiledFc's third argument. Dense preparation keeps the neuron, while
// sparse preparation (second argument true) leaves zero width, and the error names the node by its
// name.
TEST(Node, ZeroLengthOutputNamesTheNode) {
  auto input = compiledInput(4);
  auto fc = compiledFc(input, 1, 0.5F, "fc_1");
  fc->prepareForBatchProcessing(2, false);  // dense: one neuron
  expectThrowsMessage<std::runtime_error>(
      [&] { fc->prepareForBatchProcessing(2, true); },
      "Node: 'fc_1' allocated with output dimension=0. Please check that the the dimensions of "
      "nodes are nonzero, and that the dimension will be nonzero after applying sparsity.");
  // The check comes after allocating: the node stays prepared.
  EXPECT_EQ(fc->getState(), NodeState::PreparedForBatchProcessing);
}

// A refused batch must leave the earlier batch in place; the address checks after each refusal
// show the good batch is still the output.
TEST(Input, SetInputsChecksEveryVectorAndKeepsTheOldBatchOnFailure) {
  const std::string prefix = "We found an Input TarnVector larger than the expected input dim: ";
  auto input = compiledInput(5);
  TarnBatch good = denseBatch(1, 5);
  input->setInputs(good);

  // A dense vector one longer than the input dim of 5 is refused.
  TarnBatch long_dense = denseBatch(1, 6);
  expectThrowsMessage<std::invalid_argument>(
      [&] { input->setInputs(long_dense); },
      prefix + "Received dense TarnVector with dimension=6, but was supposed to have dimension=5");
  // Valid ids for dim 5 are 0 to 4. The first sample is fine but the second holds 5, so the whole
  // batch is refused: every vector is checked, not only the first.
  TarnBatch id_at_dim = tokenBatch({{1}, {5}});
  expectThrowsMessage<std::invalid_argument>(
      [&] { input->setInputs(id_at_dim); },
      prefix + "Received sparse TarnVector with active_neuron=5 but was supposed to have=5");
  EXPECT_EQ(&input->getOutputVector(0), &good[0]);

  // Token input of dim 5 accepting 2 to 5 nonzeros per sample; {0, 1} and {0, 1, 2, 3, 4} sit at
  // the two ends of that range.
  auto tokens = Input::makeTokenInput(5, {2, 5});
  tokens->compile();
  TarnBatch in_range = tokenBatch({{0, 1}, {0, 1, 2, 3, 4}});
  tokens->setInputs(in_range);
  // One sample is too short (1 nonzero) and one is too long (6). The second repeats index 4, so
  // only its count breaks the bound, not any id.
  for (const auto& [sample, len] : std::vector<std::pair<std::vector<uint32_t>, int>>{
           {{0}, 1}, {{0, 1, 2, 3, 4, 4}, 6}}) {
    TarnBatch batch = tokenBatch({sample});
    expectThrowsMessage<std::invalid_argument>(
        [&] { tokens->setInputs(batch); },
        prefix + "Received TarnVector with len " + std::to_string(len) +
            " but was expected to have between 2 and 5 nonzeros.");
  }
  EXPECT_EQ(&tokens->getOutputVector(1), &in_range[1]);
}

}  // namespace
}  // namespace lumora::tarn
