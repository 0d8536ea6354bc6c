/*
 * Tests the Concatenate op, which joins its inputs' rows end to end into one output whose dim is
 * the sum of theirs, shifting each input's neurons by a running offset. The tests run forward and
 * backpropagate on one-row tensors and check ids, activations, and gradients for mixes of dense
 * and sparse. Later applies must repeat the first apply's input dims, and the dim sum must fit in
 * 32 bits. The final tests pin the saved body byte for byte. They check that loading rejects
 * inconsistent offsets, oversized length fields, truncation, and a model whose recorded dims no
 * longer match its inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/OpFixtureUtils.h"
#include "lumora/engine/nn/ops/Concatenate.h"

namespace lumora::tarn::nn::test {
namespace {

using lumora::test::expectThrowsMessage;
using ops::Concatenate;

TEST(Concatenate, JoinsDenseAndSparseInputsIntoSparseOutput) {
  auto dense = ops::Input::make(3);
  dense->setTensor(denseTensor({{0.1F, 0.2F, 0.3F}}, 3));
  auto sparse = ops::Input::make(5);
  sparse->setTensor(
      Tensor::convert(batchOf({TarnVector::makeSparseVector({1, 4}, {0.4F, 0.5F})}), 5));

  auto op = Concatenate::make();
  auto output = op->apply({dense, sparse});
  // The dim is 3 + 5; the offsets are 0 for the first input and 3 for the second.
  EXPECT_EQ(op->dim(), 8U);
  EXPECT_EQ(op->neuronOffsets(), (std::vector<uint32_t>{0, 3}));
  output->setTensor(Tensor::sparse(1, 8, 5));
  output->forward(0, /* training= */ false);

  const TarnVector& row = output->tensor()->getVector(0);
  // Dense ids 0 to 2 pass through unchanged, and sparse ids 1 and 4 shift by 3 to 4 and 7, giving
  // five entries.
  EXPECT_EQ(idsOf(row), (std::vector<uint32_t>{0, 1, 2, 4, 7}));
  EXPECT_EQ(activationsOf(row), (std::vector<float>{0.1F, 0.2F, 0.3F, 0.4F, 0.5F}));
}

// A dense output puts a sparse input row at its ids instead of packing it.
TEST(Concatenate, DenseOutputScattersSparseInput) {
  auto sparse = ops::Input::make(4);
  sparse->setTensor(
      Tensor::convert(batchOf({TarnVector::makeSparseVector({3, 1}, {0.5F, 0.25F})}), 4));
  auto dense = computationWith(Tensor::dense(1, 2));
  fillRow(dense->tensor(), {}, {7.0F, 8.0F});
  auto output = Concatenate::make()->apply({sparse, dense});
  output->setTensor(Tensor::dense(1, 6));
  output->forward(0, false);
  // Sparse ids 3 and 1 land at positions 3 and 1 of the first four slots, and the dense input
  // fills positions 4 and 5.
  EXPECT_EQ(activationsOf(output->tensor()->getVector(0)),
            (std::vector<float>{0, 0.25F, 0, 0.5F, 7.0F, 8.0F}));

  std::vector<float> gradients = {1, 2, 3, 4, 5, 6};
  std::copy(gradients.begin(), gradients.end(), output->tensor()->getVector(0).gradients);
  output->backpropagate(0);
  // The dense input's slice of the output gradients starts at offset 4, so it receives 5 and 6.
  EXPECT_EQ(gradientsOf(dense->tensor()->getVector(0)), (std::vector<float>{5, 6}));
}

TEST(Concatenate, LaterAppliesMustRepeatTheInputs) {
  auto op = Concatenate::make();
  auto a = ops::Input::make(5);
  auto b = ops::Input::make(5);
  auto c = ops::Input::make(6);
  op->apply({a, b});
  // Swapping two inputs of equal dim is allowed, since only the dims are compared.
  EXPECT_NO_THROW(op->apply({b, a}));
  expectThrowsMessage<std::invalid_argument>(
      [&] { op->apply({a, b, c}); }, "Cannot apply Concatenate op expecting 2 inputs to 3 inputs.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { op->apply({a, c}); },
      "Expected input at index 1 to Concatenate op to have dim 5 but received input with dim 6.");
  // The failed applies leave the dims recorded by the first apply.
  EXPECT_EQ(op->inputDims(), (std::vector<uint32_t>{5, 5}));
}

