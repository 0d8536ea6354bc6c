/*
 * Tests the Tanh op, which maps each entry x of a row to tanh(x) and on the way back multiplies
 * the upstream gradient by 1 − y², using the saved output y. Each test wraps a Tanh from makeTanh
 * around an input computation with Computation::make, gives the output a tensor by allocate or
 * setTensor, then calls forward and backpropagate on row 0. The tests cover sparse rows, dense
 * rows, empty rows and rows too long for the output, as well as saving and loading the op's body,
 * the dim check made when a whole model is loaded, and the op's summary line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/OpFixtureUtils.h"
#include "lumora/engine/nn/ops/Tanh.h"

namespace lumora::tarn::nn::test {
namespace {

TEST(Tanh, SparseRowKeepsItsIdsInOrder) {
  auto op = makeTanh(10);
  ASSERT_NE(op, nullptr);
  // One input row with room for 3 nonzeros, so the output allocated below also has 3 slots per
  // row.
  auto input = computationWith(Tensor::sparse(1, 10, 3), 3U);
  fillRow(input->tensor(), {9, 2, 5}, {0.5F, -2.0F, 0.0F});
  auto output = Computation::make(op, {input});
  // With sparsity on, the output row takes over the input's ids in the input's order, {9, 2, 5},
  // and does not sort them.
  output->allocate(1, /* use_sparsity= */ true);
  output->forward(0, true);

  TarnVector& y = output->tensor()->getVector(0);
  EXPECT_EQ(idsOf(y), (std::vector<uint32_t>{9, 2, 5}));
  const std::vector<float> x = {0.5F, -2.0F, 0.0F};
  for (uint32_t k = 0; k < 3; k++) {
    // Expected values: tanh(0.5) ≈ 0.4621, tanh(−2) ≈ −0.9640 and tanh(0) = 0.
    EXPECT_NEAR(y.activations[k], std::tanh(x[k]), 1e-6) << k;
  }

  const std::vector<float> upstream = {1.0F, 2.0F, -1.0F};
  // Upstream gradients are written straight into the output row before backpropagate reads them.
  std::copy(upstream.begin(), upstream.end(), y.gradients);
  output->backpropagate(0);
  const TarnVector& x_row = input->tensor()->getVector(0);
  for (uint32_t k = 0; k < 3; k++) {
    // For k = 1: y ≈ −0.9640, so y² ≈ 0.9293 and (1 − 0.9293) × 2 ≈ 0.1413 lands in the input
    // row's gradient.
    EXPECT_FLOAT_EQ(x_row.gradients[k], (1.0F - y.activations[k] * y.activations[k]) * upstream[k])
        << k;
  }
}

TEST(Tanh, DenseRowAndInputWithoutGradients) {
  auto op = makeTanh(4);
  auto input = ops::Input::make(4);
  // tanh(20) rounds to 1 in float, which the check on entry 3 relies on.
  input->setTensor(denseTensor({{-1.0F, 0.0F, 1.0F, 20.0F}}, 4));
  auto output = Computation::make(op, {input});
  output->setTensor(Tensor::dense(1, 4));
  output->forward(0, false);
  const TarnVector& y = output->tensor()->getVector(0);
  EXPECT_NEAR(y.activations[0], std::tanh(-1.0F), 1e-6);
  EXPECT_EQ(y.activations[1], 0.0F);
  EXPECT_NEAR(y.activations[3], 1.0F, 1e-6);
  EXPECT_NO_THROW(output->backpropagate(0));  // a model input has no gradients to receive
}

