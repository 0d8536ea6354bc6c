/*
 * Tests BlockGroup, which lays its blocks side by side as segments of one feature vector. It
 * covers the total dimension and which vector kind is built, where each block's features land,
 * column counting and name resolution, and the refusal of mixed addressing and of sizes that are
 * zero or too large. It also checks the call order of prepareForBatch and the binary archive form,
 * including tail fields, truncated prefixes and corrupted bytes. Small helpers build placeholder
 * blocks, copy a TarnVector's raw arrays into std::vector for comparison, and save or load a group
 * through archive::saveBinary and loadBinary.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/FakeBlock.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/MockBlock.h"
#include "lumora/dataset/blocks/PlaceholderBlock.h"
#include "lumora/dataset/sources/HeaderColumnMap.h"
#include "lumora/dataset/vectors/HashedSegmentedFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedDenseFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"
#include "lumora/dataset/views/CsvBatchRef.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

using lumora::test::expectThrowsMessage;

// This message is thrown when some blocks address columns by name and others by number or not at
// all.
const std::string kMixingMessage =
    "Blocks must be either all initialized with a column name or all initialized with a column "
    "number.";

// The block is named "p" plus its dimension; column defaults to 0.
std::shared_ptr<Block> placeholder(uint32_t dim, bool dense = false, uint32_t column = 0) {
  return PlaceholderBlock::make("p" + std::to_string(dim), dim, dense, column);
}

// Copies the first len entries of the raw array so EXPECT_EQ can compare whole lists.
std::vector<uint32_t> idsOf(const TarnVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

std::vector<float> activationsOf(const TarnVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

// Returns the archive as a string so tests can inspect it, cut it short or alter single bytes.
std::string savedBytes(const BlockGroup& group) {
  std::ostringstream out;
  archive::saveBinary(group, out);
  return out.str();
}

// Loads into a default-constructed group; any exception from loadBinary reaches the caller.
BlockGroup loaded(const std::string& bytes) {
  BlockGroup group;
  std::istringstream in(bytes);
  archive::loadBinary(group, in);
  return group;
}

TEST(BlockGroup, DimensionAndVectorKind) {
  struct Case {
    std::vector<bool> dense;
    std::optional<uint32_t> hash_range;
    uint32_t expected_dim;
    bool all_dense;
    std::string kind;
  };
  // Unhashed, the dimensions 10 + 20 + 5 give 35. A hash range replaces the dimension with the
  // range and picks the hashed vector whatever the densities. Among these cases only the all-dense
  // group without hashing gets a dense vector.
  std::vector<Case> cases = {
      {{false, false, false}, std::nullopt, 35, false, "sparse"},
      {{true, false, true}, std::nullopt, 35, false, "sparse"},
      {{true, true, true}, std::nullopt, 35, true, "dense"},
      {{true, true, true}, 1000, 1000, true, "hashed"},
      {{false, true, false}, 1000, 1000, false, "hashed"},
  };
  const std::vector<uint32_t> dims = {10, 20, 5};
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<Block>> blocks;
    for (size_t i = 0; i < dims.size(); ++i) {
      blocks.push_back(placeholder(dims[i], c.dense[i]));
    }
    BlockGroup group(blocks, c.hash_range);
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(group.expectedDim(), c.expected_dim);
    EXPECT_EQ(group.allDense(), c.all_dense);
    auto vec = group.makeSegmentedFeatureVector(false);
    bool kind_matches =
        c.kind == "sparse"  ? dynamic_cast<SegmentedSparseFeatureVector*>(vec.get()) != nullptr
        : c.kind == "dense" ? dynamic_cast<SegmentedDenseFeatureVector*>(vec.get()) != nullptr
                            : dynamic_cast<HashedSegmentedFeatureVector*>(vec.get()) != nullptr;
    EXPECT_TRUE(kind_matches);
  }
}

TEST(BlockGroup, BuildVectorPlacesEachBlockInItsSegment) {
  CsvSampleRef row({"1.5", "abc", "2"});
  // Ids 0 and 11 show the segment offsets. The first block's segment starts at 0, and the third
  // block's starts at 11, after one slot for the first block and ten for the placeholder, which
  // adds nothing.
  BlockGroup sparse({MockBlock::make(0, false), placeholder(10), MockBlock::make(2, false)});
  TarnVector sparse_vector = sparse.buildVector(row, false)->toTarnVector();
  EXPECT_EQ(idsOf(sparse_vector), (std::vector<uint32_t>{0, 11}));
  EXPECT_EQ(activationsOf(sparse_vector), (std::vector<float>{1.5F, 2.0F}));

  // The activations follow block order, not column order. The blocks read columns 2, 1 and 0,
  // giving 2.0, then 0.0 for "abc", then 1.5.
  BlockGroup dense({MockBlock::make(2, true), MockBlock::make(1, true), MockBlock::make(0, true)});
  auto dense_vector = dense.buildVector(row, true);
  EXPECT_EQ(activationsOf(dense_vector->toTarnVector()), (std::vector<float>{2.0F, 0.0F, 1.5F}));
  // Feature index 2 is mapped to segment 2, the third block's.
  EXPECT_EQ(dense_vector->getSegmentFeatureMap().at(2).segment_idx, 2U);

  // Errors of the blocks reach the caller unchanged.
  CsvSampleRef short_row({"1"});
  // short_row has only column 0, so the block reading column 2 throws std::invalid_argument.
  EXPECT_THROW(sparse.buildVector(short_row, false), std::invalid_argument);
}

TEST(BlockGroup, EmptyGroup) {
  // With no blocks allDense holds vacuously. The dimension is 0 unless a hash range supplies one,
  // as the check with 7 shows.
  BlockGroup group({}, std::nullopt);
  EXPECT_TRUE(group.allDense());
  EXPECT_EQ(group.expectedDim(), 0U);
  EXPECT_EQ(group.expectedNumColumns(), 0U);
  CsvSampleRef row({"x"});
  auto vec = group.buildVector(row, false);
  EXPECT_TRUE(vec->empty());
  EXPECT_EQ(vec->toTarnVector().len, 0U);
  EXPECT_EQ(BlockGroup({}, 7).expectedDim(), 7U);
}

TEST(BlockGroup, ExpectedNumColumns) {
  // The count is one past the highest column number: the highest of 0, 4, 1 and 2 is 4, giving 5.
  BlockGroup numbered({FakeBlock::make({0U}), FakeBlock::make({4U, 1U}), FakeBlock::make({2U})});
  EXPECT_EQ(numbered.expectedNumColumns(), 5U);

  BlockGroup named({FakeBlock::make({std::string("a")}), FakeBlock::make({std::string("c")}),
                    FakeBlock::make({})});
  // Unresolved names carry no numbers, so the count is 0. A block with no columns is accepted
  // beside named ones, unlike beside numbered ones below.
  EXPECT_EQ(named.expectedNumColumns(), 0U);
  named.updateColumnNumbers(HeaderColumnMap("x,a,y,c,z", ','));
  // In the header x,a,y,c,z, a is column 1 and c is column 3, so the count becomes 4.
  EXPECT_EQ(named.expectedNumColumns(), 4U);
}

TEST(BlockGroup, UpdateColumnNumbersStopsAtAMissingName) {
  auto first = FakeBlock::make({std::string("b")});
  auto second = FakeBlock::make({std::string("missing")});
  // In header a,b, name b resolves to 1. The first block keeps that number after the second block
  // fails, so earlier updates are not rolled back.
  BlockGroup group({first, second});
  expectThrowsMessage<std::runtime_error>(
      [&] { group.updateColumnNumbers(HeaderColumnMap("a,b", ',')); },
      "Expected a column named 'missing' in header but could not find it.");
  EXPECT_EQ(first->columnIdentifiers()[0]->columnNumber(), 1U);
  EXPECT_FALSE(second->columnIdentifiers()[0]->hasColumnNumber());
}

TEST(BlockGroup, RejectsMixedAddressing) {
  // Named and numbered blocks are refused in either order, and a block with no columns is refused
  // beside a numbered one.
  std::vector<std::vector<std::shared_ptr<Block>>> groups = {
      {FakeBlock::make({std::string("a")}), FakeBlock::make({1U})},
      {FakeBlock::make({1U}), FakeBlock::make({std::string("a")})},
      {FakeBlock::make({1U}), FakeBlock::make({})},
  };
  for (const auto& blocks : groups) {
    expectThrowsMessage<std::invalid_argument>([&] { BlockGroup group(blocks); }, kMixingMessage);
  }
  // When one block mixes kinds, the block's own consistency check throws, with a different message
  // than the group's.
  expectThrowsMessage<std::invalid_argument>(
      [] { BlockGroup group({FakeBlock::make({1U, std::string("a")})}); },
      "ColumnIdentifiers are inconsistent; some have numbers/names while others don't.");
}

TEST(BlockGroup, PrepareForBatchCallsEveryBlockInOrder) {
  std::vector<std::string> log;
  // Each entry carries the block's tag and the batch size, so the expected log checks both the
  // call order and that each block saw both lines.
  BlockGroup group(
      {std::make_shared<FakeBlock>(std::vector<ColumnIdentifier>{0U}, 1, false, &log, "first"),
       std::make_shared<FakeBlock>(std::vector<ColumnIdentifier>{1U}, 1, false, &log, "second")});
  std::vector<std::string> lines = {"a,b", "c,d"};
  CsvBatchRef batch(lines, ',', std::nullopt);
  group.prepareForBatch(batch);
  EXPECT_EQ(log, (std::vector<std::string>{"first:2", "second:2"}));
}

// A modulus of 0 would kill the process; a 32-bit sum of dims would wrap to a tiny vector.
TEST(BlockGroup, RejectsZeroAndOverflowingSizes) {
  EXPECT_THROW(BlockGroup({placeholder(3)}, 0), std::invalid_argument);
  const uint32_t unbounded = std::numeric_limits<uint32_t>::max();
  // 4294967295 + 1 does not fit in 32 bits, so this sum is refused.
  EXPECT_THROW(BlockGroup({placeholder(unbounded), placeholder(1)}), std::invalid_argument);
  // A lone block of the largest size still fits.
  EXPECT_EQ(BlockGroup({placeholder(unbounded)}).expectedDim(), unbounded);
  // With a hash range the sum of dimensions is never used, so the same blocks are accepted.
  EXPECT_EQ(BlockGroup({placeholder(unbounded), placeholder(1)}, 1000).expectedDim(), 1000U);
  // A null block is refused when the group is built.
  EXPECT_THROW(BlockGroup({placeholder(1), nullptr}), std::invalid_argument);
}

TEST(BlockGroup, SavedForm) {
  // Columns 0 and 2 give 3 expected columns after loading. The sparse first block keeps allDense
  // false even though the second is dense.
  BlockGroup group({placeholder(10, false, 0), placeholder(3, true, 2)}, 1000);
  BlockGroup copy = loaded(savedBytes(group));
  EXPECT_EQ(copy.blocks().size(), 2U);
  EXPECT_EQ(copy.expectedDim(), 1000U);
  EXPECT_EQ(copy.hashRange(), std::optional<uint32_t>(1000));
  EXPECT_EQ(copy.expectedNumColumns(), 3U);
  EXPECT_FALSE(copy.allDense());
  EXPECT_EQ(copy.blocks()[1]->featureDim(), 3U);

  // The tail after the blocks: all_dense, expected_num_columns, expected_dim, hash_range.
  std::string bytes = savedBytes(BlockGroup({}, 1000));
  const std::vector<uint8_t> expected = {0,    0,    0, 0, 0, 0, 0, 0,  // no blocks
                                         1,                             // all_dense
                                         0,    0,    0, 0,              // expected_num_columns
                                         0xe8, 3,    0, 0,              // expected_dim
                                         0,    0xe8, 3, 0, 0};          // hash_range present
  EXPECT_EQ(bytes, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(savedBytes(BlockGroup({}, std::nullopt)).back(), 1);  // hash_range absent

  // A block that is not registered cannot be saved.
  EXPECT_ANY_THROW(savedBytes(BlockGroup({MockBlock::make(0, true)})));
}

// Every prefix of a saved group must fail cleanly (ASan builds check that nothing is read past
// the input), and a failed load must leave the target group as it was.
TEST(BlockGroup, LoadRejectsTruncatedArchives) {
  // The same block is listed twice, so the archive holds both new objects and a reference back to
  // one already written. The prefixes below cut through each kind.
  auto shared = placeholder(4, true, 1);
  std::string bytes = savedBytes(BlockGroup({shared, placeholder(6), shared}, 50));
  ASSERT_EQ(loaded(bytes).expectedDim(), 50U);
  // Lengths run from 0 to size - 1, so every strict prefix, including the empty one, must throw.
  for (size_t length = 0; length < bytes.size(); ++length) {
    // Each prefix loads into a fresh group with one block of dimension 7, so a load that was
    // partly applied would show.
    BlockGroup group({placeholder(7)});
    std::istringstream in(bytes.substr(0, length));
    EXPECT_ANY_THROW(archive::loadBinary(group, in)) << "length " << length;
    EXPECT_EQ(group.expectedDim(), 7U);
    EXPECT_EQ(group.blocks().size(), 1U);
  }
}

TEST(BlockGroup, LoadRejectsCorruptedFields) {
  // The group's fields follow the single block at the end of the archive, so offsets counted from
  // the end reach each field without parsing the block.
  std::string valid = savedBytes(BlockGroup({placeholder(5, true)}));
  auto corrupt = [&](size_t from_end, uint8_t value) {
    std::string bytes = valid;
    bytes[bytes.size() - from_end] = static_cast<char>(value);
    return bytes;
  };
  // Tail: all_dense @-10, expected_num_columns @-9..-6, expected_dim @-5..-2, hash_range @-1.
  std::vector<std::string> bad = {
      corrupt(10, 0),  // all_dense false beside a dense block
      corrupt(10, 2),  // not a bool
      corrupt(5, 6),   // expected_dim 6 instead of 5
      corrupt(1, 7),   // hash_range flag not a bool
  };
  // Marker 0 means a value follows. Appending four zero bytes makes the range present and equal to
  // 0, which loading must refuse just as the constructor does.
  std::string zero_range = valid;
  zero_range.back() = 0;
  zero_range += std::string(4, '\0');  // present, 0
  bad.push_back(zero_range);
  for (size_t i = 0; i < bad.size(); ++i) {
    // Each corrupted archive throws std::runtime_error, not the constructor's
    // std::invalid_argument.
    EXPECT_THROW(loaded(bad[i]), std::runtime_error) << "case " << i;
  }
  // The unedited bytes still load, so each failure above comes from its edit alone.
  EXPECT_EQ(loaded(valid).expectedDim(), 5U);
}

TEST(BlockGroup, LoadRejectsHugeBlockCountBeforeAllocating) {
  // Byte 5 of the eight-byte count gives 2^40 blocks. The 32 filler bytes that follow cannot hold
  // them, so the load must throw instead of trying an allocation that large.
  std::string bytes(8, '\0');
  bytes[5] = 1;  // 2^40 blocks
  bytes += std::string(32, '\x80');
  EXPECT_THROW(loaded(bytes), std::runtime_error);

  // A block type name longer than the input is refused before allocating it.
  std::string long_name = std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\x80", 4) +
                          std::string("\0\0\0\0\0\x01\0\0", 8);
  EXPECT_THROW(loaded(long_name), std::runtime_error);
}

}  // namespace
}  // namespace lumora::dataset
