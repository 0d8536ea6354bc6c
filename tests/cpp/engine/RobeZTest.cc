/*
 * Exercises the RobeZ embedding op inside small token networks: default names drawn from a
 * process-wide counter, the summary line, refusal of bad configurations, a dense output, and
 * training with touched-chunk tracking and the sparse-update switch. Models are saved and reloaded
 * through streams with and without optimizer state, and saved bytes are altered or cut so that
 * loading must fail with runtime_error. Bad token rows must fail the training step with an
 * exception, and Adam state must stay unallocated until the first training step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EmbeddingTestUtils.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/nn/ops/RobeZ.h"

namespace lumora::tarn::nn::test {
namespace {

using ops::RobeZ;

// Defaults: sum reduction, no token count, 4 lookups of size 8 and log block size 10; the last two
// arguments are fixed.
std::shared_ptr<RobeZ> makeRobeZ(const std::string& reduction = "sum",
                                 std::optional<uint64_t> num_tokens = std::nullopt,
                                 uint64_t lookups = 4, uint64_t lookup_size = 8) {
  return RobeZ::make(lookups, lookup_size, 10, reduction, num_tokens, 4, 21);
}

TokenNet robezNet(const std::shared_ptr<RobeZ>& op, uint32_t input_dim = 1000) {
  return makeTokenNet(input_dim, 10, [&](const ComputationPtr& input) { return op->apply(input); });
}

// Saves with whatever optimizer flag the model currently has.
model::ModelPtr roundTrip(const model::ModelPtr& model) {
  std::stringstream stream;
  model->saveStream(stream);
  return model::Model::loadStream(stream);
}

std::shared_ptr<RobeZ> robezOf(const model::ModelPtr& model) {
  for (const OpPtr& op : model->ops()) {
    if (auto robez = std::dynamic_pointer_cast<RobeZ>(op)) {
      return robez;
    }
  }
  return nullptr;
}

// Runs first in this process: default names come from a process-wide counter.
TEST(RobeZ, NamesSummaryAndCounter) {
  auto first = RobeZ::make(4, 128, 20, "sum", std::nullopt, 4, 1);
  auto second = makeRobeZ();
  EXPECT_EQ(first->name(), "robez_1");
  EXPECT_EQ(second->name(), "robez_2");

  auto input = ops::Input::make(100);
  auto output = first->apply(input);
  input->setName("tensor_1");
  output->setName("tensor_2");
  std::ostringstream summary;
  first->summary(summary, output->inputs(), output.get());
  EXPECT_EQ(summary.str(),
            "RobeZ(robez_1): tensor_1 -> tensor_2 [ num_embedding_lookups=4, lookup_size=128, "
            "log_embedding_block_size=20, reduction=sum]");
  std::ostringstream concat_summary;
  // Concat over 3 tokens with 2 lookups of size 8 appends num_tokens_per_input; the text before
  // '[' is cut because this op takes the next counter name, robez_3.
  makeRobeZ("concat", 3, 2, 8)->summary(concat_summary, output->inputs(), output.get());
  EXPECT_EQ(concat_summary.str().substr(concat_summary.str().find('[')),
            "[ num_embedding_lookups=2, lookup_size=8, log_embedding_block_size=10, "
            "reduction=concat, num_tokens_per_input=3]");

  // A failed construction still uses a number; loading uses none.
  EXPECT_THROW(makeRobeZ("mean"), std::invalid_argument);
  // The failed construction still took robez_4, so the net's op is robez_5; loading keeps the
  // saved name and takes no number, so the next op is robez_6.
  TokenNet net = robezNet(makeRobeZ());
  EXPECT_EQ(robezOf(net.model)->name(), "robez_5");
  auto loaded = roundTrip(net.model);
  EXPECT_EQ(robezOf(loaded)->name(), "robez_5");
  EXPECT_EQ(makeRobeZ()->name(), "robez_6");
}

TEST(RobeZ, ConfigurationErrors) {
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { makeRobeZ("mean"); },
      "Invalid embedding reduction time 'mean', supported options are 'sum', 'average'/'avg', or "
      "'concat'/'concatenation'");
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { makeRobeZ("concat"); },
      "Cannot construct embedding layer with concatenation reduction without specifying "
      "num_tokens_per_input.");
  struct Case {
    uint64_t lookups, lookup_size, log, chunk;
  };
  // A log block size of 0 or 64, zero lookups, zero lookup size or a zero chunk each fail with
  // invalid_argument.
  for (const Case& c : std::vector<Case>{
           {4, 8, 0, 4}, {4, 8, 64, 4}, {0, 8, 10, 4}, {4, 0, 10, 4}, {4, 8, 10, 0}}) {
    EXPECT_THROW(RobeZ::make(c.lookups, c.lookup_size, c.log, "sum", std::nullopt, c.chunk, 1),
                 std::invalid_argument)
        << c.lookups << " " << c.lookup_size << " " << c.log << " " << c.chunk;
  }
}

TEST(RobeZ, DenseOutputWhateverTheSparsity) {
  auto op = makeRobeZ("concat", 3);
  // Concat of 3 tokens over 4 lookups of 8 gives 4 * 8 * 3 = 96, and every output counts as
  // nonzero whichever flag is passed.
  EXPECT_EQ(op->dim(), 96U);
  EXPECT_EQ(op->nonzeros({}, true), 96U);
  EXPECT_EQ(op->nonzeros({}, false), 96U);
  // The single parameter and gradient are the kernel's own raw block and its gradient.
  EXPECT_EQ(op->parameters()[0], &op->kernel().getRawEmbeddingBlock());
  EXPECT_EQ(op->gradients()[0], &op->kernel().getRawEmbeddingBlockGradient());
}

TEST(RobeZ, TrainsAndSwitchesUpdates) {
  auto op = makeRobeZ();
  TokenNet net = robezNet(op);
  auto [tokens, labels] = randomBatch(16, 1000, 10, 3);
  const std::vector<float> before = op->kernel().getRawEmbeddingBlock();
  net.model->trainOnBatch({tokens}, {labels});
  // A training step marks the chunks it used; the update changes the block and clears the marks.
  EXPECT_GT(op->kernel().touchedChunks().count(), 0U);
  net.model->updateParameters(0.01F);
  EXPECT_NE(op->kernel().getRawEmbeddingBlock(), before);
  EXPECT_EQ(op->kernel().touchedChunks().count(), 0U);

  net.model->disableSparseParameterUpdates();
  EXPECT_TRUE(op->kernel().sparseUpdatesDisabled());
  net.model->enableSparseParameterUpdates();
  EXPECT_FALSE(op->kernel().sparseUpdatesDisabled());
}

TEST(RobeZ, SavedWithoutOptimizerTrainsAfterLoad) {
  TokenNet net = robezNet(makeRobeZ());
  auto [tokens, labels] = randomBatch(16, 1000, 10, 4);
  net.model->trainOnBatch({tokens}, {labels});
  net.model->updateParameters(0.01F);

  // Saved without optimizer, the reload still has an optimizer, with momentum zeros over the whole
  // block and the same parameters, so it can keep training.
  net.model->shouldSaveOptimizer(false);
  auto loaded = roundTrip(net.model);
  auto op = robezOf(loaded);
  ASSERT_TRUE(op->kernel().hasOptimizer());
  EXPECT_EQ(op->kernel().optimizer()->momentum,
            std::vector<float>(op->kernel().embeddingBlockSize(), 0.0F));
  EXPECT_EQ(op->kernel().getRawEmbeddingBlock(),
            robezOf(net.model)->kernel().getRawEmbeddingBlock());

  const std::vector<float> before = op->kernel().getRawEmbeddingBlock();
  loaded->trainOnBatch({tokens}, {labels});
  loaded->updateParameters(0.01F);
  EXPECT_NE(op->kernel().getRawEmbeddingBlock(), before);

  // A checkpoint keeps the optimizer state.
  net.model->shouldSaveOptimizer(true);
  // With the flag on, velocity survives the round trip.
  auto checkpointed = robezOf(roundTrip(net.model));
  EXPECT_EQ(checkpointed->kernel().optimizer()->velocity,
            robezOf(net.model)->kernel().optimizer()->velocity);
}

// A failing sample must surface as an exception of the step, not end the process.
TEST(RobeZ, BadTokenRowsFailTheTrainingStep) {
  auto op = makeRobeZ();
  TokenNet net = robezNet(op, 4);
  std::vector<std::vector<float>> dense_rows(8, std::vector<float>{1.0F, 0.0F, 2.0F, 0.0F});
  auto [unused, labels] = randomBatch(8, 4, 10, 5);
  // A dense tensor fed as tokens fails the step with invalid_argument; the next valid batch still
  // trains, so the failure left the model usable.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { net.model->trainOnBatch({denseTensor(dense_rows, 4)}, {labels}); },
      "Cannot pass dense TarnVector as tokens in EmbeddingLayer.");
  auto [tokens, more_labels] = randomBatch(8, 4, 10, 6);
  EXPECT_NO_THROW(net.model->trainOnBatch({tokens}, {more_labels}));

  TokenNet concat = robezNet(makeRobeZ("concat", 2), 100);
  // With concat over 2 tokens, a row of 3 tokens is refused while a row with fewer than 2 is
  // accepted.
  auto too_many = sparseTensor({{1, 2}, {3, 4, 5}}, 100);
  auto two_labels = sparseTensor({{1}, {2}}, 10);
  EXPECT_THROW(concat.model->trainOnBatch({too_many}, {two_labels}), std::invalid_argument);
  auto fewer = sparseTensor({{1, 2}, {3}}, 100);
  EXPECT_NO_THROW(concat.model->trainOnBatch({fewer}, {two_labels}));
}

TEST(RobeZ, BadBodiesFail) {
  auto op = makeRobeZ();
  TokenNet net = robezNet(op);
  std::stringstream stream;
  net.model->saveStream(stream);
  const std::string bytes = stream.str();
  // The body: the name, the presence byte, then the layer.
  const size_t presence = bytes.find(op->name()) + op->name().size();
  // The byte right after the op name in the saved stream is 1 when a layer follows.
  ASSERT_EQ(bytes[presence], 1);
  const size_t layer = presence + 1;

  auto load = [](const std::string& data) {
    std::istringstream in(data);
    return model::Model::loadStream(in);
  };
  std::string no_layer = bytes;
  no_layer[presence] = 0;
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { load(no_layer); }, "Unable to load RobeZ: the record holds no embedding layer.");
  std::string bad_flag = bytes;
  // A flag that is neither 0 nor 1 is refused.
  bad_flag[presence] = 2;
  EXPECT_THROW(load(bad_flag), std::runtime_error);
  std::string huge_block = bytes;
  // A huge 64-bit value written in place at a fixed offset inside the layer must make the load
  // throw.
  writeRaw<uint64_t>(huge_block, layer + 5 * 8 + 4 + 1 + 8 + 4 + 8 * 256 * 8 + 4,
                     uint64_t{1} << 40);
  EXPECT_THROW(load(huge_block), std::runtime_error);
  std::string bad_total = bytes;
  writeRaw<uint64_t>(bad_total, layer + 16, 33);
  EXPECT_THROW(load(bad_total), std::runtime_error);
  // Cuts at about sixteen evenly spaced points from the layer's start to the end must each fail to
  // load.
  for (size_t cut = layer; cut < bytes.size(); cut += (bytes.size() - layer) / 16) {
    EXPECT_THROW(load(bytes.substr(0, cut)), std::runtime_error) << cut;
  }
  // An op given no inputs is refused by the load check.
  EXPECT_THROW(op->checkLoadedInputs({}), std::runtime_error);
}

TEST(RobeZ, OptimizerStateWaitsForTheFirstTrainingStep) {
  TokenNet net = robezNet(makeRobeZ());
  EmbeddingLayer& kernel = robezOf(net.model)->kernel();
  // The optimizer exists, but its state is allocated only when needed.
  EXPECT_FALSE(kernel.optimizerAllocated());
  EXPECT_TRUE(kernel.hasOptimizer());
  // A checkpoint before any training writes the zeros the allocated state would hold.
  net.model->shouldSaveOptimizer(true);
  std::stringstream deferred;
  net.model->saveStream(deferred);
  EXPECT_FALSE(kernel.optimizerAllocated());
  kernel.initOptimizer();
  std::stringstream allocated;
  net.model->saveStream(allocated);
  // Saving before allocation writes exactly the zeros an allocated state holds, and saving does
  // not itself allocate.
  EXPECT_EQ(deferred.str(), allocated.str());

  net.model->shouldSaveOptimizer(false);
  auto loaded = roundTrip(net.model);
  auto [tokens, labels] = randomBatch(16, 1000, 10, 4);
  // An inference pass leaves the state unallocated; the first training step allocates it.
  loaded->forward({tokens}, false);
  EXPECT_FALSE(robezOf(loaded)->kernel().optimizerAllocated());
  loaded->trainOnBatch({tokens}, {labels});
  EXPECT_TRUE(robezOf(loaded)->kernel().optimizerAllocated());
}

}  // namespace
}  // namespace lumora::tarn::nn::test