TEST(Tanh, EmptyRowWritesNothing) {
  auto op = makeTanh(10);
  // A sparse input row with no entries at all.
  auto input =
      computationWith(Tensor::convert(batchOf({TarnVector::makeSparseVector({}, {})}), 10));
  auto output = Computation::make(op, {input});
  output->setTensor(Tensor::sparse(1, 10, 2));
  TarnVector& y = output->tensor()->getVector(0);
  // The output is pre-filled with ids {4, 6} and values {7, 8} so that any write by forward would
  // show.
  fillRow(output->tensor(), {4, 6}, {7.0F, 8.0F});
  // This gradient is set so backpropagate has something it could push into the empty input row.
  y.gradients[0] = 1.0F;
  output->forward(0, true);
  output->backpropagate(0);
  // Forward on an empty input row leaves the output's ids and activations exactly as filled.
  EXPECT_EQ(idsOf(y), (std::vector<uint32_t>{4, 6}));
  EXPECT_EQ(activationsOf(y), (std::vector<float>{7.0F, 8.0F}));
}

// Rows of a model input may hold more entries than the nonzeros it declared.
TEST(Tanh, RefusesRowsLongerThanTheOutputRow) {
  auto input = ops::Input::make(10);
  input->setTensor(sparseTensor({{1, 2, 3}}, 10));
  auto output = Computation::make(makeTanh(10), {input});
  // The output row has 2 slots but the input row brings 3 entries, so forward throws
  // invalid_argument.
  output->setTensor(Tensor::sparse(1, 10, 2));
  EXPECT_THROW(output->forward(0, true), std::invalid_argument);
}

TEST(Tanh, SavedBodyRoundTripsAndBadBodiesFail) {
  // tanhRecord builds the saved bytes of a Tanh named tanh_saved with dim 12.
  const std::string record = tanhRecord("tanh_saved", 12);
  auto op = loadOp<ops::Tanh>(record);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->name(), "tanh_saved");
  EXPECT_EQ(op->dim(), 12U);
  // Saving the loaded op gives back the same bytes it was loaded from.
  EXPECT_EQ(savedRecord(op), record);

  // A length field raised to 2^50 in front of the name must make loading fail with runtime_error.
  EXPECT_THROW(loadRecord<Op>(withLengthBefore(record, "tanh_saved", 1ULL << 50)),
               std::runtime_error);
  // Every proper prefix of the record, the empty one included, must fail to load.
  for (size_t cut = 0; cut < record.size(); cut++) {
    EXPECT_THROW(loadRecord<Op>(record.substr(0, cut)), std::runtime_error) << "cut at " << cut;
  }
}

TEST(Tanh, LoadedModelRefusesDimOtherThanItsInput) {
  // Neither 4 nor 6 matches the hidden layer's 5 outputs, so saving succeeds and only loading
  // detects the mismatch.
  for (uint32_t dim : {4U, 6U}) {
    auto input = ops::Input::make(6);
    auto hidden = ops::FullyConnected::make(5, 6, 1.0F, "relu")->apply(input);
    auto tanh = Computation::make(makeTanh(dim), {hidden});
    auto output = ops::FullyConnected::make(3, dim, 1.0F, "softmax")->apply(tanh);
    auto model = model::Model::make(
        {input}, {output}, {loss::CategoricalCrossEntropy::make(output, ops::Input::make(3))});
    std::stringstream stream;
    model->saveStream(stream);
    // The message names tanh_saved because that is the name makeTanh gives the op.
    expectRuntimeErrorContaining([&] { model::Model::loadStream(stream); },
                                 "Unable to load Tanh: op tanh_saved has dim " +
                                     std::to_string(dim) + " but its input has dim 5.");
  }
}

TEST(Tanh, Summary) {
  auto op = makeTanh(3);
  auto input = ops::Input::make(3);
  auto output = Computation::make(op, {input});
  input->setName("tensor_1");
  output->setName("tensor_2");
  std::ostringstream out;
  // The summary uses the names set on the input and output computations.
  op->summary(out, output->inputs(), output.get());
  EXPECT_EQ(out.str(), "Tanh(tanh_saved): tensor_1 -> tensor_2");
  // Tanh has no parameters, and the output computation reports no nonzero count for this dense
  // input.
  EXPECT_TRUE(op->parameters().empty());
  EXPECT_FALSE(output->nonzeros(true).has_value());
}

}  // namespace
}  // namespace lumora::tarn::nn::test
