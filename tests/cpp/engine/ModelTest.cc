/*
 * Tests the model graph: how construction orders computations, names tensors, attaches label
 * inputs to loss outputs and rejects malformed graphs with exact messages. Most tests start from
 * makeSmallNet or hand-built graphs of Input, FullyConnected, StubOp or ThrowingOp, then call
 * forward, trainOnBatch and updateParameters. trainOnBatch leaves parameters and trainSteps
 * unchanged; only updateParameters moves them and counts a step. Other tests cover batch checks,
 * flattened parameter and gradient arrays, identical results at different OpenMP thread counts,
 * errors raised inside per-sample work, and learning end to end on synthetic classes.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"

namespace lumora::tarn::nn::test {
namespace {

using loss::CategoricalCrossEntropy;
using model::Model;
using ops::FullyConnected;

// Names follow the order tensors are met: input, fc output, then the label, giving tensor_1 to
// tensor_3. Building the loss adds the label as a second input of fc, so fc->inputs() has two
// entries.
TEST(Model, OrdersNamesAndAttachesLabels) {
  auto input = ops::Input::make(784);
  auto fc_op = FullyConnected::make(10, 784, 1.0F, "softmax");
  auto fc = fc_op->apply(input);
  auto label = ops::Input::make(10);
  auto model = Model::make({input}, {fc}, {CategoricalCrossEntropy::make(fc, label)});
  EXPECT_EQ(model->computationOrder(), ComputationList{fc});
  EXPECT_EQ(input->name(), "tensor_1");
  EXPECT_EQ(fc->name(), "tensor_2");
  EXPECT_EQ(label->name(), "tensor_3");
  EXPECT_EQ(fc->inputs(), (ComputationList{input, label}));
  EXPECT_EQ(model->labels(), ComputationList{label});
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{784});
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{10});
  EXPECT_EQ(model->modelUuid().size(), 32U);
}

// One op applied twice is listed once in ops() but twice in opComputationOrder(), once for each
// computation that uses it.
TEST(Model, DiamondAndSharedOp) {
  auto x = ops::Input::make(4);
  auto shared = FullyConnected::make(4, 4, 1.0F, "relu");
  auto a = shared->apply(x);
  auto b = shared->apply(a);
  auto out_op = FullyConnected::make(3, 4, 1.0F, "softmax");
  auto out = out_op->apply(b);
  auto label = ops::Input::make(3);
  auto model = Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  EXPECT_EQ(model->computationOrder(), (ComputationList{a, b, out}));
  EXPECT_EQ(model->ops(), (std::vector<OpPtr>{shared, out_op}));
  EXPECT_EQ(model->opComputationOrder(), (std::vector<OpPtr>{shared, shared, out_op}));

  // x feeds two stubs that both feed a third: the join comes last.
  auto y = ops::Input::make(4);
  auto s1 = Computation::make(StubOp::make(4, 4), {y});
  auto s2 = Computation::make(StubOp::make(4, 4), {y});
  auto join = Computation::make(StubOp::make(3, 3), {s1, s2});
  auto label2 = ops::Input::make(3);
  auto diamond = Model::make({y}, {join}, {CategoricalCrossEntropy::make(join, label2)});
  // Only the size and the join's last place are checked; the relative order of s1 and s2 is not
  // asserted.
  ASSERT_EQ(diamond->computationOrder().size(), 3U);
  EXPECT_EQ(diamond->computationOrder().back(), join);
}

// Each case builds one invalid graph inside a lambda, so that Model::make runs under
// expectThrowsMessage, which compares the whole message.
TEST(Model, ConstructionErrors) {
  struct Case {
    std::string message;
    std::function<void()> build;
  };
  const std::vector<Case> cases = {
      {"Two loss functions cannot be applied to the same computation.",
       [] {
         auto in = ops::Input::make(4);
         auto out = FullyConnected::make(3, 4, 1.0F, "softmax")->apply(in);
         auto l1 = ops::Input::make(3);
         auto l2 = ops::Input::make(3);
         // Both losses target out, each with its own label input.
         Model::make(
             {in}, {out},
             {CategoricalCrossEntropy::make(out, l1), CategoricalCrossEntropy::make(out, l2)});
       }},
      {"Computations used in loss functions must not be inputs to any further ops. Found "
       "computation that is used in a loss function and as an input to another computation.",
       [] {
         auto in = ops::Input::make(4);
         auto mid = FullyConnected::make(4, 4, 1.0F, "softmax")->apply(in);
         auto out = FullyConnected::make(4, 4, 1.0F, "softmax")->apply(mid);
         auto l1 = ops::Input::make(4);
         auto l2 = ops::Input::make(4);
         // mid is a loss target and also the input of out.
         Model::make(
             {in}, {out},
             {CategoricalCrossEntropy::make(out, l1), CategoricalCrossEntropy::make(mid, l2)});
       }},
      {"Model computation depends on an input that is not present in the list of inputs to the "
       "model.",
       [] {
         auto in = ops::Input::make(4);
         auto out = FullyConnected::make(3, 4, 1.0F, "softmax")->apply(in);
         // The model's input list is empty, yet out depends on in.
         Model::make({}, {out}, {CategoricalCrossEntropy::make(out, ops::Input::make(3))});
       }},
      {"The input passed at index 1 was not used by any computation in the model.",
       [] {
         auto in = ops::Input::make(4);
         auto out = FullyConnected::make(3, 4, 1.0F, "softmax")->apply(in);
         // The extra input at index 1 feeds nothing, which is why the message names index 1.
         Model::make({in, ops::Input::make(4)}, {out},
                     {CategoricalCrossEntropy::make(out, ops::Input::make(3))});
       }},
      {"Model contains an output that is not found in the computation graph created from "
       "traversing backward from the specified loss functions.",
       [] {
         auto in = ops::Input::make(4);
         auto out = FullyConnected::make(3, 4, 1.0F, "softmax")->apply(in);
         auto other = FullyConnected::make(3, 4, 1.0F, "softmax")->apply(in);
         // The only loss is on out, so the listed output other is not reached by walking back from
         // the losses.
         Model::make({in}, {other}, {CategoricalCrossEntropy::make(out, ops::Input::make(3))});
       }},
      {"Found multiple Ops in model with the name 'fc_1'. All ops in a model must have unique "
       "names. The name of the op can be updated with `op.name = 'op_name'`.",
       [] {
         auto in = ops::Input::make(4);
         auto first = FullyConnected::make(4, 4, 1.0F, "relu");
         auto second = FullyConnected::make(3, 4, 1.0F, "softmax");
         // Both ops get the same name, so the check for duplicate op names fires.
         first->setName("fc_1");
         second->setName("fc_1");
         auto out = second->apply(first->apply(in));
         Model::make({in}, {out}, {CategoricalCrossEntropy::make(out, ops::Input::make(3))});
       }},
  };
  for (const Case& c : cases) {
    lumora::test::expectThrowsMessage<std::invalid_argument>(c.build, c.message);
  }
}

// makeSmallNet has one input, so passing two input tensors is refused.
TEST(Model, BatchErrors) {
  SmallNet net = makeSmallNet(8, 16, 10);
  auto x = sparseTensor({{1}}, 8);
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] {
        net.model->forward({x, x}, true);
      },
      "When preparing the model for the next batch, expected 1 input batches but received 2.");

  std::vector<std::vector<uint32_t>> rows32(32, {1, 2});
  std::vector<std::vector<uint32_t>> rows16(16, {3});
  // The test expects the 32 input rows to be counted in totalTrainingSamples even though the call
  // throws on the 16 label rows.
  const uint64_t before = net.model->totalTrainingSamples();
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { net.model->trainOnBatch({sparseTensor(rows32, 8)}, {sparseTensor(rows16, 10)}); },
      "Input batch size and label batch size do not match.");
  EXPECT_EQ(net.model->totalTrainingSamples(), before + 32);

  // A 0-row pass is refused before anything is allocated.
  auto empty = Tensor::dense(0, 8);
  // A tensor with zero rows and an empty list of inputs are both refused.
  EXPECT_THROW(net.model->forward({empty}, true), std::invalid_argument);
  EXPECT_THROW(net.model->forward({}, true), std::invalid_argument);
}

// Row 1 of the four-row batch holds the same features as the single sample and must give the same
// ten activations, bit for bit.
TEST(Model, OneSampleEqualsBatchRowAndThreadsAgree) {
  SmallNet net = makeSmallNet(8, 16, 10);
  auto single = net.model->forward({sparseTensor({{1, 5}}, 8)}, false)[0];
  std::vector<float> alone(single->getVector(0).activations, single->getVector(0).activations + 10);
  auto batch = net.model->forward({sparseTensor({{2}, {1, 5}, {3}, {4}}, 8)}, false)[0];
  ASSERT_EQ(batch->batchSize(), 4U);
  ASSERT_EQ(single->batchSize(), 1U);  // the earlier tensor stays with the caller
  std::vector<float> in_batch(batch->getVector(1).activations,
                              batch->getVector(1).activations + 10);
  EXPECT_EQ(alone, in_batch);

  // The same batch run on one thread must match each activation exactly. The old thread count is
  // put back so that later tests keep it.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one = net.model->forward({sparseTensor({{2}, {1, 5}, {3}, {4}}, 8)}, false)[0];
  omp_set_num_threads(threads);
  for (uint32_t r = 0; r < 4; r++) {
    for (uint32_t i = 0; i < 10; i++) {
      EXPECT_EQ(one->getVector(r).activations[i], batch->getVector(r).activations[i]);
    }
  }
}

// Fully connected ops add a batch's gradients once its samples are done, in batch order, dense
// outputs and sampled ones alike: the gradients a batch leaves are those one thread computes, to
// the bit, on every path that reads them.
class BatchGradients : public ::testing::TestWithParam<float> {};

// Two output sparsities: 1.0 computes every output neuron, 0.3 computes a sampled subset.
INSTANTIATE_TEST_SUITE_P(Model, BatchGradients, ::testing::Values(1.0F, 0.3F));

TEST_P(BatchGradients, AgreeAcrossThreadCounts) {
  SmallNet net = makeSmallNet(8, 16, 10, /* output_sparsity= */ GetParam());
  std::vector<std::vector<uint32_t>> inputs;
  std::vector<std::vector<uint32_t>> labels;
  // Row i has features i % 8 and (3i + 1) % 8 and label i % 10; for example, i = 5 gives features
  // {5, 0} and label 5.
  for (uint32_t i = 0; i < 200; i++) {
    inputs.push_back({i % 8, (i * 3 + 1) % 8});
    labels.push_back({i % 10});
  }
  // Trains one batch at the given thread count, reads the gradients, then writes zeros back so
  // that both calls start from the same gradient state.
  auto gradientsAt = [&](int threads) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    net.model->trainOnBatch({sparseTensor(inputs, 8)}, {sparseTensor(labels, 10)});
    omp_set_num_threads(previous);
    std::vector<float> gradients = net.model->getFlattenedGradients();
    std::vector<float> zeros(gradients.size(), 0.0F);
    net.model->setFlattenedGradients(zeros.data(), zeros.size());
    return gradients;
  };
  const std::vector<float> one = gradientsAt(1);
  const std::vector<float> many = gradientsAt(8);
  ASSERT_EQ(one.size(), many.size());
  float largest = 0.0F;
  for (float g : one) {
    largest = std::max(largest, std::abs(g));
  }
  // Makes sure the gradients are not all zero, since an all-zero result would pass the equality
  // check trivially.
  ASSERT_GT(largest, 0.0F);
  EXPECT_EQ(one, many);
}

