/*
 * Tests the LayerNorm op on dense and sparse rows. Forward output is checked against a reference
 * formula, and the backpropagated input, gamma and beta gradients against central finite
 * differences. Further tests cover the Adam update and the saved record with its optimizer state.
 * runForward builds a one-row input that has gradients and runs forward in training mode.
 * objective reduces that output to one weighted sum so finite differences can be taken of a single
 * number. OpFixtureUtils helpers build ops straight from LayerNormFields and write the matching
 * record bytes, so saves can be compared byte for byte and loads fed corrupt bodies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/OpFixtureUtils.h"
#include "lumora/engine/nn/ops/LayerNorm.h"

namespace lumora::tarn::nn::test {
namespace {

using ops::LayerNorm;

/// One input row: sparse when `ids` is not empty.
struct Row {
  std::vector<uint32_t> ids;
  std::vector<float> values;
};

// A dense tensor of the op's dim, or a sparse one with room for exactly the row's ids.
TensorPtr tensorFor(const Row& row, uint32_t dim) {
  return row.ids.empty() ? Tensor::dense(1, dim)
                         : Tensor::sparse(1, dim, static_cast<uint32_t>(row.ids.size()));
}

/// Runs the op forward over `row`; returns the output computation (its input has gradients).
ComputationPtr runForward(const std::shared_ptr<LayerNorm>& op, const Row& row) {
  auto input = computationWith(tensorFor(row, op->dim()));
  fillRow(input->tensor(), row.ids, row.values);
  auto output = Computation::make(op, {input});
  // The output has the same shape as the input, so a sparse row keeps its ids and count.
  output->setTensor(tensorFor(row, op->dim()));
  output->forward(0, /* training= */ true);
  return output;
}

/// Σ weights[k] × y[k] over the output row.
double objective(const std::shared_ptr<LayerNorm>& op, const Row& row,
                 const std::vector<float>& weights) {
  auto output = runForward(op, row);
  const TarnVector& y = output->tensor()->getVector(0);
  double total = 0;
  for (uint32_t k = 0; k < y.len; k++) {
    // Summing in double keeps precision when two nearly equal objectives are subtracted for a
    // finite difference.
    total += static_cast<double>(weights[k]) * y.activations[k];
  }
  return total;
}

// Reference: population mean and variance over the row's own values (divided by n), plus 1e-6
// under the root, then times gamma plus beta. For {1, 3}: mean 2, variance 1, so entry 0 is about
// -1 × gamma + beta.
float expectedValue(const std::vector<float>& values, size_t k, float gamma, float beta) {
  double mean = 0;
  for (float v : values) {
    mean += v;
  }
  mean /= static_cast<double>(values.size());
  double variance = 0;
  for (float v : values) {
    variance += (v - mean) * (v - mean);
  }
  variance /= static_cast<double>(values.size());
  return static_cast<float>((values[k] - mean) / std::sqrt(variance + 1e-6) * gamma + beta);
}

// Zero variance makes every normalised value 0 while the epsilon keeps the division finite, so
// each output equals beta exactly.
TEST(LayerNorm, ConstantRowGivesBeta) {
  LayerNormFields fields = LayerNormFields::make(4);
  auto op = makeLayerNorm(fields);
  ASSERT_NE(op, nullptr);
  auto output = runForward(op, {{}, {3, 3, 3, 3}});
  EXPECT_EQ(activationsOf(output->tensor()->getVector(0)), fields.beta);
}

TEST(LayerNorm, SparseRowIsNormalisedOverItsOwnValues) {
  LayerNormFields fields = LayerNormFields::make(10);
  auto op = makeLayerNorm(fields);
  // Ids 3 and 7 in a dim-10 op: only the two stored values form the statistics, and each entry
  // uses gamma and beta at its own id.
  auto output = runForward(op, {{3, 7}, {1.0F, 3.0F}});
  const TarnVector& y = output->tensor()->getVector(0);
  EXPECT_EQ(idsOf(y), (std::vector<uint32_t>{3, 7}));
  EXPECT_FLOAT_EQ(y.activations[0], expectedValue({1, 3}, 0, fields.gamma[3], fields.beta[3]));
  EXPECT_FLOAT_EQ(y.activations[1], expectedValue({1, 3}, 1, fields.gamma[7], fields.beta[7]));
  // A default TarnVector has no values, and its mean comes out NaN.
  EXPECT_TRUE(std::isnan(LayerNorm::computeMeanAndVariance(TarnVector()).first));
}

