/*
 * Tests the Embedding op, whose forward pass adds up rows of a weight table, one row per token id,
 * each scaled by the token's value. A bias and an activation are then applied. Backpropagation
 * adds each token's gradient into its row, marks which rows were used, and the optimizer then
 * steps only the marked rows. OpFixture runs one sample through apply, allocate, forward,
 * backpropagate and backpropagateBatch, in that order. The helpers build sparse token rows and
 * save a model to a stream and load it back. Later tests cover checkpoints, results that must not
 * change with the thread count, and optimizer state that is only allocated once training starts.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EmbeddingTestUtils.h"
#include "lumora/engine/nn/ops/Embedding.h"

namespace lumora::tarn::nn::test {
namespace {

using ops::Embedding;

/// An op over an input computation of `input_dim`, with its output computation allocated.
struct OpFixture {
  std::shared_ptr<Embedding> op;
  ComputationPtr input;
  ComputationPtr output;

  // Members are initialised in declaration order, so output can use op and input here only because
  // it is declared after them.
  OpFixture(uint64_t dim, uint32_t input_dim, const std::string& activation, bool use_bias)
      : op(std::make_shared<Embedding>(dim, input_dim, activation, use_bias)),
        input(ops::Input::make(input_dim)),
        output(op->apply(input)) {}

  /// Forward of one token row; returns the output row.
  TarnVector& forward(TensorPtr tokens) {
    // Each call replaces the input and allocates a batch of one, so the fixture can be reused for
    // several forwards.
    input->setTensor(std::move(tokens));
    output->allocate(1, true);
    output->forward(0, true);
    // The returned reference points into the output tensor, so train can write gradients straight
    // into it.
    return output->tensor()->getVector(0);
  }

  /// Forward, then backpropagation of `gradients`.
  void train(TensorPtr tokens, const std::vector<float>& gradients) {
    TarnVector& row = forward(std::move(tokens));
    // Copies gradients.size() floats into the row, so callers pass exactly one value per output
    // dimension.
    std::copy(gradients.begin(), gradients.end(), row.gradients);
    // Per-sample backpropagation comes first; backpropagateBatch then gathers the batch into the
    // optimizer gradients.
    output->backpropagate(0);
    output->backpropagateBatch(1);
  }

  // Weights are stored row-major with dim floats per token: with dim 6, token 3 covers the indices
  // 18 up to 24.
  std::vector<float> row(uint32_t token) const {
    const uint64_t dim = op->dim();
    return {op->weights().begin() + static_cast<int64_t>(token * dim),
            op->weights().begin() + static_cast<int64_t>((token + 1) * dim)};
  }
};

// Builds a one-sample batch whose single sparse row pairs each id with its value; repeated ids are
// kept as separate entries.
TensorPtr weightedTokens(const std::vector<uint32_t>& ids, const std::vector<float>& values,
                         uint32_t dim) {
  std::vector<TarnVector> rows;
  rows.push_back(TarnVector::makeSparseVector(ids, values));
  return Tensor::convert(TarnBatch(std::move(rows)), dim);
}

// Saves to an in-memory stream and loads a new model, so serialization is tested end to end
// without files.
model::ModelPtr roundTrip(const model::ModelPtr& model) {
  std::stringstream stream;
  model->saveStream(stream);
  return model::Model::loadStream(stream);
}

std::shared_ptr<Embedding> embeddingOf(const model::ModelPtr& model) {
  // Expects the embedding to be the first op: at throws if the model has no ops, and the cast
  // gives null for any other op type.
  return std::dynamic_pointer_cast<Embedding>(model->ops().at(0));
}

// Runs first in this process: default names come from a process-wide counter.
TEST(EmbeddingOp, NamesAndSummary) {
  auto first = std::make_shared<Embedding>(64, 100, "relu", true);
  auto second = std::make_shared<Embedding>(8, 100, "linear", false);
  // These names only hold if no other Embedding was built earlier in the process.
  EXPECT_EQ(first->name(), "emb_1");
  EXPECT_EQ(second->name(), "emb_2");
  auto input = ops::Input::make(100);
  auto output = first->apply(input);
  input->setName("tensor_1");
  output->setName("tensor_2");
  std::ostringstream summary;
  // The summary prints the names of the computations it is given, which were set just above.
  first->summary(summary, output->inputs(), output.get());
  EXPECT_EQ(summary.str(),
            "Embedding(emb_1): tensor_1 -> tensor_2 [dim=64, activation=ReLU, "
            "bias=true]");
  std::ostringstream no_bias;
  // The second op is summarised with the first op's computations, so the tensor names match, while
  // dim, activation and bias come from the op itself.
  second->summary(no_bias, output->inputs(), output.get());
  EXPECT_EQ(no_bias.str(),
            "Embedding(emb_2): tensor_1 -> tensor_2 [dim=8, activation=Linear, "
            "bias=false]");
}

TEST(EmbeddingOp, ConstructionAndApplyChecks) {
  auto op = std::make_shared<Embedding>(8, 100, "tanh", true);
  // Both 99 and 101 are rejected, so apply needs the input dimension to equal input_dim exactly,
  // even though the message only mentions a larger one.
  for (uint32_t dim : {99U, 101U}) {
    lumora::test::expectThrowsMessage<std::invalid_argument>(
        [&] { op->apply(ops::Input::make(dim)); },
        "Input has too large of a dimension for embedding.");
  }
  // The output row is dense: its nonzero count is dim, whatever the input.
  EXPECT_EQ(op->nonzeros({}, true), 8U);
  // Unsupported activation names, a zero dim and a zero input_dim are all rejected when the op is
  // built.
  EXPECT_THROW(std::make_shared<Embedding>(8, 100, "gelu", true), std::invalid_argument);
  EXPECT_THROW(std::make_shared<Embedding>(0, 100, "relu", true), std::invalid_argument);
  EXPECT_THROW(std::make_shared<Embedding>(8, 0, "relu", true), std::invalid_argument);
  // Without bias the biases exist, of length dim, and stay zero.
  auto no_bias = std::make_shared<Embedding>(8, 100, "relu", false);
  EXPECT_EQ(no_bias->biases(), std::vector<float>(8, 0.0F));
  // 8 dims times 100 tokens gives 800 weights.
  EXPECT_EQ(no_bias->weights().size(), 800U);
}

TEST(EmbeddingOp, ForwardScalesAndRepeatsRows) {
  OpFixture f(6, 50, "linear", false);
  const std::vector<float> single = activationsOf(f.forward(weightedTokens({3}, {1.0F}, 50)));
  // With a linear activation, no bias and value 1, the output is the stored row exactly.
  EXPECT_EQ(single, f.row(3));
  const std::vector<float> doubled = activationsOf(f.forward(weightedTokens({3}, {2.0F}, 50)));
  const std::vector<float> repeated = activationsOf(f.forward(weightedTokens({3, 3}, {1, 1}, 50)));
  for (uint32_t j = 0; j < 6; j++) {
    EXPECT_EQ(doubled[j], 2.0F * single[j]);
    // A value of 2 and the same id given twice must both double the row, so repeated ids add up.
    EXPECT_EQ(repeated[j], 2.0F * single[j]);
  }
  const std::vector<float> mixed =
      activationsOf(f.forward(weightedTokens({3, 7}, {0.5F, -1.0F}, 50)));
  for (uint32_t j = 0; j < 6; j++) {
    // Float equality is approximate here because two scaled rows are combined.
    EXPECT_FLOAT_EQ(mixed[j], 0.5F * f.row(3)[j] - f.row(7)[j]);
  }

  OpFixture relu(6, 50, "relu", true);
  const std::vector<float> out = activationsOf(relu.forward(weightedTokens({9}, {1.0F}, 50)));
  for (uint32_t j = 0; j < 6; j++) {
    // With bias and ReLU, each output is max(0, bias + row), since the value here is 1.
    EXPECT_EQ(out[j], std::max(0.0F, relu.op->biases()[j] + relu.row(9)[j]));
  }
}

TEST(EmbeddingOp, Softmax) {
  std::vector<float> values = {1.0F, 2.0F, 3.0F};
  Embedding::softmax(values.data(), 3);
  const float sum = std::exp(-2.0F) + std::exp(-1.0F) + 1.0F;
  // Inputs are shifted by their maximum and divided by the sum plus 1e-7: here the sum is about
  // 0.1353 + 0.3679 + 1 = 1.5032, so values[2] is about 0.665.
  EXPECT_FLOAT_EQ(values[2], 1.0F / (sum + 1e-7F));
  EXPECT_FLOAT_EQ(values[0], std::exp(-2.0F) / (sum + 1e-7F));
  // All negative: the shift stays 0, and the 1e-7 pulls the tiny sum's shares towards 0.
  std::vector<float> negative = {-20.0F, -21.0F};
  Embedding::softmax(negative.data(), 2);
  // Without a shift, exp(-20) + exp(-21) is about 3e-9, so the shares add up to about 3e-9 /
  // 1.03e-7, roughly 0.03.
  EXPECT_LT(negative[0] + negative[1], 0.1F);
  // A null pointer with a length of zero must not be read.
  EXPECT_NO_THROW(Embedding::softmax(nullptr, 0));
}

TEST(EmbeddingOp, BackpropagateGradientsAndMarks) {
  OpFixture f(4, 20, "relu", true);
  // Token 2 occurs twice with value 1 and token 5 once with value 2, so both rows get twice the
  // output gradient.
  TarnVector& out = f.forward(weightedTokens({2, 5, 2}, {1.0F, 2.0F, 1.0F}, 20));
  const std::vector<float> activations = activationsOf(out);
  const std::vector<float> g = {0.5F, -1.0F, 0.25F, 2.0F};
  std::copy(g.begin(), g.end(), out.gradients);
  f.output->backpropagate(0);
  f.output->backpropagateBatch(1);

  std::vector<float> scaled(4);
  for (uint32_t j = 0; j < 4; j++) {
    // ReLU passes a gradient only where the activation is positive, so the stored output gradients
    // are changed in place.
    scaled[j] = activations[j] > 0.0F ? g[j] : 0.0F;
  }
  EXPECT_EQ(gradientsOf(out), scaled);
  const std::vector<float>& weight_gradients = f.op->weightsOptimizer().gradients;
  for (uint32_t j = 0; j < 4; j++) {
    EXPECT_FLOAT_EQ(weight_gradients[2 * 4 + j], 2.0F * scaled[j]);  // token 2 occurs twice
    EXPECT_FLOAT_EQ(weight_gradients[5 * 4 + j], 2.0F * scaled[j]);  // token 5 has value 2
    // The bias gradient is added once per sample, not once per token.
    EXPECT_FLOAT_EQ(f.op->biasesOptimizer().gradients[j], scaled[j]);
  }
  // Marked rows are listed in ascending order, and a repeated token appears once.
  EXPECT_EQ(f.op->touchedRows().compact(), (std::vector<uint64_t>{2, 5}));
}

// A marked row is stepped whole: zero gradients still decay its momentum and move its weights.
TEST(EmbeddingOp, SparseRowStepMovesMarkedRowsOnly) {
  OpFixture f(4, 20, "linear", false);
  f.train(weightedTokens({3}, {1.0F}, 20), {1.0F, 1.0F, 1.0F, 1.0F});
  // The second argument is the step count; after the step the marks are cleared.
  f.op->updateParameters(0.01F, 1);
  EXPECT_EQ(f.op->touchedRows().count(), 0U);

  const std::vector<float> row3 = f.row(3);
  const std::vector<float> row4 = f.row(4);
  f.train(weightedTokens({3}, {1.0F}, 20), {0.0F, 0.0F, 0.0F, 0.0F});
  f.op->updateParameters(0.01F, 2);
  for (uint32_t j = 0; j < 4; j++) {
    EXPECT_GT(f.row(3)[j], row3[j]);
    // Momentum follows m = 0.9 m + 0.1 g: the first step gives 0.1, and the zero-gradient second
    // step leaves 0.9 times 0.1, which is 0.09.
    EXPECT_FLOAT_EQ(f.op->weightsOptimizer().momentum[3 * 4 + j], 0.9F * (1.0F - 0.9F));
  }
  // Row 4 was never marked, so the sparse step left it exactly as it was.
  EXPECT_EQ(f.row(4), row4);

  // With sparse updates disabled every row is stepped and the marks stay.
  f.op->disableSparseParameterUpdates();
  f.train(weightedTokens({3}, {1.0F}, 20), {1.0F, 0.0F, 0.0F, 0.0F});
  f.op->updateParameters(0.01F, 3);
  EXPECT_EQ(f.row(4), row4);  // zero momentum and gradient: a dense step leaves it
  // The dense step does not clear marks, so row 3, marked by this train call, still counts.
  EXPECT_EQ(f.op->touchedRows().count(), 1U);
  // After a step every gradient in all 20 rows of 4 is zero again.
  EXPECT_EQ(f.op->weightsOptimizer().gradients, std::vector<float>(80, 0.0F));
}

TEST(EmbeddingOp, DenseTokenRowActsAsItsNonZeroPositions) {
  // The dense input has nonzeros 2.0 at position 1 and -1.0 at position 4, which must act like
  // tokens 1 and 4 with those values.
  OpFixture dense(5, 6, "tanh", true);
  OpFixture sparse(5, 6, "tanh", true);
  // Both ops get the same parameters, so any difference must come from the input format.
  sparse.op->weights() = dense.op->weights();
  sparse.op->biases() = dense.op->biases();
  const std::vector<float> g = {0.5F, -1.0F, 0.25F, 2.0F, 1.0F};
  dense.train(denseTensor({{0.0F, 2.0F, 0.0F, 0.0F, -1.0F, 0.0F}}, 6), g);
  sparse.train(weightedTokens({1, 4}, {2.0F, -1.0F}, 6), g);
  EXPECT_EQ(activationsOf(dense.output->tensor()->getVector(0)),
            activationsOf(sparse.output->tensor()->getVector(0)));
  EXPECT_EQ(dense.op->weightsOptimizer().gradients, sparse.op->weightsOptimizer().gradients);
  EXPECT_EQ(dense.op->touchedRows().compact(), (std::vector<uint64_t>{1, 4}));
}

// Both readers of one computed token input must see their gradients added, not overwritten.
TEST(EmbeddingOp, SharedTokenInputReceivesTheSumOfGradients) {
  auto input = ops::Input::make(10);
  // A sparse row with two nonzeros: token 2 with value 1 and token 7 with value 0.5.
  auto tensor = Tensor::sparse(1, 10, 2);
  tensor->getVector(0).active_neurons[0] = 2;
  tensor->getVector(0).active_neurons[1] = 7;
  tensor->getVector(0).activations[0] = 1.0F;
  tensor->getVector(0).activations[1] = 0.5F;
  input->setTensor(tensor);

  std::vector<std::shared_ptr<Embedding>> ops;
  std::vector<float> expected(2, 0.0F);
  for (int k = 0; k < 2; k++) {
    auto op = std::make_shared<Embedding>(3, 10, "linear", false);
    auto output = op->apply(input);
    // Each op allocates its own output over the same input tensor, so both backpropagate into one
    // gradient buffer.
    output->allocate(1, true);
    output->forward(0, true);
    const std::vector<float> g = {1.0F + k, -0.5F, 0.25F};
    std::copy(g.begin(), g.end(), output->tensor()->getVector(0).gradients);
    output->backpropagate(0);
    for (uint32_t p = 0; p < 2; p++) {
      const uint32_t token = p == 0 ? 2 : 7;
      for (uint32_t j = 0; j < 3; j++) {
        // The input gradient for a token is the dot product of its row and the output gradient,
        // summed over both ops. The token value 0.5 does not scale it, and the linear activation
        // has a derivative of 1.
        expected[p] += op->weights()[token * 3 + j] * g[j];
      }
    }
    ops.push_back(op);
  }
  for (uint32_t p = 0; p < 2; p++) {
    // A tolerance is used because the op's summation order may differ from this loop's.
    EXPECT_NEAR(tensor->getVector(0).gradients[p], expected[p], 1e-7F);
  }
}

TEST(EmbeddingOp, SaveAndLoad) {
  auto op = std::make_shared<Embedding>(8, 40, "sigmoid", true);
  TokenNet net = makeTokenNet(40, 5, [&](const ComputationPtr& input) { return op->apply(input); });
  auto [tokens, labels] = randomBatch(8, 40, 5, 1);
  net.model->trainOnBatch({tokens}, {labels});
  net.model->updateParameters(0.01F);
  // The second batch leaves gradients and row marks pending, so the checkpoint has state that is
  // not all zero to compare.
  net.model->trainOnBatch({tokens}, {labels});  // gradients and marks pending

  net.model->shouldSaveOptimizer(false);
  auto plain = embeddingOf(roundTrip(net.model));
  EXPECT_EQ(plain->name(), op->name());
  EXPECT_EQ(plain->weights(), op->weights());
  EXPECT_EQ(plain->biases(), op->biases());
  EXPECT_EQ(plain->activation(), ActivationFunction::Sigmoid);
  // Without optimizer state, the loaded op gets zeroed 8 by 40 = 320 momenta, zero velocities, and
  // a 40-row mark set with no marks.
  EXPECT_EQ(plain->weightsOptimizer().momentum, std::vector<float>(320, 0.0F));
  EXPECT_EQ(plain->biasesOptimizer().velocity, std::vector<float>(8, 0.0F));
  EXPECT_EQ(plain->touchedRows().size(), 40U);
  EXPECT_EQ(plain->touchedRows().count(), 0U);

  net.model->shouldSaveOptimizer(true);
  auto full = embeddingOf(roundTrip(net.model));
  // With optimizer state, pending gradients, momentum, velocity and marks are all restored.
  EXPECT_EQ(full->weightsOptimizer().gradients, op->weightsOptimizer().gradients);
  EXPECT_EQ(full->weightsOptimizer().momentum, op->weightsOptimizer().momentum);
  EXPECT_EQ(full->biasesOptimizer().velocity, op->biasesOptimizer().velocity);
  EXPECT_EQ(full->touchedRows().compact(), op->touchedRows().compact());
  EXPECT_GT(full->touchedRows().count(), 0U);
}

TEST(EmbeddingOp, BadBodiesFail) {
  auto op = std::make_shared<Embedding>(4, 30, "relu", true);
  TokenNet net = makeTokenNet(30, 5, [&](const ComputationPtr& input) { return op->apply(input); });
  net.model->shouldSaveOptimizer(true);
  std::stringstream stream;
  net.model->saveStream(stream);
  const std::string bytes = stream.str();
  // Everything that is patched is located relative to where the op's name ends in the saved bytes.
  const size_t body = bytes.find(op->name()) + op->name().size();  // after the name
  const size_t weights_count = body + 8 + 8 + 1 + 4;
  // The weight count must be 4 times 30 = 120 before any patching.
  ASSERT_EQ(readRaw<uint64_t>(bytes, weights_count), 120U);

  auto load = [](const std::string& data) {
    std::istringstream in(data);
    return model::Model::loadStream(in);
  };
  auto patched = [&](size_t position, uint64_t value) {
    std::string copy = bytes;
    writeRaw(copy, position, value);
    return copy;
  };
  // A huge count, a count one too small, a dim that disagrees with the stored data and a zero
  // input_dim must each make the load fail.
  for (const std::string& bad :
       {patched(weights_count, uint64_t{1} << 40), patched(weights_count, 119),
        patched(body, 5) /* dim */, patched(body + 8, 0) /* input_dim */}) {
    EXPECT_THROW(load(bad), std::runtime_error);
  }
  // A loaded op whose input computation has another dimension would read past its rows.
  EXPECT_THROW(op->checkLoadedInputs({ops::Input::make(31)}), std::runtime_error);
  EXPECT_NO_THROW(op->checkLoadedInputs({ops::Input::make(30)}));
  // Cuts at about 16 evenly spaced points through the op body; each truncated stream must fail to
  // load.
  for (size_t cut = body; cut < bytes.size(); cut += (bytes.size() - body) / 16) {
    EXPECT_THROW(load(bytes.substr(0, cut)), std::runtime_error) << cut;
  }
}