TEST(Model, OnlyUpdateParametersMovesParameters) {
  SmallNet net = makeSmallNet(8, 16, 10);
  std::vector<float> start = net.model->getFlattenedParameters();
  net.model->trainOnBatch({sparseTensor({{1}, {2}}, 8)}, {sparseTensor({{3}, {4}}, 10)});
  EXPECT_EQ(net.model->getFlattenedParameters(), start);
  EXPECT_EQ(net.model->trainSteps(), 0U);
  net.model->updateParameters(0.01F);
  EXPECT_NE(net.model->getFlattenedParameters(), start);
  EXPECT_EQ(net.model->trainSteps(), 1U);
  EXPECT_EQ(net.model->totalTrainingSamples(), 2U);

  std::vector<float> params = net.model->getFlattenedParameters();
  // One value too many is refused, with both counts in the message, and the parameters stay as
  // they were. The exact count is then accepted and read back unchanged.
  std::vector<float> too_long(params.size() + 1, 0.5F);
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { net.model->setFlattenedParameters(too_long.data(), too_long.size()); },
      "Expected " + std::to_string(params.size()) + " parameters in setValues, but received " +
          std::to_string(params.size() + 1) + " parameters.");
  EXPECT_EQ(net.model->getFlattenedParameters(), params);
  too_long.pop_back();
  net.model->setFlattenedParameters(too_long.data(), too_long.size());
  EXPECT_EQ(net.model->getFlattenedParameters(), too_long);
}