TEST(LayerNorm, GradientsMatchFiniteDifferences) {
  // The sparse row lists its ids out of order, so per-id gradients must follow each entry's id,
  // not its position.
  const std::vector<Row> rows = {
      {{}, {0.5F, -1.0F, 2.0F, 0.25F, 1.5F, -0.75F, 0.0F, 1.0F, 3.0F, -2.0F}},
      {{8, 1, 4, 6}, {1.0F, -0.5F, 2.5F, 0.75F}},
  };
  // Central differences with step 0.01 err on the order of the step squared, well inside the 2e-3
  // tolerance.
  constexpr double kStep = 1e-2;
  constexpr double kTolerance = 2e-3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ids.empty() ? "dense row" : "sparse row");
    auto op = makeLayerNorm(LayerNormFields::make(10, 3));
    const std::vector<float> weights = lumora::test::randomFloats(row.values.size(), 5, -1, 1);

    auto output = runForward(op, row);
    TarnVector& y = output->tensor()->getVector(0);
    // Seeding the output gradients with the weights makes backpropagation compute the gradient of
    // the weighted sum, the quantity the finite differences estimate.
    std::copy(weights.begin(), weights.end(), y.gradients);
    output->backpropagate(0);
    const std::vector<float> input_gradients =
        gradientsOf(output->inputs()[0]->tensor()->getVector(0));
    // Copied before the finite-difference passes below run forward again.
    const std::vector<float> gamma_gradients = *op->gradients()[0];
    const std::vector<float> beta_gradients = *op->gradients()[1];

    for (size_t k = 0; k < row.values.size(); k++) {
      Row plus = row;
      Row minus = row;
      // Each value is nudged by plus and minus one step on fresh copies of the row, leaving the
      // op's parameters unchanged.
      plus.values[k] += static_cast<float>(kStep);
      minus.values[k] -= static_cast<float>(kStep);
      const double numeric =
          (objective(op, plus, weights) - objective(op, minus, weights)) / (2 * kStep);
      EXPECT_NEAR(input_gradients[k], numeric, kTolerance) << "input entry " << k;
    }

    // Index 0 is gamma and 1 is beta, the same order as gradients().
    for (size_t parameter = 0; parameter < 2; parameter++) {
      std::vector<float>& values = *op->parameters()[parameter];
      const std::vector<float>& analytic = parameter == 0 ? gamma_gradients : beta_gradients;
      for (uint32_t id = 0; id < op->dim(); id++) {
        const float saved = values[id];
        values[id] = saved + static_cast<float>(kStep);
        const double up = objective(op, row, weights);
        values[id] = saved - static_cast<float>(kStep);
        const double down = objective(op, row, weights);
        // Restoring the value lets later ids and the next row see the original parameters.
        values[id] = saved;
        EXPECT_NEAR(analytic[id], (up - down) / (2 * kStep), kTolerance)
            << (parameter == 0 ? "gamma " : "beta ") << id;
      }
    }
  }
}

// The input comes from Input::make without gradients; backpropagate must skip the input but still
// fill beta gradients.
TEST(LayerNorm, InputWithoutGradientsIsSkipped) {
  auto op = makeLayerNorm(LayerNormFields::make(6));
  auto input = ops::Input::make(6);
  input->setTensor(sparseTensor({{1, 4}}, 6));
  auto output = Computation::make(op, {input});
  output->setTensor(Tensor::sparse(1, 6, 2));
  output->forward(0, true);
  TarnVector& y = output->tensor()->getVector(0);
  y.gradients[0] = 0.5F;
  y.gradients[1] = 2.0F;
  output->backpropagate(0);
  const std::vector<float>& beta_gradients = *op->gradients()[1];
  // The beta gradient at each id is the output gradient there: 0.5 at id 1, 2.0 at id 4 and zero
  // elsewhere.
  EXPECT_EQ(beta_gradients, (std::vector<float>{0, 0.5F, 0, 0, 2.0F, 0}));
}

TEST(LayerNorm, EmptyRowDoesNothing) {
  auto op = makeLayerNorm(LayerNormFields::make(6));
  auto input = ops::Input::make(6);
  // An empty sparse input row, while the output tensor has room for two entries.
  input->setTensor(Tensor::convert(batchOf({TarnVector::makeSparseVector({}, {})}), 6));
  auto output = Computation::make(op, {input});
  output->setTensor(Tensor::sparse(1, 6, 2));
  // A gradient sits on the output, yet with no input entries nothing may reach beta and the
  // activations stay 0.
  output->tensor()->getVector(0).gradients[0] = 1.0F;
  output->forward(0, true);
  output->backpropagate(0);
  EXPECT_EQ(activationsOf(output->tensor()->getVector(0)), (std::vector<float>{0, 0}));
  EXPECT_EQ(*op->gradients()[1], std::vector<float>(6, 0.0F));
}

