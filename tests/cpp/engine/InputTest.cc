/*
 * Tests the Input op: a computation from make has no inputs, parameters or gradients, a setTensor
 * whose dimension differs is refused, and forward, backpropagate and updateParameters all throw.
 * It also checks the summary line and the binary save and load format. bodyBytes and inputRecord
 * build the expected bytes by hand, so the tests fix the exact layout. The layout is a
 * length-prefixed name, the dim, a presence marker and an optional nonzero count, wrapped in a
 * polymorphic record that carries the type name. Load tests also feed truncated and corrupted
 * records and expect runtime_error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "lumora/engine/nn/ops/Input.h"

namespace lumora::tarn::nn::ops {
namespace {

// Layout: a u64 name length, the name bytes, a u32 dim, then a u8 marker. The marker is 0 when a
// nonzero count follows as a u32, and 1 when none does.
std::string bodyBytes(const std::string& name, uint32_t dim, std::optional<uint32_t> nonzeros) {
  std::string bytes;
  test::appendRaw<uint64_t>(bytes, name.size());
  bytes += name;
  test::appendRaw<uint32_t>(bytes, dim);
  test::appendRaw<uint8_t>(bytes, nonzeros ? 0 : 1);
  if (nonzeros) {
    test::appendRaw<uint32_t>(bytes, *nonzeros);
  }
  return bytes;
}

// A polymorphic Input record around `body`, as a model archive holds it.
std::string inputRecord(const std::string& body) {
  std::string bytes;
  const std::string type_name = "lumora::tarn::nn::ops::Input";
  // The type name is written with a u64 length prefix between two 32-bit values copied as written,
  // and the body follows.
  test::appendRaw<uint32_t>(bytes, 0x80000001U);
  test::appendRaw<uint64_t>(bytes, type_name.size());
  bytes += type_name;
  test::appendRaw<uint32_t>(bytes, 0x80000001U);
  return bytes + body;
}

TEST(Input, MakeGivesAnInputComputation) {
  ComputationPtr input = Input::make(784);
  EXPECT_TRUE(input->inputs().empty());
  EXPECT_EQ(input->dim(), 784U);
  // No nonzero count was given, so none is reported.
  EXPECT_FALSE(input->nonzeros(true).has_value());
  // Only the input_ prefix is checked, because the rest of the default name depends on how many
  // inputs were made before.
  EXPECT_EQ(input->op()->name().rfind("input_", 0), 0U);
  EXPECT_TRUE(input->op()->gradients().empty());
  EXPECT_TRUE(input->op()->parameters().empty());
  input->setTensor(Tensor::dense(2, 784));
  // The tensor dim must match exactly: 785 against 784 throws.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { input->setTensor(Tensor::dense(2, 785)); },
      "Cannot set tensor with dimension 785 to computation with output dim 784.");
  EXPECT_THROW(Input::make(0), std::invalid_argument);
}

TEST(Input, IsNeverComputed) {
  ComputationPtr input = Input::make(3);
  input->setTensor(Tensor::dense(1, 3));
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { input->forward(0, true); }, "Forward should not be called on input op.");
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { input->backpropagate(0); }, "Backpropagate should not be called on input op.");
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { input->op()->updateParameters(0.1F, 1); },
      "UpdateParameters should not be called on input op.");
}

TEST(Input, SummaryNamesOpAndOutput) {
  ComputationPtr input = Input::make(3);
  input->op()->setName("input_1");
  input->setName("tensor_1");
  std::ostringstream summary;
  input->op()->summary(summary, input->inputs(), input.get());
  EXPECT_EQ(summary.str(), "Input(input_1) -> tensor_1");
}

TEST(Input, SavedBodyIsExact) {
  ComputationPtr input = Input::make(5);
  const std::string name = input->op()->name();
  auto op = std::dynamic_pointer_cast<Input>(input->op());
  ASSERT_NE(op, nullptr);
  // Saved through the concrete type, only the body is written, ending in dim 5 and marker 1.
  EXPECT_EQ(test::savedBytes(*op), bodyBytes(name, 5, std::nullopt));
  // The tail is 05 00 00 00 01.
  EXPECT_EQ(test::savedBytes(*op).substr(8 + name.size()), std::string("\x05\x00\x00\x00\x01", 5));

  std::shared_ptr<Op> as_op = input->op();
  // Saving through the base Op pointer adds the polymorphic wrapper with the type name.
  EXPECT_EQ(test::savedBytes(as_op), inputRecord(bodyBytes(name, 5, std::nullopt)));
}

TEST(Input, LoadReadsNameDimAndNonzeros) {
  auto op = test::loadRecord<Op>(inputRecord(bodyBytes("features", 9, 4)));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->name(), "features");
  EXPECT_EQ(op->dim(), 9U);
  // Marker 0 means a count follows, so the loaded op reports the 4 nonzeros that were stored.
  EXPECT_EQ(op->nonzeros({}, false), 4U);

  ComputationPtr input = Input::make(5);
  auto back = test::loadRecord<Op>(test::savedBytes(input->op()));
  EXPECT_EQ(back->name(), input->op()->name());
  EXPECT_EQ(back->dim(), 5U);
  EXPECT_FALSE(back->nonzeros({}, true).has_value());
}

TEST(Input, HostileBytesAreRefused) {
  const std::string good = inputRecord(bodyBytes("input_7", 5, 3));
  ASSERT_NO_THROW(test::loadRecord<Op>(good));
  // Every proper prefix of a valid record must fail with runtime_error, down to the empty string.
  for (size_t size = 0; size < good.size(); size++) {
    EXPECT_THROW(test::loadRecord<Op>(good.substr(0, size)), std::runtime_error) << size;
  }
  // A claimed length of 2^60, placed before the name or before the type name, must raise
  // runtime_error.
  const uint64_t huge = uint64_t{1} << 60;
  EXPECT_THROW(test::loadRecord<Op>(test::withLengthBefore(good, "input_7", huge)),
               std::runtime_error);
  EXPECT_THROW(test::loadRecord<Op>(test::withLengthBefore(good, "lumora::", huge)),
               std::runtime_error);
  // Optional marker other than 0 or 1.
  std::string bad_marker = good;
  // The marker sits 5 bytes from the end, just before the 4-byte count.
  bad_marker[bad_marker.size() - 5] = 2;
  EXPECT_THROW(test::loadRecord<Op>(bad_marker), std::runtime_error);
  // An unregistered type name.
  std::string unknown = good;
  // Changing one letter of the type name gives a name no loader is registered for.
  unknown.replace(unknown.find("Input"), 5, "Inpux");
  EXPECT_THROW(test::loadRecord<Op>(unknown), std::runtime_error);
}

}  // namespace
}  // namespace lumora::tarn::nn::ops
