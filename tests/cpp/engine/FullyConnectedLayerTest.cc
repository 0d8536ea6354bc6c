/*
 * Checks FullyConnectedLayer: its sparse dimension and neuron index, agreement between its dense
 * and sparse kernels, backpropagation against centred finite differences, the Adam step and the
 * bookkeeping it clears, independence from the thread count, the sparsity and hash-table setters,
 * and save/load round trips and rejection of damaged bytes. makeLayer builds each layer, attaching
 * an autotuned DWTA sampling config only when sparsity is below 1. Tests drive a layer in the
 * order forward, then backpropagate or backpropagateInputLayer, then updateParameters, and read
 * the accumulated gradients from the weight and bias optimizers in between.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "TestUtils.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/MinHash.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {
namespace {

// At sparsity 1 sampling stays null, and the layer then has no neuron index, as SparseDimAndIndex
// checks.
std::shared_ptr<FullyConnectedLayer> makeLayer(uint64_t dim, uint64_t input_dim, float sparsity,
                                               const std::string& activation,
                                               bool use_bias = true) {
  std::shared_ptr<SamplingConfig> sampling;
  if (sparsity < 1.0F) {
    sampling = DWTASamplingConfig::autotune(static_cast<uint32_t>(dim), sparsity, false);
  }
  return std::make_shared<FullyConnectedLayer>(
      FullyConnectedLayerConfig(dim, sparsity, activation, sampling), input_dim, false, use_bias);
}

// Both kinds of output vector carry gradients; a sparse one has n slots whose neuron ids forward
// fills in.
TarnVector sparseOutput(uint32_t n) { return TarnVector(n, false, true); }
TarnVector denseOutput(uint32_t n) { return TarnVector(n, true, true); }

TEST(FullyConnectedLayer, SparseDimAndIndex) {
  // sparseDim truncates dim × sparsity: 10 × 0.5 = 5, 3 × 0.5 = 1.5 becomes 1, and 1 × 0.5 = 0.5
  // becomes 0.
  EXPECT_EQ(makeLayer(10, 4, 0.5F, "relu")->sparseDim(), 5U);
  EXPECT_EQ(makeLayer(3, 4, 0.5F, "relu")->sparseDim(), 1U);
  EXPECT_EQ(makeLayer(1, 4, 0.5F, "relu")->sparseDim(), 0U);
  auto dense = makeLayer(10, 4, 1.0F, "relu", /* use_bias= */ false);
  EXPECT_EQ(dense->sparseDim(), 10U);
  EXPECT_EQ(dense->neuronIndex(), nullptr);
  for (float bias : dense->biases()) {
    EXPECT_EQ(bias, 0.0F);
  }
  // An input dimension of 0 is rejected at construction.
  EXPECT_THROW(makeLayer(10, 0, 1.0F, "relu"), std::invalid_argument);
}

// The four kernels compute the same neurons, so with all neurons selected they agree.
TEST(FullyConnectedLayer, KernelsAgree) {
  for (const char* activation : {"relu", "linear", "sigmoid", "tanh", "softmax"}) {
    SCOPED_TRACE(activation);
    auto layer = makeLayer(40, 16, 1.0F, activation);
    auto values = test::randomFloats(16, 3, -1.0F, 1.0F);
    for (float& weight : layer->weights()) {
      weight *= 50.0F;
    }
    std::vector<uint32_t> ids(16);
    for (uint32_t i = 0; i < 16; i++) {
      ids[i] = i;
    }
    TarnVector dense_in = TarnVector::makeDenseVector(values);
    TarnVector sparse_in = TarnVector::makeSparseVector(ids, values);
    TarnVector dd = denseOutput(40);
    TarnVector ds = denseOutput(40);
    layer->forward(dense_in, dd, nullptr);
    layer->forward(sparse_in, ds, nullptr);
    // A sparse output over all neurons: labels name every neuron in order.
    std::vector<uint32_t> all(40);
    for (uint32_t i = 0; i < 40; i++) {
      all[i] = i;
    }
    // At sparsity 0.5 the 40 neurons give sparseDim 20. Passing labels 0 to 39 to forward makes
    // the 20 chosen neurons the first 20 labels, in order, which is what the checks below rely on.
    layer->setSparsity(0.5F, false, false);
    TarnVector labels = TarnVector::makeSparseVector(all, std::vector<float>(40, 1.0F));
    TarnVector sd = sparseOutput(20);
    layer->forward(dense_in, sd, &labels);
    float tolerance = std::string(activation) == "tanh" ? 1e-4F : 1e-5F;
    for (uint32_t k = 0; k < 40; k++) {
      EXPECT_NEAR(dd.activations[k], ds.activations[k], tolerance);
    }
    // Softmax is skipped here because it normalizes over only the 20 chosen neurons, so its values
    // differ from the dense output.
    if (std::string(activation) != "softmax") {
      for (uint32_t k = 0; k < 20; k++) {
        EXPECT_EQ(sd.active_neurons[k], k);
        EXPECT_NEAR(sd.activations[k], dd.activations[k], tolerance);
      }
    }
  }
}