TEST(LayerNorm, UpdateStepsBothArraysAndClearsGradients) {
  LayerNormFields fields = LayerNormFields::make(4);
  auto op = makeLayerNorm(fields);
  (*op->gradients()[0])[1] = 0.5F;
  (*op->gradients()[1])[2] = -0.25F;
  op->updateParameters(0.01F, 1);
  // On the first step Adam moves each parameter by about the learning rate, in the gradient's
  // direction; parameters without gradient stay.
  EXPECT_NEAR(op->gamma()[1], fields.gamma[1] + 0.01F, 1e-5);
  EXPECT_NEAR(op->beta()[2], fields.beta[2] - 0.01F, 1e-5);
  EXPECT_EQ(op->gamma()[0], fields.gamma[0]);
  EXPECT_EQ(op->beta()[3], fields.beta[3]);
  // After one step the momentum is (1 − 0.9) × 0.5 = 0.05, the usual Adam first-moment decay.
  EXPECT_FLOAT_EQ(op->gammaOptimizer().momentum[1], 0.05F);
  // Both gradient arrays are zeroed by the update, so the next batch starts from nothing.
  EXPECT_EQ(*op->gradients()[0], std::vector<float>(4, 0.0F));
  EXPECT_EQ(*op->gradients()[1], std::vector<float>(4, 0.0F));
}

TEST(LayerNorm, SavedBodyRoundTripsByteForByte) {
  LayerNormFields fields = LayerNormFields::make(5);
  // Distinct seeds make each optimizer array differ, so a swapped or dropped array would change
  // the bytes.
  fields.gamma_momentum = lumora::test::randomFloats(5, 11);
  fields.gamma_gradients = lumora::test::randomFloats(5, 12);
  fields.gamma_velocity = lumora::test::randomFloats(5, 13);
  fields.beta_momentum = lumora::test::randomFloats(5, 14);
  fields.beta_gradients = lumora::test::randomFloats(5, 15);
  fields.beta_velocity = lumora::test::randomFloats(5, 16);
  const std::string record = layerNormRecord(fields);
  auto op = makeLayerNorm(fields);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->name(), fields.name);
  EXPECT_EQ(op->dim(), 5U);
  EXPECT_EQ(op->betaOptimizer().velocity, fields.beta_velocity);
  // The optimizer state is written whatever the model's setting.
  op->shouldSaveOptimizer(false);
  // The save must match the fixture record byte for byte.
  EXPECT_EQ(savedRecord(op), record);
}

TEST(LayerNorm, ModelRoundTripKeepsParametersAndMoments) {
  FixtureNet net = makeFixtureNet();
  trainFixtureNet(net);
  trainFixtureNet(net);
  // Two training passes leave the gamma velocity nonzero, so a lost moment would show in the
  // comparisons below; 23 is the norm op's dim.
  ASSERT_NE(net.norm_op->gammaOptimizer().velocity, std::vector<float>(23, 0.0F));
  std::stringstream stream;
  net.model->shouldSaveOptimizer(false);  // as a plain save: LayerNorm keeps its state anyway
  net.model->saveStream(stream);
  auto loaded = model::Model::loadStream(stream);
  std::shared_ptr<LayerNorm> norm;
  // Finds the LayerNorm among the loaded ops by type; if there were several, the last would be
  // kept.
  for (const OpPtr& op : loaded->ops()) {
    if (auto candidate = std::dynamic_pointer_cast<LayerNorm>(op)) {
      norm = candidate;
    }
  }
  ASSERT_NE(norm, nullptr);
  EXPECT_EQ(norm->name(), net.norm_op->name());
  EXPECT_EQ(norm->gamma(), net.norm_op->gamma());
  EXPECT_EQ(norm->beta(), net.norm_op->beta());
  // Pointers to member functions let one loop compare all three arrays of both optimizers.
  for (auto pick : {&LayerNorm::gammaOptimizer, &LayerNorm::betaOptimizer}) {
    EXPECT_EQ(((*norm).*pick)().momentum, ((*net.norm_op).*pick)().momentum);
    EXPECT_EQ(((*norm).*pick)().gradients, ((*net.norm_op).*pick)().gradients);
    EXPECT_EQ(((*norm).*pick)().velocity, ((*net.norm_op).*pick)().velocity);
  }
}

