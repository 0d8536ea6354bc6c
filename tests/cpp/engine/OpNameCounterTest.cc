// Runs in a process of its own: the default op names depend on process-wide counters.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/EngineTestUtils.h"
#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/engine/nn/ops/Input.h"

namespace lumora::tarn::nn {
namespace {

TEST(OpNameCounter, InputsAreNumberedFromOne) {
  ComputationPtr first = ops::Input::make(784);
  ComputationPtr second = ops::Input::make(10);
  EXPECT_EQ(first->op()->name(), "input_1");
  EXPECT_EQ(second->op()->name(), "input_2");

  first->setName("tensor_1");
  std::ostringstream summary;
  first->op()->summary(summary, first->inputs(), first.get());
  EXPECT_EQ(summary.str(), "Input(input_1) -> tensor_1");

  // Loading an input takes its saved name and leaves the counter alone.
  auto loaded = test::loadRecord<Op>(test::savedBytes(second->op()));
  EXPECT_EQ(loaded->name(), "input_2");
  EXPECT_EQ(ops::Input::make(3)->op()->name(), "input_3");
}

TEST(OpNameCounter, EachClassCountsOnItsOwn) {
  EXPECT_EQ(test::StubOp::make(3, 3)->name(), "stub_1");
  EXPECT_EQ(nextOpName(OpKind::FullyConnected), "fc_1");
  EXPECT_EQ(nextOpName(OpKind::FullyConnected), "fc_2");
  EXPECT_EQ(nextOpName(OpKind::Tanh), "tanh_1");
  EXPECT_EQ(test::StubOp::make(3, 3)->name(), "stub_2");
  EXPECT_EQ(nextOpName(OpKind::Embedding), "emb_1");
  EXPECT_EQ(nextOpName(OpKind::RobeZ), "robez_1");
  EXPECT_EQ(nextOpName(OpKind::LayerNorm), "layer_norm_1");
  EXPECT_EQ(nextOpName(OpKind::Concatenate), "concat_1");

  OpNameCounter counter("custom_");
  EXPECT_EQ(counter.next(), "custom_1");
  EXPECT_EQ(counter.next(), "custom_2");
}

}  // namespace
}  // namespace lumora::tarn::nn