TEST(FullyConnectedLayer, SoftmaxShiftStartsAtZeroInSparseKernels) {
  // With input 1 and no bias, the pre-activations are −200, −150, −200 and −200. If the shift
  // starts at zero, exp(−150) already underflows in float, so all four sparse-kernel outputs are
  // exactly 0. The dense kernel instead gives neuron 1 exp(0) and the others about exp(−50), so
  // neuron 1 gets over 0.99.
  auto layer = makeLayer(4, 1, 1.0F, "softmax", false);
  std::fill(layer->weights().begin(), layer->weights().end(), -200.0F);
  layer->weights()[1] = -150.0F;
  TarnVector dense_in = TarnVector::makeDenseVector({1.0F});
  TarnVector sparse_in = TarnVector::makeSparseVector({0}, {1.0F});
  TarnVector out = denseOutput(4);
  layer->forward(sparse_in, out, nullptr);
  for (uint32_t k = 0; k < 4; k++) {
    EXPECT_EQ(out.activations[k], 0.0F);
  }
  layer->forward(dense_in, out, nullptr);
  float total = 0;
  for (uint32_t k = 0; k < 4; k++) {
    total += out.activations[k];
  }
  EXPECT_NEAR(total, 1.0F, 1e-6F);
  EXPECT_GT(out.activations[1], 0.99F);
}

TEST(FullyConnectedLayer, SparseInputMarksExactlyItsIds) {
  auto layer = makeLayer(5, 10, 1.0F, "relu");
  TarnVector input = TarnVector::makeSparseVector({3, 7}, {1.0F, 2.0F});
  TarnVector out = denseOutput(5);
  layer->forward(input, out, nullptr);
  // Only ids 3 and 7 are recorded as touched; the flags report a sparse input and a dense output
  // for this call.
  EXPECT_EQ(layer->touchedInputs().compact(), (std::vector<uint64_t>{3, 7}));
  EXPECT_TRUE(layer->lastOutputDense());
  EXPECT_FALSE(layer->lastInputDense());
}

/**
 * A loss over a dense output and its gradient in the engine's sign (−dL/d(output) for ReLU,
 * Linear and Tanh; −dL/d(pre-activation) for Softmax and Sigmoid, as the losses hand it over).
 */
struct FiniteDifferenceCase {
  const char* activation;
  // The loss is recomputed by the centred differences; `gradient` gives the value written into
  // out.gradients before backpropagate.
  std::function<double(const float* output, const std::vector<float>& targets)> loss;
  std::function<float(float output, float target)> gradient;
};

// Runs a fresh forward pass without labels on a dense vector rebuilt from `input`, so changes made
// to `input` or to the layer's parameters show up here.
double lossOf(FullyConnectedLayer& layer, const std::vector<float>& input,
              const std::vector<float>& targets, const FiniteDifferenceCase& c) {
  TarnVector in = TarnVector::makeDenseVector(input);
  TarnVector out = denseOutput(static_cast<uint32_t>(targets.size()));
  layer.forward(in, out, nullptr);
  return c.loss(out.activations, targets);
}