// A NaN rate used to turn every touched parameter into NaN.
TEST(Model, UpdateParametersRefusesABadRateBeforeAnyChange) {
  SmallNet net = makeSmallNet(8, 16, 10);
  const std::vector<float> start = net.model->getFlattenedParameters();
  net.model->trainOnBatch({sparseTensor({{1}, {2}}, 8)}, {sparseTensor({{3}, {4}}, 10)});
  // NaN and a negative rate each throw. After each throw the parameters and trainSteps are
  // unchanged, so the check happens before any update.
  for (float rate : {std::numeric_limits<float>::quiet_NaN(), -0.01F}) {
    EXPECT_THROW(net.model->updateParameters(rate), std::invalid_argument);
    EXPECT_EQ(net.model->getFlattenedParameters(), start);
    EXPECT_EQ(net.model->trainSteps(), 0U);
  }
  // The gradients of the batch are still there for a valid step.
  net.model->updateParameters(0.01F);
  EXPECT_EQ(net.model->trainSteps(), 1U);
  for (float value : net.model->getFlattenedParameters()) {
    ASSERT_TRUE(std::isfinite(value));
  }
  EXPECT_NE(net.model->getFlattenedParameters(), start);
}

// The output layer has 200 neurons at sparsity 0.1, so its kernel has a hash table. Setting the
// parameters, even to the same values, replaces the object that getHashTable().first points to.
TEST(Model, SetFlattenedParametersRedrawsHashFunctions) {
  SmallNet net = makeSmallNet(8, 16, 200, 0.1F);
  const auto before = net.output_op->kernel()->getHashTable().first;
  ASSERT_NE(before, nullptr);
  std::vector<float> params = net.model->getFlattenedParameters();
  net.model->setFlattenedParameters(params.data(), params.size());
  EXPECT_NE(net.output_op->kernel()->getHashTable().first, before);
  EXPECT_EQ(net.model->getFlattenedParameters(), params);
  // Gradients are plain values: the hash functions stay.
  const auto redrawn = net.output_op->kernel()->getHashTable().first;
  std::vector<float> gradients = net.model->getFlattenedGradients();
  net.model->setFlattenedGradients(gradients.data(), gradients.size());
  EXPECT_EQ(net.output_op->kernel()->getHashTable().first, redrawn);
}

