/*
 * Tests a fully connected graph node across its states: sparsity checks at construction, guards
 * that refuse calls before compilation, batch preparation that sizes output vectors by sparsity, a
 * forward and backward pass, and saving, loading and hash-table swaps. Each test builds compiled
 * nodes with the compiledInput and compiledFc helpers, then checks returned values or exact
 * exception messages. The ParameterReference test checks that views over the layer's arrays read
 * and write the live layer, while copyTo hands out a separate copy.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "TestUtils.h"
#include "graph/GraphTestUtils.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/python/ParameterReference.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/TarnBatch.h"

namespace lumora::tarn {
namespace {

using lumora::test::expectThrowsMessage;
using lumora::test::TempDir;
using python::ParameterReference;
using test::compiledFc;
using test::compiledInput;

// Every NodeStateMachineError message starts with this prefix, and each case appends its
// node-specific text.
const std::string kStatePrefix = "Node not in correct state for this operation: ";

TEST(FullyConnectedNode, SparsityDecidesTheOutputVectors) {
  auto input = compiledInput(3);
  auto fc = compiledFc(input, 100, 0.1F, "fc_1");
  // The second argument decides whether the configured sparsity applies: with false the output is
  // dense with all 100 neurons, and with true it holds 100 × 0.1 = 10 nonzeros.
  fc->prepareForBatchProcessing(2, false);
  EXPECT_TRUE(fc->getOutputVector(0).isDense());
  EXPECT_EQ(fc->numNonzerosInOutput(), 100);
  fc->prepareForBatchProcessing(2, true);
  EXPECT_FALSE(fc->getOutputVector(0).isDense());
  EXPECT_EQ(fc->numNonzerosInOutput(), 10);
  // The stored sparsity stays 0.1 whichever mode the latest preparation used.
  EXPECT_FLOAT_EQ(fc->getSparsity(), 0.1F);
}

TEST(FullyConnectedNode, SparsityIsCheckedBeforeTuning) {
  // Zero, a negative, NaN and a value above one all fall outside (0, 1], and the check must reject
  // NaN too, although NaN fails every comparison.
  for (float sparsity : {0.0F, -1.0F, NAN, 1.5F}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { FullyConnectedNode::make(3, sparsity, "relu"); },
        "Layer sparsity must be in the range (0.0, 1.0].");
  }
}

TEST(FullyConnectedNode, NoInputGradientsAfterAnInput) {
  auto input = compiledInput(3);
  auto fc = compiledFc(input, 4, 1.0F, "fc_1");
  // The optimizer is set up before the pass; the weight gradients checked at the end live in it.
  fc->initOptimizer();
  fc->prepareForBatchProcessing(1, true);
  TarnBatch batch({TarnVector::makeDenseVector({1, 2, 3})});
  input->setInputs(batch);
  fc->forward(0, nullptr);
  // Seeding one output gradient by hand drives backpropagation without a loss function.
  fc->getOutputVector(0).gradients[0] = 1.0F;
  fc->backpropagate(0);
  // The predecessor is an Input node, so the batch vector gets no gradients, while the weight
  // gradient below shows backpropagation still reached the layer.
  EXPECT_FALSE(batch[0].hasGradients());
  EXPECT_EQ(fc->layer()->weightOptimizer()->gradients[0], 1.0F);
}

TEST(FullyConnectedNode, GuardedOperationsBeforeCompile) {
  // The node is made but never compiled, so every case below hits the state guard.
  auto fc = FullyConnectedNode::make(4, "relu");
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { fc->setSparsity(0.5F, true, false); },
       "FullyConnectedNode must be in a compiled state to call setSparsity"},
      {[&] { fc->getHashTable(); },
       "FullyConnectedNode must be in a compiled state to call getHashTable."},
      {[&] { fc->setHashTable(nullptr, nullptr); },
       "FullyConnectedNode must be in a compiled state to call setHashTable."},
      {[&] { fc->getBiasesPtr(); },
       "FullyConnectedNode must be in a compiled state to call getBiasesPtr."},
      {[&] { fc->saveParameters("unused"); },
       "FullyConnectedNode must be in a compiled state to call saveParameters."},
      {[&] { fc->loadParameters("unused"); },
       "FullyConnectedNode must be in a compiled state to call loadParameters."},
      {[&] { fc->disableSparseParameterUpdates(); },
       "Cannot call disable_sparse_parameter_updates until the model containing the node is "
       "compiled."},
      {[&] { fc->saveWithOptimizer(true); },
       "Cannot call saveWithOptimizer until the model containing the node is compiled."},
      {[&] {
         // A reference over an uncompiled node fails earlier, while it looks up predecessors that
         // were never set.
         ParameterReference::ofFullyConnected(fc,
                                              ParameterReference::Array::FullyConnectedWeights);
       },
       "Cannot get the predecessors for this layer because they have not been set yet"},
  };
  for (const auto& [call, text] : cases) {
    expectThrowsMessage<NodeStateMachineError>(call, kStatePrefix + text);
  }
  // An EmbeddingNode applies the same guard through its own weight-gradient getter.
  auto embedding = EmbeddingNode::make(1, 4, 4, "sum");
  expectThrowsMessage<NodeStateMachineError>(
      [&] {
        ParameterReference::ofEmbedding(embedding,
                                        ParameterReference::Array::EmbeddingWeightGradients);
      },
      kStatePrefix + "EmbeddingNode must be in a compiled state to call getWeightGradientsPtr.");
}

TEST(FullyConnectedNode, LoadParametersChecksTheLayerItReplaces) {
  TempDir dir;
  auto input = compiledInput(3);
  auto fc_5 = compiledFc(input, 5, 1.0F, "fc_5");
  auto fc_4 = compiledFc(input, 4, 1.0F, "fc_4");
  auto other_4 = compiledFc(input, 4, 1.0F, "other_4");
  // One saved file comes from a layer of a different width and one from a layer of the same width.
  fc_5->saveParameters(dir.file("fc_5"));
  other_4->saveParameters(dir.file("other_4"));

  // This snapshot proves that a refused load leaves the weights as they were.
  const std::vector<float> before = fc_4->layer()->weights();
  expectThrowsMessage<std::logic_error>(
      [&] { fc_4->loadParameters(dir.file("fc_5")); },
      "Cannot load parameters from FullyConnected layer with dim=5into FullyConnected layer "
      "with dim=4.");
  EXPECT_EQ(fc_4->layer()->weights(), before);

  // The view is taken before the load; reading it afterwards shows it follows the live layer
  // rather than values copied at creation.
  auto view = ParameterReference::ofFullyConnected(
      fc_4, ParameterReference::Array::FullyConnectedWeights);
  fc_4->loadParameters(dir.file("other_4"));
  EXPECT_EQ(fc_4->layer()->weights(), other_4->layer()->weights());
  std::vector<float> seen(view.size());
  view.copyTo(seen.data());
  EXPECT_EQ(seen, other_4->layer()->weights());

  // A prepared node keeps vectors sized by its sparse dimension.
  auto sparse = compiledFc(input, 4, 0.5F, "sparse_4");
  // Preparing with sparsity on gives a sparse dimension of 4 × 0.5 = 2, but the file came from a
  // dense layer with sparse_dim 4.
  sparse->prepareForBatchProcessing(1, true);
  expectThrowsMessage<std::logic_error>(
      [&] { sparse->loadParameters(dir.file("other_4")); },
      "Cannot load parameters from FullyConnected layer with sparse_dim=4into FullyConnected "
      "layer with sparse_dim=2.");
  auto unprepared = compiledFc(input, 4, 0.5F, "unprepared_4");
  // An unprepared node accepts the same file and takes the file's sparsity of 1.0.
  unprepared->loadParameters(dir.file("other_4"));
  EXPECT_FLOAT_EQ(unprepared->getSparsity(), 1.0F);
}

TEST(FullyConnectedNode, SetHashTableRefusesAnotherInputDimension) {
  auto input = compiledInput(3);
  auto fc = compiledFc(input, 8, 0.5F, "fc_1");
  // With sparsity 0.5 the layer has a hash function and table, returned together as a pair.
  auto [hash_fn, table] = fc->getHashTable();
  ASSERT_NE(hash_fn, nullptr);
  auto other_input = compiledInput(5);
  auto other = compiledFc(other_input, 8, 0.5F, "fc_2");
  auto [wide_fn, wide_table] = other->getHashTable();
  // A hash function built for a 5-dimensional input is refused by a layer whose input has
  // dimension 3.
  expectThrowsMessage<std::invalid_argument>(
      [&] { fc->setHashTable(wide_fn, table); },
      "Hash function over inputs of dimension 5 cannot be used in fully connected layer with "
      "input dimension 3.");
  // Handing back the node's own pair is accepted.
  fc->setHashTable(hash_fn, table);
}

TEST(ParameterReference, ViewsOverAFullyConnectedNode) {
  auto input = compiledInput(3);
  auto fc = compiledFc(input, 4, 1.0F, "fc_1");
  using Array = ParameterReference::Array;
  auto weights = ParameterReference::ofFullyConnected(fc, Array::FullyConnectedWeights);
  auto biases = ParameterReference::ofFullyConnected(fc, Array::FullyConnectedBiases);
  auto gradients = ParameterReference::ofFullyConnected(fc, Array::FullyConnectedWeightGradients);
  // Weights are shaped {output dim, input dim}, which is {4, 3}, so the gradient array also holds
  // 12 values.
  EXPECT_EQ(weights.shape(), (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(biases.shape(), (std::vector<uint32_t>{4}));
  EXPECT_EQ(gradients.size(), 12);

  std::vector<float> copy(12);
  weights.copyTo(copy.data());
  copy[0] += 1.0F;  // a copy: the layer does not change
  EXPECT_NE(fc->layer()->weights()[0], copy[0]);

  std::vector<float> values(12, 0.25F);
  const std::vector<int64_t> good_shape{4, 3};
  // The shape is given as int64 values and compared dimension by dimension with the view's shape
  // before the values are written.
  weights.set(values.data(), good_shape);
  EXPECT_EQ(fc->layer()->weights(), values);
  const std::vector<int64_t> bad_shape{5, 3};
  // The first mismatching dimension is reported by its index, here dimension 0.
  expectThrowsMessage<std::invalid_argument>(
      [&] { weights.set(values.data(), bad_shape); },
      "Expected dimension 0 to be 4 but received dimension 5");
}

}  // namespace
}  // namespace lumora::tarn