TEST(LayerNorm, LoadRefusesBadBodies) {
  const LayerNormFields good_fields = LayerNormFields::make(3);
  const std::string good = layerNormRecord(good_fields);
  // The offset just past the name, where gamma's u64 element count begins.
  const size_t gamma_count = good.find(good_fields.name) + good_fields.name.size();
  struct Case {
    std::string record;
    std::string message;  ///< part of the expected message
  };
  std::vector<Case> cases;
  std::vector<std::vector<float> LayerNormFields::*> arrays = {&LayerNormFields::beta,
                                                               &LayerNormFields::gamma_momentum,
                                                               &LayerNormFields::gamma_gradients,
                                                               &LayerNormFields::gamma_velocity,
                                                               &LayerNormFields::beta_momentum,
                                                               &LayerNormFields::beta_gradients,
                                                               &LayerNormFields::beta_velocity};
  // Removing one element from any array other than gamma must be refused with a message that gives
  // both sizes.
  for (auto array : arrays) {
    LayerNormFields shorter = good_fields;
    (shorter.*array).pop_back();
    cases.push_back({layerNormRecord(shorter),
                     "gamma holds 3 values but beta or an optimizer "
                     "array holds 2."});
  }
  // Each count in turn claims more elements than the input holds.
  const std::vector<std::string> fields = {"gamma",           "beta",           "gamma_momentum",
                                           "gamma_gradients", "gamma_velocity", "beta_momentum",
                                           "beta_gradients",  "beta_velocity"};
  for (size_t field = 0; field < fields.size(); field++) {
    // Each array takes an 8-byte count plus 3 floats, 20 bytes, so the count of field k starts 20k
    // bytes after the name.
    const size_t position = gamma_count + field * (8 + 3 * sizeof(float));
    // A count of 2^40 elements claims far more than the record holds.
    cases.push_back({withU64At(good, position, 1ULL << 40),
                     "Unable to load LayerNorm: field '" + fields[field] + "' claims"});
  }
  cases.push_back({withLengthBefore(good, good_fields.name, 1ULL << 50), "field 'name' claims"});
  for (const Case& c : cases) {
    expectRuntimeErrorContaining([&] { loadRecord<Op>(c.record); }, c.message);
  }
  // Every truncation of the good record must also raise runtime_error.
  for (size_t cut = 0; cut < good.size(); cut++) {
    EXPECT_THROW(loadRecord<Op>(good.substr(0, cut)), std::runtime_error) << "cut at " << cut;
  }
}

TEST(LayerNorm, LoadedModelRefusesDimOtherThanItsInput) {
  auto input = ops::Input::make(6);
  auto hidden = ops::FullyConnected::make(5, 6, 1.0F, "relu")->apply(input);
  // A LayerNorm of dim 8 follows a hidden layer of dim 5; building and saving succeed, and only
  // the load checks the dims.
  auto norm = Computation::make(makeLayerNorm(LayerNormFields::make(8)), {hidden});
  auto output = ops::FullyConnected::make(3, 8, 1.0F, "softmax")->apply(norm);
  auto model = model::Model::make(
      {input}, {output}, {loss::CategoricalCrossEntropy::make(output, ops::Input::make(3))});
  std::stringstream stream;
  model->saveStream(stream);
  expectRuntimeErrorContaining([&] { model::Model::loadStream(stream); },
                               "Unable to load LayerNorm: op layer_norm_saved has dim 8 but its "
                               "input has dim 5.");
}

TEST(LayerNorm, SummaryAndNonzeros) {
  auto op = makeLayerNorm(LayerNormFields::make(10));
  auto input = computationWith(Tensor::sparse(1, 10, 3), 3U);
  auto output = Computation::make(op, {input});
  input->setName("tensor_1");
  output->setName("tensor_2");
  std::ostringstream out;
  op->summary(out, output->inputs(), output.get());
  EXPECT_EQ(out.str(), "LayerNorm(layer_norm_saved): tensor_1 -> tensor_2");
  // The output's nonzeros follow its input: 3 here.
  EXPECT_EQ(output->nonzeros(true), 3U);
  // Gamma and beta are the op's only parameters.
  EXPECT_EQ(op->parameters().size(), 2U);
}

}  // namespace
}  // namespace lumora::tarn::nn::test
