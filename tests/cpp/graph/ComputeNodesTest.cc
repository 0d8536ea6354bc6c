/*
 * Tests the dot-product, concatenation, layer-norm, DLRM interaction and embedding graph nodes in
 * one batch slot. Each test builds a node on predecessors compiled by the helpers and readies them
 * for batch processing. It then fills the predecessors' output vectors by hand, runs forward,
 * writes gradients into the node's output and backpropagates. It checks activations, the gradients
 * pushed back into the predecessors, summaries, and the exact messages of compile and wiring
 * errors. The order of compile, prepareForBatchProcessing, forward and backpropagate mirrors how
 * the nodes are driven elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "TestUtils.h"
#include "graph/GraphTestUtils.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/graph/nodes/ConcatenateNode.h"
#include "lumora/graph/nodes/DlrmAttentionNode.h"
#include "lumora/graph/nodes/DotProductNode.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/LayerNormNode.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/TarnBatch.h"

namespace lumora::tarn {
namespace {

using lumora::test::expectThrowsMessage;
using test::activations;
using test::compiledFc;
using test::compiledInput;
using test::fill;
using test::gradients;
using test::ids;

// Reference sigmoid for the expected dot-product outputs, which pass the raw dot product through
// it.
float sigmoid(float x) { return 1.0F / (1.0F + std::exp(-x)); }

// Wires, names, compiles and prepares the node for one sample with sparsity on, the order the node
// requires before forward can run.
std::shared_ptr<DotProductNode> compiledDot(const std::shared_ptr<Node>& lhs,
                                            const std::shared_ptr<Node>& rhs) {
  auto dot = DotProductNode::make();
  dot->setPredecessors(lhs, rhs);
  dot->setName("dot_product_1");
  dot->compile();
  dot->prepareForBatchProcessing(1, true);
  return dot;
}

TEST(DotProductNode, DenseOperandsAndTheirGradients) {
  auto input = compiledInput(3);
  auto lhs = compiledFc(input, 2, 1.0F, "fc_1");
  auto rhs = compiledFc(input, 2, 1.0F, "fc_2");
  lhs->prepareForBatchProcessing(1, true);
  rhs->prepareForBatchProcessing(1, true);
  auto dot = compiledDot(lhs, rhs);
  fill(lhs->getOutputVector(0), {1, 2});
  fill(rhs->getOutputVector(0), {3, 4});
  // Dot product is 1·3 + 2·4 = 11.
  dot->forward(0, nullptr);
  EXPECT_FLOAT_EQ(dot->getOutputVector(0).activations[0], sigmoid(11));
  dot->getOutputVector(0).gradients[0] = 0.5F;
  // The 0.5 written to the output is used as is, with no sigmoid derivative. Each operand gets 0.5
  // times the other operand: lhs 0.5·(3, 4) and rhs 0.5·(1, 2).
  dot->backpropagate(0);
  EXPECT_EQ(gradients(lhs->getOutputVector(0)), (std::vector<float>{1.5F, 2.0F}));
  EXPECT_EQ(gradients(rhs->getOutputVector(0)), (std::vector<float>{0.5F, 1.0F}));
}

TEST(DotProductNode, SparseOperandsAreSortedAndMatchedById) {
  auto input = compiledInput(3);
  auto lhs = compiledFc(input, 10, 0.2F, "fc_1");
  auto rhs = compiledFc(input, 10, 0.2F, "fc_2");
  lhs->prepareForBatchProcessing(1, true);
  rhs->prepareForBatchProcessing(1, true);
  auto dot = compiledDot(lhs, rhs);
  TarnVector& a = lhs->getOutputVector(0);
  TarnVector& b = rhs->getOutputVector(0);
  // fill takes the activations first, then the ids: a holds id 5 → 2 and id 1 → 1.
  fill(a, {2, 1}, {5, 1});
  fill(b, {3, 4}, {1, 7});
  // Forward sorts both operands by id in place. Only id 1 is shared, so the product is 1·3 = 3.
  dot->forward(0, nullptr);
  EXPECT_FLOAT_EQ(dot->getOutputVector(0).activations[0], sigmoid(3));
  EXPECT_EQ(ids(a), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(activations(a), (std::vector<float>{1, 2}));
  EXPECT_EQ(ids(b), (std::vector<uint32_t>{1, 7}));
  dot->getOutputVector(0).gradients[0] = 1.0F;
  dot->backpropagate(0);
  // Each matched id gets the other operand's value times the output gradient. Unmatched ids (5 in
  // a, 7 in b) get 0.
  EXPECT_EQ(gradients(a), (std::vector<float>{3, 0}));
  EXPECT_EQ(gradients(b), (std::vector<float>{1, 0}));

  // With ids {5, 2} there is no id in common with b's {1, 7}, so the product is 0 and the output
  // is sigmoid(0) = 0.5.
  fill(a, {2, 1}, {5, 2});
  dot->forward(0, nullptr);
  EXPECT_FLOAT_EQ(dot->getOutputVector(0).activations[0], 0.5F);
}

// Unequal operands made the kernels read past the shorter vector; inputs have no gradients.
TEST(DotProductNode, CompileRefusesOperandsItCannotMultiply) {
  auto input = compiledInput(3);
  auto fc_2 = compiledFc(input, 2, 1.0F, "fc_1");
  auto fc_3 = compiledFc(input, 3, 1.0F, "fc_2");
  auto unequal = DotProductNode::make();
  unequal->setPredecessors(fc_2, fc_3);
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { unequal->compile(); },
      "Error compiling graph: The operands of a DotProduct node must have equal dimensions, but "
      "found 2 and 3.");
  auto with_input = DotProductNode::make();
  with_input->setPredecessors(input, fc_3);
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { with_input->compile(); },
      "Error compiling graph: A DotProduct node cannot take an input node as an operand, as its "
      "vectors carry no gradients.");
  // A failed compile leaves the node in its pre-compile state.
  EXPECT_EQ(with_input->getState(), NodeState::PredecessorsSet);
}

TEST(ConcatenateNode, DenseAndSparseInputsGiveASparseOutput) {
  auto input = compiledInput(3);
  auto dense = compiledFc(input, 10, 1.0F, "fc_1");
  auto sparse = compiledFc(input, 20, 0.1F, "fc_2");
  dense->prepareForBatchProcessing(2, true);
  sparse->prepareForBatchProcessing(2, true);
  auto concat = ConcatenateNode::make();
  concat->setConcatenatedNodes({dense, sparse});
  concat->setName("concat_1");
  concat->compile();
  // Output width is the sum of the inputs' widths, 10 + 20.
  EXPECT_EQ(concat->outputDim(), 30);
  expectThrowsMessage<NodeStateMachineError>(
      [&] { concat->prepareForBatchProcessing(2, false); },
      "Node not in correct state for this operation: Input to concatenation contains a sparse "
      "vector but use_sparsity in this call to prepareForBatchProcessing is false.");
  // The refused prepare leaves the node compiled, so the next call with sparsity on succeeds.
  EXPECT_EQ(concat->getState(), NodeState::Compiled);
  concat->prepareForBatchProcessing(2, true);
  // All 10 dense neurons plus 20 × 0.1 = 2 active sparse neurons.
  EXPECT_EQ(concat->numNonzerosInOutput(), 12);

  std::vector<float> dense_values(10);
  for (int k = 0; k < 10; k++) {
    dense_values[k] = static_cast<float>(k);
  }
  fill(dense->getOutputVector(1), dense_values);
  fill(sparse->getOutputVector(1), {0.5F, 0.25F}, {17, 3});
  concat->forward(1, nullptr);
  const TarnVector& out = concat->getOutputVector(1);
  // Sparse ids are shifted by the dense width 10 (17 → 27, 3 → 13) and keep their order; no
  // sorting happens.
  EXPECT_EQ(ids(out), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 27, 13}));
  EXPECT_EQ(out.activations[3], 3.0F);
  EXPECT_EQ(out.activations[10], 0.5F);

  for (uint32_t k = 0; k < 12; k++) {
    out.gradients[k] = static_cast<float>(k + 1);
  }
  concat->backpropagate(1);
  // Gradients are copied back slot by slot: positions 10 and 11 go to the sparse input, and
  // position 9 carries 10 to dense neuron 9.
  EXPECT_EQ(gradients(sparse->getOutputVector(1)), (std::vector<float>{11, 12}));
  EXPECT_EQ(dense->getOutputVector(1).gradients[9], 10.0F);

  std::ostringstream summary;
  concat->summarize(summary, true);
  EXPECT_EQ(summary.str(), "(fc_1, fc_2) -> concat_1 (Concatenate)\n");
}

TEST(ConcatenateNode, WiringErrors) {
  auto input = compiledInput(3);
  auto fc = compiledFc(input, 4, 1.0F, "fc_1");
  auto concat = ConcatenateNode::make();
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { concat->setConcatenatedNodes({fc}); },
      "Error compiling graph: Must concatenate at least two nodes, found 1");
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { concat->setConcatenatedNodes({fc, input}); },
      "Error compiling graph: Cannot directly concatenate with an input node");
  // Offsets were summed in 32 bits and wrapped.
  auto wide = FullyConnectedNode::make(1ULL << 31, "relu");
  expectThrowsMessage<NodeStateMachineError>(
      [&] { concat->setConcatenatedNodes({wide, wide, fc}); },
      "Node not in correct state for this operation: Sum of input node dimensions must be less "
      "than UINT32_MAX: 4294967295, but was 4294967300");
  // A refused wiring leaves the node unwired, so a valid call right after still succeeds.
  EXPECT_EQ(concat->getState(), NodeState::Constructed);
  concat->setConcatenatedNodes({fc, fc});
  // Offsets are running sums of the input widths, with the total as the last entry.
  EXPECT_EQ(concat->neuronOffsets(), (std::vector<uint32_t>{0, 4, 8}));
  expectThrowsMessage<NodeStateMachineError>(
      [&] { concat->setConcatenatedNodes({fc, fc}); },
      "Node not in correct state for this operation: Have already set the incoming concatenated "
      "nodes for this concatenation layer");
}

TEST(LayerNormNode, NormalisesAndBackpropagatesPerPosition) {
  auto input = compiledInput(3);
  auto fc = compiledFc(input, 3, 1.0F, "fc_1");
  fc->prepareForBatchProcessing(1, true);
  auto norm = LayerNormNode::make();
  norm->addPredecessor(fc);
  norm->setName("layer_norm_1");
  norm->compile();
  norm->prepareForBatchProcessing(1, true);
  // Mean 1 and variance (1 + 1 + 4)/3 = 2, so the outputs are (x − 1)/√(2 + 1e-5), roughly −0.7071
  // and 1.4142.
  fill(fc->getOutputVector(0), {0, 0, 3});
  norm->forward(0, nullptr);
  const std::vector<float> expected_out{-0.707102F, -0.707102F, 1.414204F};
  const std::vector<float> expected_factor{0.392835F, 0.392835F, 0.157136F};
  TarnVector& out = norm->getOutputVector(0);
  // Every output gradient is set to 1 before backpropagating. The expected input gradients are the
  // values the kernel produces for that case.
  for (int k = 0; k < 3; k++) {
    EXPECT_NEAR(out.activations[k], expected_out[k], 1e-5);
    out.gradients[k] = 1.0F;
  }
  norm->backpropagate(0);
  for (int k = 0; k < 3; k++) {
    EXPECT_NEAR(fc->getOutputVector(0).gradients[k], expected_factor[k], 1e-5);
  }

  std::ostringstream detailed;
  norm->summarize(detailed, true);
  // The detailed summary adds the default epsilon and regularizer settings, and the plain one
  // leaves them out.
  EXPECT_EQ(detailed.str(),
            "fc_1 -> layer_norm_1 (LayerNorm) , epsilon=1e-05, beta_regularizer=0, "
            "gamma_regularizer=1)\n");
  std::ostringstream plain;
  norm->summarize(plain, false);
  EXPECT_EQ(plain.str(), "fc_1 -> layer_norm_1 (LayerNorm) \n");
  expectThrowsMessage<NodeStateMachineError>(
      [&] { norm->addPredecessor(fc); },
      "Node not in correct state for this operation: Predecessor Node has already been set for "
      "this Normalization Layer. ");
}

TEST(LayerNormNode, ConstantAndSparseInputs) {
  auto input = compiledInput(3);
  auto sparse = compiledFc(input, 20, 0.1F, "fc_1");
  sparse->prepareForBatchProcessing(1, true);
  // Config arguments are epsilon, then the two factors that give the constant output 0.5 × 2.0
  // below.
  auto norm = LayerNormNode::make(NormalizationLayerConfig(1e-5F, 0.5F, 2.0F));
  norm->addPredecessor(sparse);
  norm->compile();
  norm->prepareForBatchProcessing(1, false);
  // Two active neurons, both 4, at ids 12 and 3, so the variance is 0.
  fill(sparse->getOutputVector(0), {4, 4}, {12, 3});
  norm->forward(0, nullptr);
  // Variance 0: gamma × beta everywhere, and a sparse output with the predecessor's ids.
  EXPECT_EQ(activations(norm->getOutputVector(0)), (std::vector<float>{1.0F, 1.0F}));
  // The ids keep the predecessor's unsorted order even though this prepare asked for no sparsity.
  EXPECT_EQ(ids(norm->getOutputVector(0)), (std::vector<uint32_t>{12, 3}));
}

// The kernels write gradients into the predecessor's vectors, which an input does not have.
TEST(LayerNormNode, CompileRefusesAnInputPredecessor) {
  auto input = compiledInput(3);
  auto norm = LayerNormNode::make();
  norm->addPredecessor(input);
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { norm->compile(); },
      "Error compiling graph: A LayerNormalization node cannot directly follow an input node, "
      "whose vectors carry no gradients.");
}

TEST(DlrmAttentionNode, ChunkAndPairInteractions) {
  auto input = compiledInput(3);
  auto fc = compiledFc(input, 16, 1.0F, "fc_1");
  fc->prepareForBatchProcessing(1, true);
  auto tokens = compiledInput(100, "tokens");
  auto embedding = EmbeddingNode::make(3, 16, 8, "sum");
  embedding->addInput(tokens);
  embedding->setName("embedding_1");
  embedding->compile();
  embedding->prepareForBatchProcessing(1, true);
  auto dlrm = DlrmAttentionNode::make();
  dlrm->setPredecessors(fc, embedding);
  dlrm->setName("dlrm_1");
  dlrm->compile();
  // The embedding's 3 lookups of 16 floats become 3 chunks whose width matches the 16-wide fully
  // connected output.
  EXPECT_EQ(dlrm->numEmbeddingChunks(), 3);
  EXPECT_EQ(dlrm->chunkSize(), 16);
  // 3 products of the dense vector with each chunk plus 3 products of chunk pairs: c(c + 1)/2 = 6
  // for c = 3.
  EXPECT_EQ(dlrm->outputDim(), 6);
  dlrm->prepareForBatchProcessing(1, true);

  // u = e_0 (unit vector), chunk k = (k + 1) × (1, 1, ..., 1).
  std::vector<float> u(16, 0.0F);
  u[0] = 1.0F;
  std::vector<float> e(48);
  for (int i = 0; i < 48; i++) {
    // i / 16 is the chunk index, so chunk k holds k + 1 in every slot.
    e[i] = static_cast<float>(i / 16 + 1);
  }
  fill(fc->getOutputVector(0), u);
  fill(embedding->getOutputVector(0), e);
  dlrm->forward(0, nullptr);
  // u · chunk k = k + 1. The pairs (0,1), (0,2) and (1,2) give 16·1·2, 16·1·3 and 16·2·3.
  EXPECT_EQ(activations(dlrm->getOutputVector(0)),
            (std::vector<float>{1, 2, 3, 16 * 2, 16 * 3, 16 * 6}));

  TarnVector& out = dlrm->getOutputVector(0);
  for (int k = 0; k < 6; k++) {
    out.gradients[k] = k == 4 ? 1.0F : 0.0F;  // pair (0, 2) only
  }
  dlrm->backpropagate(0);
  const TarnVector& e_out = embedding->getOutputVector(0);
  EXPECT_EQ(e_out.gradients[0], 3.0F);   // chunk 0 += chunk 2
  EXPECT_EQ(e_out.gradients[16], 0.0F);  // chunk 1 untouched
  EXPECT_EQ(e_out.gradients[32], 1.0F);  // chunk 2 += chunk 0

  std::ostringstream summary;
  dlrm->summarize(summary, false);
  EXPECT_EQ(summary.str(),
            "(fc_1, embedding_1) -> dlrm_1(DLRMDotProductFeatureInteraction): output_dim=6 "
            "num_embedding_chunks=3\n");
}

// c(c + 1)/2 wrapped 32 bits above c = 92681.
TEST(DlrmAttentionNode, RefusesAnOutputBeyond32Bits) {
  auto dlrm = DlrmAttentionNode::make();
  // This valid wiring sets outputDim to 6 before the failing call.
  dlrm->setPredecessors(FullyConnectedNode::make(16, "relu"), EmbeddingNode::make(3, 16, 8, "sum"));
  auto embedding = EmbeddingNode::make(100000, 1, 10, "sum");
  expectThrowsMessage<GraphCompilationFailure>(
      [&] { dlrm->setPredecessors(FullyConnectedNode::make(1, "relu"), embedding); },
      "Error compiling graph: DLRMFeatureInteractionNode with 100000 embedding chunks would have "
      "output dimension 5000050000, which exceeds 4294967295.");
  // The new inputs stay, the sizes of the last good wiring too.
  EXPECT_EQ(dlrm->getPredecessors()[1], embedding);
  EXPECT_EQ(dlrm->outputDim(), 6);
}

TEST(EmbeddingNode, EmbedsTheTokensOfItsInput) {
  auto tokens = Input::makeTokenInput(100, {1, 3});
  tokens->setName("tokens");
  tokens->compile();
  // 2 lookups × 4 floats per token, with room for 3 tokens, gives 24 outputs.
  auto embedding = EmbeddingNode::make(2, 4, 6, "concat", 3);
  EXPECT_EQ(embedding->outputDim(), 24);
  embedding->addInput(tokens);
  embedding->setName("embedding_1");
  embedding->compile();
  embedding->initOptimizer();
  embedding->prepareForBatchProcessing(1, true);
  // Only tokens 7 and 9 are given, so the third 8-float token slot, starting at 16, is left empty.
  TarnBatch batch({TarnVector::makeSparseVector({7, 9}, {1.0F, 1.0F})});
  tokens->setInputs(batch);
  embedding->forward(0, nullptr);
  TarnVector& out = embedding->getOutputVector(0);
  ASSERT_EQ(out.len, 24);
  EXPECT_EQ(out.activations[16], 0.0F);  // no third token: its slices stay 0
  for (uint32_t k = 0; k < out.len; k++) {
    out.gradients[k] = 1.0F;
  }
  embedding->backpropagate(0);
  float total = 0.0F;
  // Sums the embedding block's gradient, which should equal the number of gradient-carrying floats
  // since every output gradient is 1.
  for (float g : embedding->layer()->getRawEmbeddingBlockGradient()) {
    total += g;
  }
  EXPECT_EQ(total, 16.0F);  // two tokens × two lookups × four floats
  std::ostringstream summary;
  embedding->summarize(summary, false);
  // rfind from position 0 checks only that the summary begins with this prefix.
  EXPECT_EQ(summary.str().rfind("tokens -> embedding_1: (Embedding):", 0), 0);
}

}  // namespace
}  // namespace lumora::tarn
