/*
 * Tests the FullyConnected op: default names, checks on input dim and size, when sparse ops
 * rebuild hash tables or redraw hash functions, autotuning of both periods, label use in training
 * versus inference, summary text, and sparsity changes on live models. Sparse cases go through
 * makeSpied, which swaps the kernel's neuron index for SpyIndex. Each buildIndex call is then
 * logged with its seed flag, and the sampler output is predictable. Several tests rely on state
 * that persists across calls: update counters inside updateParameters, and models registered with
 * an op.
 */
#include "lumora/engine/nn/ops/FullyConnected.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "TestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/NeuronIndex.h"
#include "lumora/engine/nn/model/Model.h"

namespace lumora::tarn::nn::test {
namespace {

using ops::FullyConnected;

/** Records every index build: false for a rebuild, true for a redraw. */
class SpyIndex final : public NeuronIndex {
 public:
  // Neurons 0, 1, ... with the first label in front, as the real samplers put labels first.
  void query(const TarnVector&, TarnVector& output, const TarnVector* labels) const override {
    // Fills the active list with 0, 1, ..., len-1, so with no labels the first active neuron is
    // always 0.
    for (uint32_t i = 0; i < output.len; i++) {
      output.active_neurons[i] = i;
    }
    // Overwriting slot 0 lets a test see whether labels reached the sampler: a label of 42 shows
    // up as the first active neuron.
    if (labels != nullptr && labels->len > 0) {
      output.active_neurons[0] = labels->active_neurons[0];
    }
  }
  void buildIndex(const std::vector<float>&, uint32_t, bool use_new_seed) override {
    // Only the seed flag is kept; the weights and the other argument are ignored, so tests can
    // check just when a build happened and which kind.
    builds.push_back(use_new_seed);
  }
  // Autotuning, label insertion and summary are not under test here, so they do nothing beyond the
  // fixed summary text.
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) override {}
  void insertLabelsIfNotFound() override {}
  void summarize(std::ostream& out) const override { out << "spy"; }
  std::vector<bool> builds;
};

// Runs first in this process: default names come from a process-wide counter.
TEST(FullyConnectedOp, NamesNewOpsFromOneCounter) {
  // The expected suffixes assume no FullyConnected was made earlier in the process; each make call
  // advances the shared counter by one.
  auto a = FullyConnected::make(10, 5, 1.0F, "relu");
  auto b = FullyConnected::make(10, 5, 1.0F, "relu");
  auto c = FullyConnected::make(10, 5, 1.0F, "relu");
  EXPECT_EQ(a->name(), "fc_1");
  EXPECT_EQ(b->name(), "fc_2");
  EXPECT_EQ(c->name(), "fc_3");
}

TEST(FullyConnectedOp, ApplyChecksInputDim) {
  // The weight shape is (dim, input_dim) = (10, 128), so an input of dim 64 must be refused with
  // both shapes in the message.
  auto op = FullyConnected::make(10, 128, 1.0F, "relu");
  auto input = ops::Input::make(64);
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { op->apply(input); },
      "Cannot apply FullyConnected op with weight matrix of shape (10, 128) to input tensor with "
      "dim 64.");
  // A zero dim or a zero input dim is refused when the op is created, before any apply.
  EXPECT_THROW(FullyConnected::make(10, 0, 1.0F, "relu"), std::invalid_argument);
  EXPECT_THROW(FullyConnected::make(0, 10, 1.0F, "relu"), std::invalid_argument);
}

// Keeps the op and its spy together so tests can drive the op and then read the logged builds.
struct SparseOp {
  std::shared_ptr<FullyConnected> op;
  std::shared_ptr<SpyIndex> spy;
};

SparseOp makeSpied(uint32_t rebuild, uint32_t reconstruct) {
  SparseOp result;
  // Dim 100 at sparsity 0.1 gives 10 active neurons per row with input dim 8 and bias on; the last
  // two arguments become the rebuild and reconstruct periods shown in the summary.
  result.op = FullyConnected::make(100, 8, 0.1F, "softmax", nullptr, true, rebuild, reconstruct);
  result.spy = std::make_shared<SpyIndex>();
  // Replacing the index after construction routes every later build and query to the spy instead
  // of the real sampler.
  result.op->kernel()->setNeuronIndex(result.spy);
  return result;
}

TEST(FullyConnectedOp, RebuildsAndRedrawsOnSchedule) {
  SparseOp fc = makeSpied(4, 100);
  std::vector<uint32_t> rebuilds;
  std::vector<uint32_t> redraws;
  for (uint32_t update = 1; update <= 104; update++) {
    size_t before = fc.spy->builds.size();
    fc.op->updateParameters(0.001F, update);
    // At most one build per update: at update 100, which both periods divide, only the redraw
    // happens.
    ASSERT_LE(fc.spy->builds.size(), before + 1);
    if (fc.spy->builds.size() == before + 1) {
      (fc.spy->builds.back() ? redraws : rebuilds).push_back(update);
    }
  }
  std::vector<uint32_t> expected_rebuilds;
  for (uint32_t update = 4; update <= 96; update += 4) {
    expected_rebuilds.push_back(update);
  }
  // Worked schedule: rebuilds at 4, 8, ..., 96, none at 100 where the redraw takes its place, then
  // 104, four updates after the redraw.
  expected_rebuilds.push_back(104);
  EXPECT_EQ(rebuilds, expected_rebuilds);
  EXPECT_EQ(redraws, std::vector<uint32_t>{100});
}