TEST(Concatenate, EmptyFirstApplyRecordsNothing) {
  auto op = Concatenate::make();
  // An apply with no inputs records no dims, so the next apply is treated as the first.
  op->apply({});
  EXPECT_EQ(op->dim(), 0U);
  op->apply({ops::Input::make(4), ops::Input::make(2)});
  EXPECT_EQ(op->inputDims(), (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(op->neuronOffsets(), (std::vector<uint32_t>{0, 4}));
}

// The output dimension is a u32: a wrapped sum would make the output row too short.
TEST(Concatenate, RefusesDimensionsPastTheU32Range) {
  auto big = computationWith(Tensor::dense(1, 1), 1U);
  auto huge = Computation::make(StubOp::make(0xFFFFFFFFU, 1U), {});
  auto op = Concatenate::make();
  // 1 + 0xFFFFFFFF overflows u32, and the apply throws before recording any dims.
  EXPECT_THROW(op->apply({big, huge}), std::invalid_argument);
  EXPECT_TRUE(op->inputDims().empty());
}

TEST(Concatenate, NonzerosAddUpAndNeedEveryInputsCount) {
  auto op = Concatenate::make();
  auto known = Computation::make(StubOp::make(10, 2U), {});
  auto dense = Computation::make(StubOp::make(3, 3U), {});
  auto output = op->apply({known, dense});
  // The nonzeros add up: 2 + 3.
  EXPECT_EQ(output->nonzeros(true), 5U);

  auto unknown = ops::Input::make(3);
  auto output2 = op->apply({known, unknown});
  // The dims 10 and 3 match the first apply, so this apply is accepted, and only asking for
  // nonzeros fails because that Input declares none.
  expectThrowsMessage<std::runtime_error>([&] { output2->nonzeros(true); },
                                          "Cannot concatenate input without specifying "
                                          "num_nonzeros.");
}

TEST(Concatenate, BackpropagationSkipsInputsWithoutGradientsButAdvances) {
  struct Case {
    const char* name;
    bool sparse_output;
  };
  for (const Case& c : {Case{"dense output", false}, Case{"sparse output", true}}) {
    SCOPED_TRACE(c.name);
    // A model input (no gradients) first, then a computed input.
    auto data = ops::Input::make(3);
    data->setTensor(denseTensor({{1, 2, 3}}, 3));
    auto computed =
        computationWith(c.sparse_output ? Tensor::sparse(1, 10, 2) : Tensor::dense(1, 10));
    fillRow(computed->tensor(),
            c.sparse_output ? std::vector<uint32_t>{6, 2} : std::vector<uint32_t>{},
            c.sparse_output ? std::vector<float>{1, 1} : std::vector<float>(10, 1.0F));
    auto output = Concatenate::make()->apply({data, computed});
    // The sparse output holds 3 + 2 = 5 entries; the dense output holds 3 + 10 = 13.
    output->setTensor(c.sparse_output ? Tensor::sparse(1, 13, 5) : Tensor::dense(1, 13));
    output->forward(0, true);

    TarnVector& y = output->tensor()->getVector(0);
    for (uint32_t k = 0; k < y.len; k++) {
      // Output gradient k is k + 1, so the computed input's entry k, at output position k + 3,
      // should receive k + 4.
      y.gradients[k] = static_cast<float>(k + 1);
    }
    TarnVector& x = computed->tensor()->getVector(0);
    x.gradients[0] = 100.0F;  // backpropagation adds
    output->backpropagate(0);
    std::vector<float> expected;
    for (uint32_t k = 0; k < x.len; k++) {
      expected.push_back(static_cast<float>(k + 4) + (k == 0 ? 100.0F : 0.0F));
    }
    EXPECT_EQ(gradientsOf(x), expected);
    if (c.sparse_output) {
      // Sparse ids 6 and 2 shift by 3 to 9 and 5, kept in the input's order after the data ids 0
      // to 2.
      EXPECT_EQ(idsOf(y), (std::vector<uint32_t>{0, 1, 2, 9, 5}));
    }
  }
}

// Rows of a model input may hold more entries than the nonzeros it declared.
TEST(Concatenate, RefusesRowsLongerThanTheOutputRow) {
  auto data = ops::Input::make(10);
  data->setTensor(sparseTensor({{1, 2, 3, 4}}, 10));
  auto output = Concatenate::make()->apply({data});
  output->setTensor(Tensor::sparse(1, 10, 3));
  // The row's four entries do not fit an output row sized for three, so forward throws.
  EXPECT_THROW(output->forward(0, true), std::invalid_argument);
}

TEST(Concatenate, Summary) {
  auto a = ops::Input::make(2);
  auto b = ops::Input::make(3);
  auto op = Concatenate::make();
  auto output = op->apply({a, b});
  a->setName("tensor_1");
  b->setName("tensor_2");
  output->setName("tensor_3");
  std::ostringstream out;
  op->summary(out, output->inputs(), output.get());
  EXPECT_EQ(out.str(), "Concatenate(" + op->name() + "): (tensor_1, tensor_2) -> tensor_3");
}

TEST(Concatenate, SavedBodyRoundTripsByteForByte) {
  // Offsets 0, 3, 8 are the running sums of dims 3, 5, 2, so this is a valid body.
  const std::string record = concatenateRecord("concat_saved", {3, 5, 2}, {0, 3, 8});
  auto op = loadOp<Concatenate>(record);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->name(), "concat_saved");
  EXPECT_EQ(op->dim(), 10U);
  // Saving the loaded op must reproduce the exact record.
  EXPECT_EQ(savedRecord(op), record);

  auto made = Concatenate::make();
  made->apply({ops::Input::make(3), ops::Input::make(5), ops::Input::make(2)});
  made->setName("concat_saved");
  // An op built by applying it to inputs of the same dims saves the same bytes.
  EXPECT_EQ(savedRecord(made), record);
}

TEST(Concatenate, LoadRefusesBadBodies) {
  const std::string name = "concat_saved";
  const std::string good = concatenateRecord(name, {3, 5}, {0, 3});
  // Offset just past the name, where the input_dims count starts; the count is 8 bytes and two u32
  // dims take 8 more, so the neuron_offsets count sits 16 bytes later.
  const size_t dims_count = good.find(name) + name.size();
  struct Case {
    std::string record;
    const char* message;  ///< part of the expected message
  };
  // Each case pairs a corrupt record with part of its expected error: offsets that are not running
  // sums, a count mismatch, dims whose sum overflows u32, and length fields claiming far more than
  // the bytes hold.
  const std::vector<Case> cases = {
      {concatenateRecord(name, {3, 5}, {0, 4}),
       "neuron offset 1 is 4 but the dims before it add up to 3."},
      {concatenateRecord(name, {3, 5}, {1, 4}),
       "neuron offset 0 is 1 but the dims before it add up to 0."},
      {concatenateRecord(name, {3, 5}, {0}), "2 input dims but 1 neuron offsets."},
      {concatenateRecord(name, {0xFFFFFFFFU, 1}, {0, 0xFFFFFFFFU}),
       "the input dims add up to 4294967296"},
      {withU64At(good, dims_count, 1ULL << 40), "field 'input_dims' claims"},
      {withU64At(good, dims_count + 8 + 8, 3), "field 'neuron_offsets' claims"},
      {withLengthBefore(good, name, 1ULL << 50), "field 'name' claims"},
  };
  for (const Case& c : cases) {
    expectRuntimeErrorContaining([&] { loadRecord<Op>(c.record); }, c.message);
  }
  // Every truncation of a valid record must throw.
  for (size_t cut = 0; cut < good.size(); cut++) {
    EXPECT_THROW(loadRecord<Op>(good.substr(0, cut)), std::runtime_error) << "cut at " << cut;
  }
}

TEST(Concatenate, LoadedModelMustMatchTheRecordedInputs) {
  FixtureNet net = makeFixtureNet();
  std::stringstream stream;
  net.model->saveStream(stream);
  const std::string bytes = stream.str();
  const std::string& name = net.concat_op->name();
  // Offset just past the op's name; the dims count, the dims, the offsets count, and the offsets
  // follow in that order.
  const size_t dims = bytes.find(name) + name.size();
  ASSERT_NO_THROW({
    std::istringstream in(bytes);
    model::Model::loadStream(in);
  });

  // Recorded dims (3, 20) become (4, 19): still running sums, but not the inputs' dims.
  std::string changed = bytes;
  // Dims 4 and 19 with offsets 0 and 4 are still running sums, so only the check against the
  // inputs' actual dims can fail.
  const uint32_t wrong[] = {4, 19, 0, 4};
  // Skipping each 8-byte count overwrites the two u32 dims and then the two offsets.
  std::memcpy(changed.data() + dims + 8, &wrong[0], 8);
  std::memcpy(changed.data() + dims + 8 + 8 + 8, &wrong[2], 8);
  std::istringstream in(changed);
  expectRuntimeErrorContaining([&] { model::Model::loadStream(in); },
                               "expects dim 4 at input 0 but that input has dim 3.");
}

}  // namespace
}  // namespace lumora::tarn::nn::test