// Gradient sums of a batch must not depend on how samples are spread over threads: the batch
// step adds them in batch order, so they agree to the bit.
TEST(EmbeddingOp, GradientsOnOneAndAllThreadsAgree) {
  // 256 samples spread over threads, so static scheduling gives each thread a different share of
  // them.
  auto op = std::make_shared<Embedding>(16, 300, "linear", true);
  auto input = ops::Input::make(300);
  auto output = op->apply(input);
  auto [tokens, unused] = randomBatch(256, 300, 2, 9);
  input->setTensor(tokens);
  output->allocate(256, true);
  auto accumulate = [&](int threads) {
    // Gradients are zeroed so that both runs start from the same state.
    std::fill(op->weightsOptimizer().gradients.begin(), op->weightsOptimizer().gradients.end(),
              0.0F);
    std::fill(op->biasesOptimizer().gradients.begin(), op->biasesOptimizer().gradients.end(), 0.0F);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int s = 0; s < 256; s++) {
      output->forward(s, true);
      TarnVector& row = output->tensor()->getVector(s);
      for (uint32_t j = 0; j < row.len; j++) {
        // Positive, so that no sum cancels to a value the rounding dominates.
        row.gradients[j] = 0.01F * static_cast<float>(1 + (s + j) % 5);
      }
      output->backpropagate(s);
    }
    // The batch step runs with the global OpenMP thread setting, so it is changed around the call
    // and restored.
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    output->backpropagateBatch(256);
    omp_set_num_threads(previous);
    std::vector<float> gradients = op->weightsOptimizer().gradients;
    gradients.insert(gradients.end(), op->biasesOptimizer().gradients.begin(),
                     op->biasesOptimizer().gradients.end());
    return gradients;
  };
  const std::vector<float> one = accumulate(1);
  const std::vector<float> all = accumulate(std::max(omp_get_max_threads(), 4));
  // Guards against all-zero gradients, which would make the equality below meaningless.
  ASSERT_NE(std::count(one.begin(), one.end(), 0.0F), static_cast<int64_t>(one.size()));
  // Exact equality: the sums must agree to the bit, not just within a tolerance.
  EXPECT_EQ(one, all);
}

