#include "lumora/engine/nn/model/rca.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "TestUtils.h"
#include "engine/ModelTestUtils.h"

namespace lumora::tarn::nn::test {
namespace {

using model::rcaGradientsForNeuron;
using model::rcaGradientsForPrediction;
using lumora::test::expectThrowsMessage;

TEST(Rca, SparseAndDenseInputs) {
  SmallNet net = makeSmallNet(20, 8, 10);
  auto sparse = rcaGradientsForNeuron(net.model, {sparseTensor({{3, 17}}, 20)}, 2);
  ASSERT_TRUE(sparse.indices.has_value());
  EXPECT_EQ(*sparse.indices, (std::vector<uint32_t>{3, 17}));
  EXPECT_EQ(sparse.gradients.size(), 2U);
  EXPECT_EQ(net.model->totalTrainingSamples(), 1U);

  auto dense = rcaGradientsForNeuron(net.model, {denseTensor({std::vector<float>(20, 0.5F)}, 20)}, 2);
  EXPECT_FALSE(dense.indices.has_value());
  EXPECT_EQ(dense.gradients.size(), 20U);

  // A sparse row naming every feature.
  SmallNet small = makeSmallNet(5, 8, 10);
  auto full = rcaGradientsForNeuron(small.model, {sparseTensor({{0, 1, 2, 3, 4}}, 5)}, 1);
  EXPECT_EQ(*full.indices, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(full.gradients.size(), 5U);
}

// A sample without features used to fail allocating its one-row copy.
TEST(Rca, RowWithoutEntriesHasNoGradients) {
  SmallNet net = makeSmallNet(20, 8, 10);
  TensorPtr empty = sparseTensor({{}}, 20);
  for (const auto& gradients : {rcaGradientsForNeuron(net.model, {empty}, 2),
                                rcaGradientsForPrediction(net.model, {empty})}) {
    ASSERT_TRUE(gradients.indices.has_value());
    EXPECT_TRUE(gradients.indices->empty());
    EXPECT_TRUE(gradients.gradients.empty());
  }
  EXPECT_EQ(net.model->totalTrainingSamples(), 0U);
  EXPECT_THROW(rcaGradientsForNeuron(net.model, {empty}, 10), std::invalid_argument);
}

TEST(Rca, PredictionMatchesNeuronAtArgmax) {
  SmallNet net = makeSmallNet(20, 8, 10);
  auto x = sparseTensor({{3, 17}}, 20);
  auto out = net.model->forward({x}, false)[0];
  uint32_t argmax = out->getVector(0).getHighestActivationId();
  auto by_prediction = rcaGradientsForPrediction(net.model, {x});
  auto by_neuron = rcaGradientsForNeuron(net.model, {x}, argmax);
  EXPECT_EQ(by_prediction.gradients, by_neuron.gradients);
}

TEST(Rca, Errors) {
  SmallNet net = makeSmallNet(10, 8, 10);
  auto x = sparseTensor({{1}}, 10);
  expectThrowsMessage<std::invalid_argument>(
      [&] { rcaGradientsForNeuron(net.model, {x, x}, 0); },
      "RCA is only supported for single inputs and batch size 1.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { rcaGradientsForNeuron(net.model, {sparseTensor({{1}, {2}}, 10)}, 0); },
      "RCA is only supported for single inputs and batch size 1.");
  EXPECT_EQ(net.model->totalTrainingSamples(), 0U);
  EXPECT_THROW(rcaGradientsForNeuron(net.model, {x}, 10), std::invalid_argument);

  // An id past the model's input dim, in a tensor of a wider dim.
  SmallNet wide = makeSmallNet(10, 8, 10);
  expectThrowsMessage<std::invalid_argument>(
      [&] { rcaGradientsForNeuron(wide.model, {sparseTensor({{12}}, 20)}, 0); },
      "Recieved input index 12 for input with dimension 10.");

  auto in = ops::Input::make(10);
  auto a = ops::FullyConnected::make(3, 10, 1.0F, "softmax")->apply(in);
  auto b = ops::FullyConnected::make(3, 10, 1.0F, "softmax")->apply(in);
  auto two = model::Model::make({in}, {a, b},
                                {loss::CategoricalCrossEntropy::make(a, ops::Input::make(3)),
                                 loss::CategoricalCrossEntropy::make(b, ops::Input::make(3))});
  expectThrowsMessage<std::invalid_argument>(
      [&] { rcaGradientsForNeuron(two, {x}, 0); },
      "RCA is only supported for models with a single input and output.");
}

}  // namespace
}  // namespace lumora::tarn::nn::test