// StubOp has no parameters, so both flattened arrays are empty. A count of 0 with a null pointer
// is accepted and a count of 1 is refused.
TEST(Model, ParameterlessModelHasEmptyFlattenedArrays) {
  auto in = ops::Input::make(4);
  auto out = Computation::make(StubOp::make(3, 3), {in});
  auto model = Model::make({in}, {out}, {CategoricalCrossEntropy::make(out, ops::Input::make(3))});
  EXPECT_TRUE(model->getFlattenedParameters().empty());
  EXPECT_TRUE(model->getFlattenedGradients().empty());
  model->setFlattenedParameters(nullptr, 0);
  float one = 1.0F;
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { model->setFlattenedGradients(&one, 1); },
      "Expected 0 parameters in setValues, but received 1 parameters.");
}

// The stub hidden op has no hash tables; freezing through the model must reach the FullyConnected
// kernel without failing on the stub.
TEST(Model, FreezingHashTablesLeavesOtherOpsAlone) {
  auto in = ops::Input::make(8);
  auto hidden = Computation::make(StubOp::make(16, 16), {in});
  auto fc_op = FullyConnected::make(200, 16, 0.1F, "softmax");
  auto out = fc_op->apply(hidden);
  auto model =
      Model::make({in}, {out}, {CategoricalCrossEntropy::make(out, ops::Input::make(200))});
  model->freezeHashTables(true);
  EXPECT_TRUE(fc_op->kernel()->hashTablesFrozen());
  model->unfreezeHashTables();
  EXPECT_FALSE(fc_op->kernel()->hashTablesFrozen());
}