TEST(FullyConnectedOp, AutotunesPeriods) {
  struct Case {
    uint32_t num_batches, batch_size, rebuild, reconstruct;
  };
  // Each case holds num_batches, batch_size and the expected rebuild and reconstruct periods; tiny
  // or zero inputs give periods of 1.
  for (const Case& c : std::vector<Case>{{1000, 2048, 10, 250}, {100, 32, 5, 25}, {3, 64, 1, 1},
                                         {0, 0, 1, 1}, {200000, 100000, 2000, 50000}}) {
    auto op = FullyConnected::make(10, 5, 1.0F, "relu");
    op->autotuneRehashRebuild(c.num_batches, c.batch_size);
    // Streaming num_batches names the failing case in the test output.
    EXPECT_EQ(op->rebuildHashTablesPeriod(), c.rebuild) << c.num_batches;
    EXPECT_EQ(op->reconstructHashFunctionsPeriod(), c.reconstruct) << c.num_batches;
  }
}

// A period that shrinks below its counter must still fire, not wait for the counter to wrap.
TEST(FullyConnectedOp, ShrunkPeriodFiresOnNextUpdate) {
  SparseOp fc = makeSpied(4, 100);
  for (uint32_t update = 1; update <= 50; update++) {
    fc.op->updateParameters(0.001F, update);
  }
  // After 50 updates the reconstruct counter stands at 50, and autotuning for 3 batches of 64 sets
  // both periods to 1, far below it.
  fc.op->autotuneRehashRebuild(3, 64);
  // Autotuning changes the periods but leaves the counter untouched.
  EXPECT_EQ(fc.op->updatesSinceReconstruct(), 50U);
  fc.spy->builds.clear();
  fc.op->updateParameters(0.001F, 51);
  // Exactly one build, and it is a redraw: the redraw also takes the place of the rebuild due at a
  // period of 1.
  EXPECT_EQ(fc.spy->builds, std::vector<bool>{true});
}

TEST(FullyConnectedOp, NonzerosFollowSparsity) {
  auto op = FullyConnected::make(1000, 5, 0.1F, "softmax");
  // With the flag true the count is 1000 × 0.1 = 100; with it false it is the full dim of 1000.
  EXPECT_EQ(op->nonzeros({}, true), 100U);
  EXPECT_EQ(op->nonzeros({}, false), 1000U);
}

TEST(FullyConnectedOp, InferencePassesNoLabels) {
  // A sparse output whose sampler returns nothing: only labels could make it non-empty.
  SparseOp fc = makeSpied(4, 100);
  auto input = ops::Input::make(8);
  auto output = fc.op->apply(input);
  auto label = ops::Input::make(100);
  // The label is attached as a second input of the output computation, which is where the op finds
  // labels during training.
  output->addInput(label);
  input->setTensor(sparseTensor({{1, 2}}, 8));
  label->setTensor(sparseTensor({{42}}, 100));
  output->allocate(1, true);

  output->forward(0, /* training= */ true);
  const TarnVector& row = output->tensor()->getVector(0);
  // In training the spy receives the label and writes 42 into slot 0.
  EXPECT_EQ(row.active_neurons[0], 42U);

  // Reallocating gives a fresh row, so the inference check cannot see the 42 left by the training
  // pass.
  output->allocate(1, true);
  output->forward(0, /* training= */ false);
  // At inference no labels reach the spy, so slot 0 holds 0.
  EXPECT_NE(output->tensor()->getVector(0).active_neurons[0], 42U);
}

TEST(FullyConnectedOp, Summary) {
  auto input = ops::Input::make(5);
  auto op = FullyConnected::make(10, 5, 1.0F, "relu");
  auto output = op->apply(input);
  input->setName("tensor_1");
  output->setName("tensor_2");
  std::ostringstream out;
  op->summary(out, output->inputs(), output.get());
  EXPECT_EQ(out.str(), "FullyConnected(" + op->name() +
                           "): tensor_1 -> tensor_2 [dim=10, sparsity=1, activation=ReLU]");

  auto no_bias = FullyConnected::make(10, 5, 1.0F, "relu", nullptr, false);
  std::ostringstream out2;
  no_bias->summary(out2, output->inputs(), output.get());
  // Only a disabled bias is printed, as a trailing bias=false.
  EXPECT_NE(out2.str().find(", bias=false]"), std::string::npos);

  SparseOp fc = makeSpied(4, 100);
  std::ostringstream out3;
  fc.op->summary(out3, output->inputs(), output.get());
  // For a sparse op the sampling part joins the index's own summarize text (spy) with both
  // periods.
  EXPECT_NE(out3.str().find(
                "sparsity=0.1, activation=Softmax, sampling=(spy, rebuild_hash_tables=4, "
                "reconstruct_hash_functions=100)]"),
            std::string::npos);
}