// An Embedding and a dense output layer train to the same parameters, bit for bit, on one thread
// and on many, whatever team sizes the machine's load picks.
TEST(EmbeddingOp, TrainingGivesTheSameParametersOnAnyNumberOfThreads) {
  auto make_net = [] {
    return makeTokenNet(300, 7, [](const ComputationPtr& input) {
      return std::make_shared<Embedding>(24, 300, "relu", true)->apply(input);
    });
  };
  // Each run starts from the same flattened parameters, so the networks' different random starting
  // values do not matter.
  const std::vector<float> start = make_net().model->getFlattenedParameters();
  auto train = [&](int threads) {
    TokenNet net = make_net();
    net.model->setFlattenedParameters(start.data(), start.size());
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (uint32_t step = 0; step < 4; step++) {
      auto [tokens, labels] = randomBatch(200, 300, 7, 100 + step);
      net.model->trainOnBatch({tokens}, {labels});
      net.model->updateParameters(0.01F);
    }
    omp_set_num_threads(previous);
    return net.model->getFlattenedParameters();
  };
  const std::vector<float> one = train(1);
  // Makes sure training changed the parameters, so the comparisons are not trivial.
  ASSERT_NE(one, start);
  EXPECT_EQ(one, train(std::max(omp_get_max_threads(), 4)));
  // Three threads split the 200 samples unevenly, which tests uneven shares.
  EXPECT_EQ(one, train(3));
}

