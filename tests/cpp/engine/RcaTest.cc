/*
 * Checks the RCA functions, which return the gradients that reach one input row when a model is
 * pushed towards a chosen output neuron or towards its own predicted neuron. A sparse row yields a
 * gradient for each listed id together with those ids, and a dense row yields one gradient per
 * input dimension and no ids. The later checks compare a model's whole saved form and the usage
 * bitsets of its fully connected kernels before and after explaining. They also compare each
 * explanation with the input gradients of a real training step on a copy. A table of four
 * networks, from a sampled softmax output to embedding and RobeZ inputs, runs through these
 * checks.
 */
#include "lumora/engine/nn/model/rca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/ModelTestUtils.h"
#include "engine/OpFixtureUtils.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/nn/ops/Embedding.h"
#include "lumora/engine/nn/ops/RobeZ.h"

namespace lumora::tarn::nn::test {
namespace {

using model::rcaGradientsForNeuron;
using model::rcaGradientsForPrediction;
using model::RcaInputGradients;
using lumora::test::expectThrowsMessage;

TEST(Rca, SparseAndDenseInputs) {
  SmallNet net = makeSmallNet(20, 8, 10);
  // Neuron ids from 10 up are refused below, so 2 is one of the ten outputs; the ids come back in
  // the row's order, one gradient each.
  auto sparse = rcaGradientsForNeuron(net.model, {sparseTensor({{3, 17}}, 20)}, 2);
  ASSERT_TRUE(sparse.indices.has_value());
  EXPECT_EQ(*sparse.indices, (std::vector<uint32_t>{3, 17}));
  EXPECT_EQ(sparse.gradients.size(), 2U);
  // Explaining is not training: the fresh model's sample counter stays at zero.
  EXPECT_EQ(net.model->totalTrainingSamples(), 0U);

  auto dense = rcaGradientsForNeuron(net.model, {denseTensor({std::vector<float>(20, 0.5F)}, 20)}, 2);
  EXPECT_FALSE(dense.indices.has_value());
  EXPECT_EQ(dense.gradients.size(), 20U);

  // A sparse row naming every feature.
  SmallNet small = makeSmallNet(5, 8, 10);
  // Whether ids are returned follows the tensor kind, not how full the row is.
  auto full = rcaGradientsForNeuron(small.model, {sparseTensor({{0, 1, 2, 3, 4}}, 5)}, 1);
  EXPECT_EQ(*full.indices, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(full.gradients.size(), 5U);
}

// A sample without features used to fail allocating its one-row copy.
TEST(Rca, RowWithoutEntriesHasNoGradients) {
  SmallNet net = makeSmallNet(20, 8, 10);
  TensorPtr empty = sparseTensor({{}}, 20);
  // Both entry points give a present but empty id list and no gradients instead of failing.
  for (const auto& gradients : {rcaGradientsForNeuron(net.model, {empty}, 2),
                                rcaGradientsForPrediction(net.model, {empty})}) {
    ASSERT_TRUE(gradients.indices.has_value());
    EXPECT_TRUE(gradients.indices->empty());
    EXPECT_TRUE(gradients.gradients.empty());
  }
  EXPECT_EQ(net.model->totalTrainingSamples(), 0U);
  // Neuron 10 is past the last of the ten outputs and is refused even for an empty row.
  EXPECT_THROW(rcaGradientsForNeuron(net.model, {empty}, 10), std::invalid_argument);
}

TEST(Rca, PredictionMatchesNeuronAtArgmax) {
  SmallNet net = makeSmallNet(20, 8, 10);
  auto x = sparseTensor({{3, 17}}, 20);
  auto out = net.model->forward({x}, false)[0];
  uint32_t argmax = out->getVector(0).getHighestActivationId();
  // The prediction form explains the highest activation of an inference pass, so it must equal the
  // neuron form at that argmax exactly.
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
  // Id 12 fits the tensor's dim of 20 but not the model's input dim of 10, and the model's dim is
  // the one checked.
  expectThrowsMessage<std::invalid_argument>(
      [&] { rcaGradientsForNeuron(wide.model, {sparseTensor({{12}}, 20)}, 0); },
      "Recieved input index 12 for input with dimension 10.");

  auto in = ops::Input::make(10);
  auto a = ops::FullyConnected::make(3, 10, 1.0F, "softmax")->apply(in);
  auto b = ops::FullyConnected::make(3, 10, 1.0F, "softmax")->apply(in);
  // Two outputs, each with its own cross-entropy loss, share one input; the model is refused even
  // though x matches that input.
  auto two = model::Model::make({in}, {a, b},
                                {loss::CategoricalCrossEntropy::make(a, ops::Input::make(3)),
                                 loss::CategoricalCrossEntropy::make(b, ops::Input::make(3))});
  expectThrowsMessage<std::invalid_argument>(
      [&] { rcaGradientsForNeuron(two, {x}, 0); },
      "RCA is only supported for models with a single input and output.");
}

// ---- An explanation reads the model only ----

model::ModelPtr copyOf(const model::ModelPtr& model) {
  // Sets optimizer saving on the source as a side effect, so the copy carries Adam state and
  // pending gradients and trains on exactly as the source would.
  model->shouldSaveOptimizer(true);
  std::stringstream stream;
  model->saveStream(stream);
  return model::Model::loadStream(stream);
}

/// Parameters, optimizer state with the pending gradients, neuron indexes, counters.
std::string checkpointOf(const model::ModelPtr& model) {
  model->shouldSaveOptimizer(true);
  std::ostringstream out;
  model->saveStream(out);
  return out.str();
}

/// Equal saved forms, reported by the first differing byte rather than printed whole.
void expectSameBytes(const std::string& actual, const std::string& expected, const char* what) {
  // The position is printed only on failure, where it is the first differing byte or the length of
  // the shorter string.
  const auto difference = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  EXPECT_TRUE(actual == expected) << what << " differ from byte "
                                  << (difference.first - actual.begin()) << " of " << actual.size();
}

/// What tells the next Adam step of each fully connected op which rows and columns were used.
std::vector<bool> usageMarks(const model::ModelPtr& model) {
  std::vector<bool> marks;
  // For each fully connected kernel in op order: two density flags, then every touched-input bit
  // and every touched-neuron bit; equal vectors mean an explanation marked nothing as used.
  for (const OpPtr& op : model->ops()) {
    if (auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(op)) {
      const FullyConnectedLayer& kernel = *fc->kernel();
      marks.push_back(kernel.lastInputDense());
      marks.push_back(kernel.lastOutputDense());
      for (uint64_t i = 0; i < kernel.touchedInputs().size(); i++) {
        marks.push_back(kernel.touchedInputs().isSet(i));
      }
      for (uint64_t i = 0; i < kernel.touchedNeurons().size(); i++) {
        marks.push_back(kernel.touchedNeurons().isSet(i));
      }
    }
  }
  return marks;
}

TensorPtr oneHot(uint32_t neuron, uint32_t dim) { return sparseTensor({{neuron}}, dim); }

/** A single-input network and a row to explain: sparse ids with values, or dense values. */
struct RcaCase {
  const char* name;
  std::function<model::ModelPtr()> make;
  uint32_t input_dim;
  std::vector<uint32_t> ids;
  std::vector<float> values;

  /// The row as a one-row tensor with gradients, as an explanation copies it.
  TensorPtr row() const {
    // No ids gives a dense row of input_dim values; otherwise a sparse row with one nonzero per
    // id.
    TensorPtr tensor = ids.empty() ? Tensor::dense(1, input_dim)
                                   : Tensor::sparse(1, input_dim, static_cast<uint32_t>(ids.size()));
    fillRow(tensor, ids, values);
    return tensor;
  }
};

model::ModelPtr singleOutput(const ComputationPtr& input, const ComputationPtr& hidden,
                             float sparsity) {
  auto output = ops::FullyConnected::make(10, hidden->dim(), sparsity, "softmax")->apply(hidden);
  return model::Model::make({input}, {output},
                            {loss::CategoricalCrossEntropy::make(output, ops::Input::make(10))});
}

std::vector<RcaCase> rcaCases() {
  return {
      {"sampled output over a sparse input",
       [] { return makeSmallNet(20, 8, 10, 0.3F).model; }, 20, {3, 17, 5}, {1.0F, 0.5F, 2.0F}},
      {"layer norm and tanh over concatenated layers",
       [] {
         auto input = ops::Input::make(6);
         // ReLU layers of 3 and 5 neurons concatenate to 8, which layer norm and tanh keep at 8
         // before the half-sparse output.
         auto a = ops::FullyConnected::make(3, 6, 1.0F, "relu")->apply(input);
         auto b = ops::FullyConnected::make(5, 6, 1.0F, "relu")->apply(input);
         auto concat = ops::Concatenate::make()->apply({a, b});
         auto norm = Computation::make(makeLayerNorm(LayerNormFields::make(8)), {concat});
         auto tanh = Computation::make(makeTanh(8), {norm});
         return singleOutput(input, tanh, 0.5F);
       },
       6, {}, {1.0F, 0.0F, 2.0F, 0.5F, 1.0F, 3.0F}},
      {"embedding",
       [] {
         auto input = ops::Input::make(30);
         return singleOutput(input, std::make_shared<ops::Embedding>(8, 30, "relu", true)->apply(input),
                             1.0F);
       },
       30, {2, 9, 29}, {1.0F, 1.0F, 0.5F}},
      {"robez",
       [] {
         auto input = ops::Input::make(30);
         return singleOutput(input, ops::RobeZ::make(2, 4, 10, "sum", std::nullopt, 4, 21)->apply(input),
                             1.0F);
       },
       30, {2, 9}, {1.0F, 1.0F}},
  };
}

/// The gradients that reach the row in a training step towards `neuron`: what RCA reports.
std::vector<float> trainingStepGradients(const model::ModelPtr& model, const RcaCase& c,
                                         uint32_t neuron) {
  // A fresh row has clear gradients; one step without a parameter update leaves the row's input
  // gradients in its single vector, read out here.
  TensorPtr row = c.row();
  model->trainOnBatch({row}, {oneHot(neuron, 10)});
  const TarnVector& vector = row->getVector(0);
  return {vector.gradients, vector.gradients + vector.len};
}

// A model that explained, even in the middle of a step, goes on training as one that did not,
// to the last bit; the explanations are the input gradients of a training step of the row.
TEST(Rca, ExplanationsLeaveTheModelAsItWas) {
  for (const RcaCase& c : rcaCases()) {
    SCOPED_TRACE(c.name);
    model::ModelPtr model = c.make();
    for (uint32_t step = 0; step < 3; step++) {
      model->trainOnBatch({c.row()}, {oneHot(step, 10)});
      model->updateParameters(0.01F);
    }
    model::ModelPtr explained = copyOf(model);
    model::ModelPtr untouched = copyOf(model);
    // One more step on each copy leaves gradients pending, so the explanations below run in the
    // middle of a step.
    for (const auto& m : {explained, untouched}) {
      m->trainOnBatch({c.row()}, {oneHot(4, 10)});
    }
    const std::string before = checkpointOf(explained);
    const std::vector<bool> marks = usageMarks(explained);

    RcaInputGradients towards = rcaGradientsForNeuron(explained, {c.row()}, 2);
    RcaInputGradients predicted = rcaGradientsForPrediction(explained, {c.row()});
    expectSameBytes(checkpointOf(explained), before, "the checkpoints before and after");
    EXPECT_EQ(usageMarks(explained), marks);
    EXPECT_EQ(explained->totalTrainingSamples(), untouched->totalTrainingSamples());

    // model has the same parameters as explained, whose pending step applied nothing, so one
    // training step on a copy must reproduce the gradients bit for bit.
    EXPECT_EQ(towards.gradients, trainingStepGradients(copyOf(model), c, 2));
    model::ModelPtr reference = copyOf(model);
    // Found by inference on the copy before its reference step, as the prediction form finds it.
    const uint32_t argmax =
        reference->forward({c.row()}, false)[0]->getVector(0).getHighestActivationId();
    EXPECT_EQ(predicted.gradients, trainingStepGradients(reference, c, argmax));

    // Applying the pending step and one more full step must leave both models equal to the last
    // bit.
    for (const auto& m : {explained, untouched}) {
      m->updateParameters(0.01F);
      m->trainOnBatch({c.row()}, {oneHot(5, 10)});
      m->updateParameters(0.01F);
    }
    EXPECT_EQ(explained->getFlattenedParameters(), untouched->getFlattenedParameters());
    expectSameBytes(checkpointOf(explained), checkpointOf(untouched), "the trained checkpoints");

    // A model loaded to predict has no Adam state, and an explanation makes none.
    model->shouldSaveOptimizer(false);
    // The flag was just turned off again after copyOf set it, so this save holds no Adam state, as
    // for a model meant to predict.
    std::stringstream saved;
    model->saveStream(saved);
    model::ModelPtr loaded = model::Model::loadStream(saved);
    EXPECT_EQ(rcaGradientsForNeuron(loaded, {c.row()}, 2).gradients, towards.gradients);
    for (const OpPtr& op : loaded->ops()) {
      if (auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(op)) {
        EXPECT_FALSE(fc->kernel()->optimizerAllocated()) << fc->name();
      }
    }
  }
}

}  // namespace
}  // namespace lumora::tarn::nn::test
