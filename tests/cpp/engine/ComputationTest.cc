/*
 * Tests Computation, the graph node that pairs an op with its input computations and owns the
 * output tensor allocated for a batch. StubOp, from the engine test utilities, gives a chosen dim
 * and nonzero count and records its forward and backpropagate calls. The later tests hand-build
 * binary records with computationRecord. They check that loading rebuilds shared inputs and ops,
 * and that it refuses self-references, cycles, wrong record kinds, oversized counts, and overly
 * deep nesting.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"
#include "lumora/engine/nn/ops/Input.h"

namespace lumora::tarn::nn {
namespace {

using test::StubOp;

TEST(Computation, AllocatesSparseOnlyBelowTheDimension) {
  // A tensor is sparse only when sparsity is requested and the op's nonzeros are below its dim of
  // 12; with 12 nonzeros it stays dense even when sparsity is asked for.
  struct Case {
    std::optional<uint32_t> nonzeros;
    bool use_sparsity;
    bool expect_sparse;
  };
  for (const Case& c : std::vector<Case>{
           {5, true, true}, {5, false, false}, {12, true, false}, {12, false, false}}) {
    ComputationPtr computation = Computation::make(StubOp::make(12, c.nonzeros), {});
    computation->allocate(3, c.use_sparsity);
    const TensorPtr& tensor = computation->tensor();
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(tensor->batchSize(), 3U);
    EXPECT_EQ(tensor->dim(), 12U);
    EXPECT_EQ(tensor->activeNeuronsPtr() != nullptr, c.expect_sparse);
    // Dense tensors report the full dim as their nonzeros.
    EXPECT_EQ(tensor->nonzeros(), c.expect_sparse ? *c.nonzeros : 12U);
  }

  ComputationPtr unknown = Computation::make(StubOp::make(12, std::nullopt), {});
  for (bool use_sparsity : {true, false}) {
    // Unknown nonzeros fail even with sparsity off, so a dense allocation still needs the count.
    lumora::test::expectThrowsMessage<std::runtime_error>(
        [&] { unknown->allocate(3, use_sparsity); },
        "Cannot allocate tensor for computation with unknown number of nonzeros.");
  }
}

TEST(Computation, ReallocationReplacesTheTensor) {
  ComputationPtr computation = Computation::make(StubOp::make(4, 4), {});
  computation->allocate(2, true);
  TensorPtr first = computation->tensor();
  computation->allocate(5, true);
  // Allocating again creates a new tensor rather than resizing the first.
  EXPECT_NE(computation->tensor(), first);
  EXPECT_EQ(computation->tensor()->batchSize(), 5U);
}

TEST(Computation, SetTensorChecksTheDimension) {
  ComputationPtr computation = Computation::make(StubOp::make(12, 12), {});
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { computation->setTensor(Tensor::dense(2, 10)); },
      "Cannot set tensor with dimension 10 to computation with output dim 12.");
  // The rejected tensor is not kept, so the computation still has none.
  EXPECT_EQ(computation->tensor(), nullptr);
  EXPECT_THROW(computation->setTensor(nullptr), std::invalid_argument);
  TensorPtr tensor = Tensor::dense(2, 12);
  computation->setTensor(tensor);
  EXPECT_EQ(computation->tensor(), tensor);
}

TEST(Computation, IsNamedOnce) {
  ComputationPtr computation = Computation::make(StubOp::make(3, 3), {});
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { computation->name(); }, "Attempted to access name of unnamed computation.");
  computation->setName("tensor_4");
  EXPECT_EQ(computation->name(), "tensor_4");
  // Renaming fails whether the new name is the same or different.
  for (const char* name : {"tensor_4", "tensor_5"}) {
    lumora::test::expectThrowsMessage<std::runtime_error>(
        [&] { computation->setName(name); },
        "Computations should only be named by the model, and computations should not be reused "
        "between models.");
  }
  EXPECT_EQ(computation->name(), "tensor_4");
}

TEST(Computation, ForwardsToItsOp) {
  auto op = StubOp::make(6, 2);
  ComputationPtr input = Computation::make(StubOp::make(3, 3), {});
  ComputationPtr computation = Computation::make(op, {input});
  EXPECT_EQ(computation->dim(), 6U);
  // dim and nonzeros come from the op, not from the input of dim 3.
  EXPECT_EQ(computation->nonzeros(true), 2U);
  EXPECT_EQ(computation->op(), op);
  computation->forward(4, true);
  EXPECT_EQ(op->forward_calls.load(), 1);
  EXPECT_EQ(op->last_index, 4U);
  EXPECT_TRUE(op->last_training);
  computation->backpropagate(1);
  EXPECT_EQ(op->backpropagate_calls.load(), 1);
  EXPECT_EQ(op->last_index, 1U);

  ComputationPtr label = Computation::make(StubOp::make(6, 6), {});
  computation->addInput(label);
  // addInput appends after the existing inputs.
  EXPECT_EQ(computation->inputs(), ComputationList({input, label}));
  // The op hands out a shared reference to itself.
  EXPECT_EQ(op->shared_from_this(), op);
}

TEST(Computation, SaveAndLoadKeepSharing) {
  ComputationPtr x = ops::Input::make(5);
  // All three computations share one op object, and top lists x twice.
  ComputationPtr shared_op_user = Computation::make(x->op(), {x});
  ComputationPtr top = Computation::make(x->op(), {x, shared_op_user, x});
  x->setName("tensor_1");
  shared_op_user->setName("tensor_2");
  top->setName("tensor_3");

  ComputationPtr back = test::loadComputation(test::savedBytes(top));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "tensor_3");
  ASSERT_EQ(back->inputs().size(), 3U);
  // Loading keeps the repeated input as one object and the three ops as one shared op, but that op
  // is new and distinct from x's.
  EXPECT_EQ(back->inputs()[0], back->inputs()[2]);
  EXPECT_EQ(back->inputs()[0]->name(), "tensor_1");
  EXPECT_EQ(back->inputs()[1]->name(), "tensor_2");
  EXPECT_EQ(back->op(), back->inputs()[1]->op());
  EXPECT_EQ(back->op(), back->inputs()[0]->op());
  EXPECT_NE(back->op(), x->op());
  EXPECT_EQ(back->op()->name(), x->op()->name());
  EXPECT_EQ(back->dim(), 5U);
  // Tensors are not saved, so a loaded computation has to be allocated again.
  EXPECT_EQ(back->tensor(), nullptr);
}

// Bytes of a computation record whose op is an Input of dim 1 named "a", with the given inputs.
std::string computationRecord(uint32_t id, const std::string& inputs_bytes, uint64_t num_inputs) {
  std::string bytes;
  test::appendRaw<uint32_t>(bytes, 0x80000000U | id);
  // Op: type id 1 announced the first time only, then the object record.
  static const std::string kTypeName = "lumora::tarn::nn::ops::Input";
  test::appendRaw<uint32_t>(bytes, id == 1 ? 0x80000001U : 1U);
  if (id == 1) {
    test::appendRaw<uint64_t>(bytes, kTypeName.size());
    bytes += kTypeName;
  }
  // The op record's id is the computation id plus 100, so computation 1's op is id 101, which the
  // op_as_input case points at.
  test::appendRaw<uint32_t>(bytes, 0x80000000U | (id + 100));
  test::appendRaw<uint64_t>(bytes, 1);
  bytes += "a";
  test::appendRaw<uint32_t>(bytes, 1);  // dim
  test::appendRaw<uint8_t>(bytes, 1);   // no nonzeros
  // num_inputs is written as given and need not match inputs_bytes, which lets a case claim a huge
  // count with no data behind it.
  test::appendRaw<uint64_t>(bytes, num_inputs);
  bytes += inputs_bytes;
  // A one-character string ends the record.
  test::appendRaw<uint64_t>(bytes, 1);
  bytes += "n";
  return bytes;
}

TEST(Computation, LoadRefusesMalformedGraphs) {
  auto reference = [](uint32_t id) {
    std::string bytes;
    test::appendRaw<uint32_t>(bytes, id);
    return bytes;
  };
  // Well formed: computation 1 reads a fresh computation 2.
  ComputationPtr ok = test::loadComputation(computationRecord(1, computationRecord(2, "", 0), 1));
  ASSERT_EQ(ok->inputs().size(), 1U);
  EXPECT_EQ(ok->inputs()[0]->inputs().size(), 0U);

  struct Case {
    std::string label;
    std::string bytes;
  };
  // Computation 1's op was saved under id 101, so this input points at an op record instead of a
  // computation.
  std::string op_as_input = computationRecord(1, reference(101), 1);
  // Each case below must fail with std::runtime_error rather than building a broken graph.
  const std::vector<Case> cases = {
      {"null input", computationRecord(1, reference(0), 1)},
      {"reads itself", computationRecord(1, reference(1), 1)},
      {"cycle through a child", computationRecord(1, computationRecord(2, reference(1), 1), 1)},
      {"op record used as a computation", op_as_input},
      {"unknown reference", computationRecord(1, reference(7), 1)},
      {"huge input count", computationRecord(1, "", uint64_t{1} << 60)},
      {"null op",
       [] {
         std::string bytes;
         test::appendRaw<uint32_t>(bytes, 0x80000001U);
         test::appendRaw<uint32_t>(bytes, 0);
         test::appendRaw<uint64_t>(bytes, 0);
         test::appendRaw<uint64_t>(bytes, 0);
         return bytes;
       }()},
  };
  for (const Case& c : cases) {
    // The label names the failing case in the test output.
    EXPECT_THROW(test::loadComputation(c.bytes), std::runtime_error) << c.label;
  }
}

TEST(Computation, LoadBoundsTheNesting) {
  auto chain = [](uint32_t depth) {
    std::string bytes;
    // The chain is built from the deepest level outward, each record wrapping the previous bytes
    // as its single input, so the record with id 1, which carries the type name, comes first in
    // the stream.
    for (uint32_t level = depth; level >= 1; level--) {
      bytes = computationRecord(level, bytes, level == depth ? 0 : 1);
    }
    return bytes;
  };
  // A depth of 200 loads and a depth of 5000 is refused, so the nesting limit lies between the
  // two.
  EXPECT_NO_THROW(test::loadComputation(chain(200)));
  EXPECT_THROW(test::loadComputation(chain(5000)), std::runtime_error);
}

}  // namespace
}  // namespace lumora::tarn::nn