// The layers draw their weights from the global generator, seeded from the clock: about one
// draw in a hundred put a ReLU pre-activation within a step of its kink, where a centred
// difference is no derivative. A fixed seed keeps every run on one checked draw.
TEST(FullyConnectedLayer, BackpropagationMatchesFiniteDifferences) {
  setGlobalSeed(1);
  // Sum of c_k × output_k for the activations whose derivative the layer applies itself.
  auto weighted_sum = [](const float* output, const std::vector<float>& c) {
    double loss = 0;
    for (size_t k = 0; k < c.size(); k++) {
      loss += c[k] * output[k];
    }
    return loss;
  };
  // For L = Σ c_k·output_k, dL/d(output_k) = c_k, so the engine's sign gives −c_k.
  auto minus_c = [](float, float c) { return -c; };
  // Softmax with categorical and sigmoid with binary cross-entropy: label − output.
  auto categorical = [](const float* output, const std::vector<float>& y) {
    double loss = 0;
    for (size_t k = 0; k < y.size(); k++) {
      loss -= y[k] * std::log(static_cast<double>(output[k]));
    }
    return loss;
  };
  auto binary = [](const float* output, const std::vector<float>& y) {
    double loss = 0;
    for (size_t k = 0; k < y.size(); k++) {
      double p = output[k];
      loss -= y[k] * std::log(p) + (1 - y[k]) * std::log(1 - p);
    }
    return loss;
  };
  // For both losses dL/d(pre-activation) = output − label, so the engine's sign gives label −
  // output.
  auto label_minus_output = [](float output, float y) { return y - output; };
  const std::vector<float> coefficients = test::randomFloats(6, 12, -1.0F, 1.0F);
  const std::vector<float> one_hot = {0, 0, 1, 0, 0, 0};
  const std::vector<float> multi_label = {1, 0, 1, 0, 0, 1};
  std::vector<std::pair<FiniteDifferenceCase, std::vector<float>>> cases = {
      {{"relu", weighted_sum, minus_c}, coefficients},
      {{"linear", weighted_sum, minus_c}, coefficients},
      {{"tanh", weighted_sum, minus_c}, coefficients},
      {{"softmax", categorical, label_minus_output}, one_hot},
      {{"sigmoid", binary, label_minus_output}, multi_label},
  };
  for (const auto& [c, targets] : cases) {
    SCOPED_TRACE(c.activation);
    auto layer = makeLayer(6, 5, 1.0F, c.activation);
    for (float& weight : layer->weights()) {
      weight *= 30.0F;
    }
    auto input = test::randomFloats(5, 11, -1.0F, 1.0F);
    TarnVector in = TarnVector::makeDenseVector(input);
    std::vector<float> input_gradients(5, 0.0F);
    // backpropagate writes the input gradients into this local buffer; the pointer is cleared
    // after the pass, and the values stay in input_gradients.
    in.gradients = input_gradients.data();
    TarnVector out = denseOutput(6);
    layer->forward(in, out, nullptr);
    for (uint32_t k = 0; k < 6; k++) {
      out.gradients[k] = c.gradient(out.activations[k], targets[k]);
    }
    layer->backpropagate(in, out);
    in.gradients = nullptr;
    const double h = 1e-3;
    // Returns −(L(p + h) − L(p − h)) / (2h), the derivative in the engine's sign; with h = 1e-3
    // the divisor is 0.002. The parameter is restored afterwards, so every later check sees the
    // unchanged layer.
    auto centred = [&](float& parameter) {
      float saved = parameter;
      parameter = static_cast<float>(saved + h);
      double up = lossOf(*layer, input, targets, c);
      parameter = static_cast<float>(saved - h);
      double down = lossOf(*layer, input, targets, c);
      parameter = saved;
      return -(up - down) / (2 * h);
    };
    // Weights are stored neuron by neuron, input_dim per row, so with 5 inputs index 12 is neuron
    // 2 input 2, and index 29 is neuron 5 input 4.
    for (size_t w : {0UL, 7UL, 12UL, 29UL}) {
      EXPECT_NEAR(layer->weightOptimizer()->gradients[w], centred(layer->weights()[w]), 2e-3)
          << "weight " << w;
    }
    for (size_t n : {0UL, 2UL, 5UL}) {
      EXPECT_NEAR(layer->biasOptimizer()->gradients[n], centred(layer->biases()[n]), 2e-3)
          << "bias " << n;
    }
    for (size_t i = 0; i < 5; i++) {
      // This works because lossOf rebuilds its input from the `input` vector that centred nudges.
      EXPECT_NEAR(input_gradients[i], centred(input[i]), 2e-3) << "input " << i;
    }
  }
}