// Building the first model named net.input, so using it in a second Model::make throws.
TEST(Model, ComputationsOfAnotherModelAreRefused) {
  // The input was named by the first model.
  SmallNet net = makeSmallNet(8, 16, 10);
  auto out = FullyConnected::make(10, 8, 1.0F, "softmax")->apply(net.input);
  auto loss = CategoricalCrossEntropy::make(out, ops::Input::make(10));
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { Model::make({net.input}, {out}, {loss}); },
      "Computations should only be named by the model, and computations should not be reused "
      "between models.");
}

// After a two-row forward pass, forceStateReallocation leaves every tensor with batch size 0.
TEST(Model, ForceReallocationLeavesEmptyTensors) {
  SmallNet net = makeSmallNet(8, 16, 10);
  net.model->forward({sparseTensor({{1}, {2}}, 8)}, true);
  net.model->forceStateReallocation();
  EXPECT_EQ(net.output->tensor()->batchSize(), 0U);
  EXPECT_EQ(net.hidden->tensor()->batchSize(), 0U);
}

// A stored batch size (as a loaded model may carry) must not stand in for tensors never allocated.
TEST(Model, StoredBatchSizeIsOnlyAHint) {
  SmallNet net = makeSmallNet(8, 16, 10);
  // The manager is built with a stored batch size of 5. The sizes 3, 3, 2, 5 cover a repeat, a
  // shrink and a growth, and each call must leave every tensor at exactly the requested size.
  model::AllocationManager manager(net.model->computationOrder(), 5, true);
  for (uint32_t batch_size : {3U, 3U, 2U, 5U}) {
    manager.reallocateIfNeeded(batch_size, true);
    for (const ComputationPtr& computation : manager.computations()) {
      ASSERT_NE(computation->tensor(), nullptr);
      EXPECT_EQ(computation->tensor()->batchSize(), batch_size);
    }
  }
  manager.forceReallocation();
  // After forceReallocation the output tensor has batch size 5, which is both the stored size and
  // the size of the last call.
  EXPECT_EQ(net.output->tensor()->batchSize(), 5U);
}

/** Passes samples through and throws on one sample. */
class ThrowingOp final : public Op {
 public:
  // The static counter gives each instance its own name with the prefix throwing_, because
  // Model::make refuses duplicate op names.
  static std::shared_ptr<ThrowingOp> make(uint32_t dim) {
    static OpNameCounter counter("throwing_");
    return std::shared_ptr<ThrowingOp>(new ThrowingOp(counter.next(), dim));
  }
  // Other samples leave the output tensor untouched; only sample index 3 throws.
  void forward(const ComputationList&, const TensorPtr&, uint32_t index, bool) override {
    if (index == 3) {
      throw std::runtime_error("sample 3 failed");
    }
  }
  void backpropagate(const ComputationList&, const TensorPtr&, uint32_t) override {}
  void updateParameters(float, uint32_t) override {}
  uint32_t dim() const override { return dim_; }
  // Reports every neuron as nonzero, whatever the sparsity flag.
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const override { return dim_; }
  void disableSparseParameterUpdates() override {}
  void enableSparseParameterUpdates() override {}
  std::vector<std::vector<float>*> gradients() override { return {}; }
  std::vector<std::vector<float>*> parameters() override { return {}; }
  void summary(std::ostream&, const ComputationList&, const Computation*) const override {}