TEST(EmbeddingOp, OptimizerStateWaitsForTheFirstTrainingStep) {
  auto op = std::make_shared<Embedding>(8, 40, "relu", true);
  TokenNet net = makeTokenNet(40, 5, [&](const ComputationPtr& input) { return op->apply(input); });
  // Building the network does not allocate the optimizers.
  EXPECT_FALSE(op->optimizersAllocated());
  // A checkpoint before any training writes the zeros the allocated states would hold.
  net.model->shouldSaveOptimizer(true);
  std::stringstream deferred;
  // Saving writes zeros in place of the state but still does not allocate it.
  net.model->saveStream(deferred);
  EXPECT_FALSE(op->optimizersAllocated());
  // Reading the optimizer state allocates it, which the next check confirms.
  EXPECT_EQ(op->weightsOptimizer().momentum, std::vector<float>(320, 0.0F));
  EXPECT_TRUE(op->optimizersAllocated());
  std::stringstream allocated;
  net.model->saveStream(allocated);
  // A checkpoint must be byte for byte the same whether the state had been allocated or not.
  EXPECT_EQ(deferred.str(), allocated.str());

  net.model->shouldSaveOptimizer(false);
  auto loaded = roundTrip(net.model);
  auto [tokens, labels] = randomBatch(8, 40, 5, 1);
  // A forward pass without training leaves the state unallocated; only trainOnBatch allocates it.
  loaded->forward({tokens}, false);
  EXPECT_FALSE(embeddingOf(loaded)->optimizersAllocated());
  loaded->trainOnBatch({tokens}, {labels});
  EXPECT_TRUE(embeddingOf(loaded)->optimizersAllocated());
}

}  // namespace
}  // namespace lumora::tarn::nn::test