TEST(FullyConnectedLayer, ActivationDerivatives) {
  auto layer = makeLayer(1, 1, 1.0F, "tanh");
  TarnVector in = TarnVector::makeDenseVector({1.0F});
  TarnVector out = denseOutput(1);
  out.activations[0] = 0.5F;
  out.gradients[0] = 1.0F;
  layer->backpropagateInputLayer(in, out);
  // backpropagateInputLayer scales the output gradient in place by tanh′ = 1 − 0.5² = 0.75.
  EXPECT_FLOAT_EQ(out.gradients[0], 0.75F);

  auto relu = makeLayer(1, 1, 1.0F, "relu");
  out.activations[0] = 0.0F;
  out.gradients[0] = 1.0F;
  relu->backpropagateInputLayer(in, out);
  // At a ReLU output of 0 the derivative is 0, so neither the weight gradient nor the bias
  // gradient receives anything.
  EXPECT_EQ(out.gradients[0], 0.0F);
  EXPECT_EQ(relu->weightOptimizer()->gradients[0], 0.0F);
  EXPECT_EQ(relu->biasOptimizer()->gradients[0], 0.0F);
}

TEST(FullyConnectedLayer, AdamFirstStepMovesByLearningRate) {
  // sparseDim is 20 × 0.25 = 5, and label 3 puts neuron 3 in the first output slot, so only neuron
  // 3 receives a gradient, of 1. Its weight gradients are 1 × 1 for input 1 and 1 × (−2) for input
  // 4.
  auto layer = makeLayer(20, 8, 0.25F, "linear");
  TarnVector input = TarnVector::makeSparseVector({1, 4}, {1.0F, -2.0F});
  TarnVector labels = TarnVector::makeSparseVector({3}, {1.0F});
  TarnVector out = sparseOutput(5);
  layer->forward(input, out, &labels);
  for (uint32_t k = 0; k < 5; k++) {
    out.gradients[k] = k == 0 ? 1.0F : 0.0F;
  }
  layer->backpropagateInputLayer(input, out);
  auto before = layer->weights();
  layer->updateParameters(0.01F, 1, 0.9F, 0.999F, 1e-7F);
  // On Adam's first step, bias correction leaves m̂ = g and v̂ = g², so the step is about
  // lr·g/|g|: +0.01 at weight 3·8 + 1 = 25 and −0.01 at weight 28.
  EXPECT_NEAR(layer->weights()[3 * 8 + 1] - before[3 * 8 + 1], 0.01F, 1e-5F);
  EXPECT_NEAR(layer->weights()[3 * 8 + 4] - before[3 * 8 + 4], -0.01F, 1e-5F);
  EXPECT_EQ(layer->weights()[3 * 8 + 2], before[3 * 8 + 2]);
  // The step zeroes the gradients it applied and empties both touched sets.
  for (float gradient : layer->weightOptimizer()->gradients) {
    EXPECT_EQ(gradient, 0.0F);
  }
  EXPECT_EQ(layer->touchedInputs().count(), 0U);
  EXPECT_EQ(layer->touchedNeurons().count(), 0U);

  layer->setSparseUpdatesDisabled(true);
  before = layer->weights();
  layer->updateParameters(0.01F, 2, 0.9F, 0.999F, 1e-7F);
  size_t moved = 0;
  for (size_t i = 0; i < before.size(); i++) {
    moved += layer->weights()[i] != before[i] ? 1 : 0;
  }
  // Only weights with momentum move; those that never had a gradient keep m = 0.
  EXPECT_EQ(moved, 2U);
}