 private:
  ThrowingOp(std::string name, uint32_t dim) : Op(std::move(name)), dim_(dim) {}
  uint32_t dim_;
};

// With eight rows, sample 3 throws inside per-sample work. Both trainOnBatch and forward must pass
// that exception to the caller with its message unchanged.
TEST(Model, SampleErrorsAreRethrownAfterTheLoop) {
  auto in = ops::Input::make(8);
  auto out = Computation::make(ThrowingOp::make(4), {in});
  auto label = ops::Input::make(4);
  auto model = Model::make({in}, {out}, {CategoricalCrossEntropy::make(out, label)});
  std::vector<std::vector<uint32_t>> rows(8, {1});
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { model->trainOnBatch({sparseTensor(rows, 8)}, {sparseTensor(rows, 4)}); },
      "sample 3 failed");
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { model->forward({sparseTensor(rows, 8)}, true); }, "sample 3 failed");
}

// Each class owns 8 of 10,000 features; samples carry 6 of them plus 4 random ones.
void learnsClasses(float output_sparsity) {
  constexpr uint32_t kClasses = 1000;
  constexpr uint32_t kFeatures = 10000;
  constexpr uint32_t kBatch = 256;
  std::mt19937 rng(17);
  std::uniform_int_distribution<uint32_t> feature(0, kFeatures - 1);
  std::uniform_int_distribution<uint32_t> slot(0, 7);
  auto sample = [&](uint32_t cls) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 6; i++) {
      ids.push_back((cls * 8 + slot(rng)) % kFeatures);
    }
    for (int i = 0; i < 4; i++) {
      ids.push_back(feature(rng));
    }
    return ids;
  };
  auto make_set = [&](uint32_t per_class) {
    std::vector<std::pair<std::vector<uint32_t>, uint32_t>> set;
    for (uint32_t r = 0; r < per_class; r++) {
      for (uint32_t c = 0; c < kClasses; c++) {
        set.emplace_back(sample(c), c);
      }
    }
    std::shuffle(set.begin(), set.end(), rng);
    return set;
  };
  // Ten shuffled samples per class for training (10,000 rows) and one per class for testing (1,000
  // rows).
  auto train = make_set(10);
  auto test = make_set(1);

  SmallNet net = makeSmallNet(kFeatures, 64, kClasses, output_sparsity);
  // 10,000 / 256 gives 39 full batches per epoch in integer division. That count and the batch
  // size tune how often the output layer rehashes and rebuilds.
  net.output_op->autotuneRehashRebuild(train.size() / kBatch, kBatch);
  for (int epoch = 0; epoch < 5; epoch++) {
    for (size_t start = 0; start < train.size(); start += kBatch) {
      std::vector<std::vector<uint32_t>> x;
      std::vector<std::vector<uint32_t>> y;
      // The min keeps the last batch of each epoch in range: 10,000 - 39*256 leaves 16 rows.
      for (size_t i = start; i < std::min(train.size(), start + kBatch); i++) {
        x.push_back(train[i].first);
        y.push_back({train[i].second});
      }
      net.model->trainOnBatch({sparseTensor(x, kFeatures)}, {sparseTensor(y, kClasses)});
      net.model->updateParameters(0.005F);
    }
  }
  std::vector<std::vector<uint32_t>> x;
  for (const auto& s : test) {
    x.push_back(s.first);
  }
  // Predicts the whole test set in one pass, computing every output neuron because use_sparsity is
  // false.
  auto out = net.model->forward({sparseTensor(x, kFeatures)}, false)[0];
  uint32_t correct = 0;
  for (uint32_t i = 0; i < test.size(); i++) {
    correct += out->getVector(i).getHighestActivationId() == test[i].second ? 1 : 0;
  }
  // At least 900 of the 1000 test samples must have their true class as the highest activation.
  EXPECT_GE(correct, test.size() * 9 / 10) << "sparsity " << output_sparsity;
}

TEST(Model, LearnsWithSparseOutput) { learnsClasses(0.1F); }

TEST(Model, LearnsWithDenseOutput) { learnsClasses(1.0F); }

}  // namespace
}  // namespace lumora::tarn::nn::test