TEST(FullyConnectedOp, SetSparsityReallocatesLiveModels) {
  SmallNet net = makeSmallNet(8, 16, 100);
  net.model->forward({sparseTensor({{1}, {2}}, 8)}, true);
  ASSERT_EQ(net.output->tensor()->batchSize(), 2U);
  net.output_op->registerModel(net.model);  // a second registration keeps one entry

  // The change reallocates every registered live model: batch sizes fall to 0 and each output row
  // now holds 100 × 0.1 = 10 nonzeros.
  net.output_op->setSparsity(0.1F, true, false);
  EXPECT_EQ(net.output->tensor()->batchSize(), 0U);
  EXPECT_EQ(net.hidden->tensor()->batchSize(), 0U);
  EXPECT_EQ(net.output->tensor()->nonzeros(), 10U);

  // A failing change reallocates nothing.
  net.model->forward({sparseTensor({{1}}, 8)}, true);
  // Sparsity 2.0 is out of range, and the throw comes before any reallocation, so the batch size
  // of 1 from the last forward stays.
  EXPECT_THROW(net.output_op->setSparsity(2.0F, true, false), std::invalid_argument);
  EXPECT_EQ(net.output->tensor()->batchSize(), 1U);

  // A dead model is skipped.
  std::weak_ptr<model::Model> weak = net.model;
  net.model.reset();
  ASSERT_TRUE(weak.expired());
  // Once the only owner is gone the model is expired; setSparsity must step over it and still
  // apply the new sparsity to the kernel.
  EXPECT_NO_THROW(net.output_op->setSparsity(1.0F, true, false));
  EXPECT_EQ(net.output_op->kernel()->sparsity(), 1.0F);
}

// A sparsity that leaves no neuron used to be kept although the models could not reallocate:
// training and sparse inference failed from then on.
TEST(FullyConnectedOp, SparsityWithNoActiveNeuronIsRefusedBeforeAnyChange) {
  for (float before : {1.0F, 0.5F}) {
    // The output has dim 3; at sparsity 0.5 that keeps 1 active neuron, since 3 × 0.5 = 1.5 rounds
    // down.
    SmallNet net = makeSmallNet(8, 16, 3, before);
    auto x = sparseTensor({{1}, {2}}, 8);
    auto y = sparseTensor({{0}, {2}}, 3);
    net.model->trainOnBatch({x}, {y});
    net.model->updateParameters(0.01F);
    // Parameters and the index pointer are captured so the checks below can prove that refused
    // calls changed nothing.
    const std::vector<float> params = net.model->getFlattenedParameters();
    const auto index = net.output_op->kernel()->neuronIndex();

    for (float sparsity : {0.01F, 0.3F}) {  // 3 × 0.3 = 0.9: still no neuron
      lumora::test::expectThrowsMessage<std::invalid_argument>(
          [&] { net.output_op->setSparsity(sparsity, true, false); },
          fmt::format("Sparsity {} leaves no active neuron in FullyConnected op {} of dim 3: dim "
                      "times sparsity must be at least 1.",
                      sparsity, net.output_op->name()));
    }
    // After both refusals the sparsity, sparse dim, index object and parameters are all unchanged.
    EXPECT_EQ(net.output_op->kernel()->sparsity(), before);
    EXPECT_EQ(net.output_op->kernel()->sparseDim(), before == 1.0F ? 3U : 1U);
    EXPECT_EQ(net.output_op->kernel()->neuronIndex(), index);
    EXPECT_EQ(net.model->getFlattenedParameters(), params);
    // Sparse training and inference still run at the old sparsity.
    net.model->trainOnBatch({x}, {y});
    net.model->updateParameters(0.01F);
    EXPECT_EQ(net.model->forward({x}, true)[0]->nonzeros(), before == 1.0F ? 3U : 1U);
  }
  // Out of range values keep the kernel's own message.
  SmallNet net = makeSmallNet(8, 16, 3);
  // Zero fails the kernel's range check before the active-neuron check, so the kernel's message is
  // the one raised.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { net.output_op->setSparsity(0.0F, false, false); },
      "sparsity must be between 0 exclusive and 1 inclusive.");
  net.output_op->setSparsity(0.34F, false, false);  // 3 × 0.34 > 1: one neuron
  EXPECT_EQ(net.output_op->kernel()->sparseDim(), 1U);
}

}  // namespace
}  // namespace lumora::tarn::nn::test