TEST(FullyConnectedLayer, ThreadCountDoesNotChangeGradients) {
  auto layer = makeLayer(64, 32, 1.0F, "linear");
  std::vector<std::vector<float>> results;
  // Each sample's inputs are seeded by its index, so both runs see the same data; only the order
  // of the float additions changes, hence the relative tolerance.
  for (int threads : {1, omp_get_max_threads()}) {
    omp_set_num_threads(threads);
    std::fill(layer->weightOptimizer()->gradients.begin(),
              layer->weightOptimizer()->gradients.end(), 0.0F);
#pragma omp parallel for
    for (int sample = 0; sample < 64; sample++) {
      auto values = test::randomFloats(32, sample, -1.0F, 1.0F);
      TarnVector in = TarnVector::makeDenseVector(values);
      TarnVector out = denseOutput(64);
      layer->forward(in, out, nullptr);
      for (uint32_t k = 0; k < 64; k++) {
        // The output gradients cycle through −0.03, −0.02, … up to 0.03 as k % 7 goes from 0 to 6.
        out.gradients[k] = 0.01F * static_cast<float>(k % 7) - 0.03F;
      }
      layer->backpropagateInputLayer(in, out);
    }
    results.push_back(layer->weightOptimizer()->gradients);
  }
  for (size_t i = 0; i < results[0].size(); i++) {
    EXPECT_NEAR(results[0][i], results[1][i], 1e-5F * std::max(1.0F, std::abs(results[0][i])));
  }
}

// One shared op can see both densities in a batch; whichever sample comes last, the step must
// visit every column and row that received a gradient.
TEST(FullyConnectedLayer, MixedDensitiesLeaveNoGradientAfterStep) {
  struct Sample {
    bool dense_input;
    bool dense_output;
  };
  const std::vector<std::vector<Sample>> orders = {
      {{true, false}, {false, false}},
      {{false, false}, {true, false}},
      {{false, true}, {false, false}},
      {{false, false}, {false, true}},
      {{true, true}, {false, false}, {true, false}, {false, true}},
  };
  for (size_t o = 0; o < orders.size(); o++) {
    SCOPED_TRACE(o);
    // sparseDim is 40 × 0.25 = 10, matching sparseOutput(10).
    auto layer = makeLayer(40, 16, 0.25F, "linear");
    for (const Sample& sample : orders[o]) {
      auto values = test::randomFloats(16, static_cast<uint32_t>(o), 0.5F, 1.0F);
      TarnVector in = sample.dense_input ? TarnVector::makeDenseVector(values)
                                         : TarnVector::makeSparseVector({1, 4}, {1.0F, -2.0F});
      TarnVector out = sample.dense_output ? denseOutput(40) : sparseOutput(10);
      layer->forward(in, out, nullptr);
      std::fill(out.gradients, out.gradients + out.len, 0.5F);
      layer->backpropagateInputLayer(in, out);
    }
    layer->updateParameters(0.01F, 1, 0.9F, 0.999F, 1e-7F);
    auto nonzero = [](const std::vector<float>& values) {
      return std::count_if(values.begin(), values.end(), [](float v) { return v != 0.0F; });
    };
    EXPECT_EQ(nonzero(layer->weightOptimizer()->gradients), 0);
    EXPECT_EQ(nonzero(layer->biasOptimizer()->gradients), 0);
    // Whatever density the last sample had (the last order ends on a dense output), both flags
    // read false after updateParameters.
    EXPECT_FALSE(layer->lastInputDense());
    EXPECT_FALSE(layer->lastOutputDense());
  }
}

// The smallest autotuned tables (one table after the clamp) still index and answer queries.
TEST(FullyConnectedLayer, TinySparsityAutotunedLayerRunsForward) {
  // At sparsity 0.001 autotune clamps to a single table, and sparseDim is 10000 × 0.001 = 10.
  auto config = DWTASamplingConfig::autotune(10000, 0.001F, true);
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->numTables(), 1U);
  FullyConnectedLayer layer(FullyConnectedLayerConfig(10000, 0.001F, "softmax", config), 64);
  ASSERT_EQ(layer.sparseDim(), 10U);
  TarnVector in = TarnVector::makeDenseVector(test::randomFloats(64, 4, 0.0F, 1.0F));
  TarnVector labels = TarnVector::makeSparseVector({9999}, {1.0F});
  TarnVector out = sparseOutput(10);
  layer.forward(in, out, &labels);
  // The label is placed first; the other nine chosen ids are distinct and in range, and softmax
  // over the ten sums to 1.
  EXPECT_EQ(out.active_neurons[0], 9999U);
  std::set<uint32_t> ids(out.active_neurons, out.active_neurons + 10);
  EXPECT_EQ(ids.size(), 10U);
  EXPECT_LT(*ids.rbegin(), 10000U);
  float total = 0;
  for (uint32_t k = 0; k < 10; k++) {
    total += out.activations[k];
  }
  EXPECT_NEAR(total, 1.0F, 1e-5F);
}

TEST(FullyConnectedLayer, SetSparsityChecksAndWarns) {
  auto layer = makeLayer(100, 8, 1.0F, "relu");
  // Both 0 and values above 1 are rejected with the same message.
  for (float bad : {0.0F, 1.5F}) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { layer->setSparsity(bad, true, false); },
        "sparsity must be between 0 exclusive and 1 inclusive.");
  }
  testing::internal::CaptureStdout();
  layer->setSparsity(0.3F, true, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: Using large sparsity value 0.3 in Layer, consider decreasing sparsity\n");
  // 100 × 0.3 gives 30 active neurons. A sparsity below 1 builds a neuron index, 0.2 prints no
  // warning, and 1.0 drops the index and restores the full dim.
  EXPECT_EQ(layer->sparseDim(), 30U);
  ASSERT_NE(layer->neuronIndex(), nullptr);
  testing::internal::CaptureStdout();
  layer->setSparsity(0.2F, true, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  layer->setSparsity(1.0F, true, false);
  EXPECT_EQ(layer->neuronIndex(), nullptr);
  EXPECT_EQ(layer->sparseDim(), 100U);
}

TEST(FullyConnectedLayer, SetHashTableChecks) {
  auto layer = makeLayer(10, 8, 0.5F, "relu");
  auto index_before = layer->neuronIndex();
  auto fn4 = std::make_shared<hashing::DWTAHashFunction>(8, 1, 4, 3, 8, std::nullopt, 1);
  auto table8 = hashtable::SampledHashTable::make(8, 4, 8, 1, 100);
  // Per the error message fn4 gives 4 hashes, while table8 has 8 tables, so the pairing is
  // refused.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { layer->setHashTable(fn4, table8); },
      "Hash function returning 4hashes cannot be used used with a hash table with 8 tables.");
  auto table4 = hashtable::SampledHashTable::make(4, 4, 8, 1, 100);
  std::vector<uint32_t> hashes = {0, 0, 0, 0};
  // A neuron id of 10 is out of range for a layer of dim 10, so a table holding it is refused.
  table4->insert(1, std::vector<uint32_t>{10}.data(), hashes.data());
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { layer->setHashTable(fn4, table4); },
      "Hash table containing neuron index 10 cannot be used in fully connected layer with "
      "dimension 10.");
  auto minhash = std::make_shared<hashing::MinHash>(2, 4, 8, 1);
  EXPECT_THROW(layer->setHashTable(minhash, table4), std::invalid_argument);
  // None of the failed calls replaced the existing index.
  EXPECT_EQ(layer->neuronIndex(), index_before);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { layer->getWeightsByNeuron(10); },
      "Passed in neuron_id too large for this layer. Should be less than the output dim of 10.");
  // Rows are input_dim long, so neuron 9 input 7 is weight 9·8 + 7 = 79.
  EXPECT_EQ(layer->getWeightsByNeuron(9)[7], layer->weights()[79]);
}

std::string saveLayer(const FullyConnectedLayer& layer) {
  std::stringstream stream;
  cereal::BinaryOutputArchive archive(stream);
  layer.save(archive);
  return stream.str();
}

void loadLayer(FullyConnectedLayer& layer, const std::string& bytes) {
  std::stringstream stream(bytes);
  archive::InputScope scope(stream);
  cereal::BinaryInputArchive archive(stream);
  layer.load(archive);
}

TEST(FullyConnectedLayer, SavedLayerRoundTrips) {
  auto dense = makeLayer(3, 2, 1.0F, "relu");
  std::string bytes = saveLayer(*dense);
  // The fields before the index flag add up to 84 bytes for this 3×2 layer, including 6 weight
  // floats and 3 bias floats with their u64 counts. A layer without an index has four zero bytes
  // at that offset.
  size_t index_offset = 8 * 3 + 4 + 4 + 8 + 6 * 4 + 8 + 3 * 4;
  EXPECT_EQ(bytes.substr(index_offset, 4), std::string(4, '\0'));
  FullyConnectedLayer without_optimizer;
  loadLayer(without_optimizer, bytes);
  // By default the optimizer state is not saved.
  EXPECT_FALSE(without_optimizer.weightOptimizer().has_value());

  // Setting a nonzero momentum gives the round trip a value it must keep once saving the optimizer
  // is on.
  dense->weightOptimizer()->momentum[2] = 0.125F;
  dense->setShouldSaveOptimizer(true);
  FullyConnectedLayer with_optimizer;
  loadLayer(with_optimizer, saveLayer(*dense));
  ASSERT_TRUE(with_optimizer.weightOptimizer().has_value());
  EXPECT_EQ(with_optimizer.weightOptimizer()->momentum, dense->weightOptimizer()->momentum);

  // 200 × 0.1 gives 20 active neurons. Without labels the loaded copy must choose the same neurons
  // with the same values, so its sampling state must survive the round trip as well.
  auto sparse = makeLayer(200, 16, 0.1F, "softmax");
  FullyConnectedLayer loaded;
  loadLayer(loaded, saveLayer(*sparse));
  auto values = test::randomFloats(16, 5, -1.0F, 1.0F);
  TarnVector in = TarnVector::makeDenseVector(values);
  TarnVector a = sparseOutput(20);
  TarnVector b = sparseOutput(20);
  sparse->forward(in, a, nullptr);
  loaded.forward(in, b, nullptr);
  for (uint32_t k = 0; k < 20; k++) {
    EXPECT_EQ(a.active_neurons[k], b.active_neurons[k]);
    EXPECT_EQ(a.activations[k], b.activations[k]);
  }
}

TEST(FullyConnectedLayer, CorruptSavedLayersFailCleanly) {
  auto sparse = makeLayer(50, 4, 0.2F, "relu");
  std::string bytes = saveLayer(*sparse);
  FullyConnectedLayer target;
  // Every truncation, from a few bytes to one byte short, must throw std::runtime_error.
  for (size_t cut : {10UL, 100UL, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(loadLayer(target, bytes.substr(0, cut)), std::runtime_error) << cut;
  }
  std::string wrong_count = bytes;
  uint64_t count = 199;
  // By the layout traced above, offset 32 holds the weight count, which is 50 × 4 = 200 for this
  // layer; a count of 199 must be rejected.
  std::memcpy(wrong_count.data() + 32, &count, 8);
  EXPECT_THROW(loadLayer(target, wrong_count), std::runtime_error);
  // The permutation sits just before the four flag bytes: shorten it by one id.
  std::string short_perm = bytes;
  // The offset counts back from the end: 4 flag bytes, 1 byte, 50 ids × 4 = 200 bytes, then the
  // 8-byte count.
  size_t perm_count_offset = bytes.size() - 4 - 1 - 50 * 4 - 8;
  uint64_t short_count = 49;
  std::memcpy(short_perm.data() + perm_count_offset, &short_count, 8);
  EXPECT_THROW(loadLayer(target, short_perm), std::runtime_error);
}

}  // namespace
}  // namespace lumora::tarn
