/*
 * Tests MachBlock, which reads entity ids from one CSV column and turns each into the buckets a
 * shared MachIndex assigns it, one sparse feature of value 1.0 per bucket. The tests cover parsing
 * and rejecting cells, multi-entity cells split by a delimiter, replacing the index, the
 * unsupported explain call, and saving and loading a block group whose blocks share one index.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/mach/MachBlock.h"
#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/Exceptions.h"

namespace lumora::dataset::mach {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

std::shared_ptr<MachIndex> labelIndex() {
  // Four entities get three buckets each in an output range of 40. Entity 9 is missing until a
  // test inserts it.
  return MachIndex::make({{5, {12, 7, 30}}, {1, {0, 1, 2}}, {2, {2, 3, 4}}, {0, {9, 8, 7}}}, 40, 3);
}

TEST(MachBlock, EncodesEveryEntityOfTheCellAsItsBuckets) {
  auto index = labelIndex();
  auto block = MachBlock::make(0U, index);
  EXPECT_EQ(block->featureDim(), 40U);
  EXPECT_FALSE(block->isDense());
  EXPECT_EQ(featurize(block, {"5"}), (Features{{12, 1.0F}, {7, 1.0F}, {30, 1.0F}}));
  // Spaces around the number are accepted.
  EXPECT_EQ(featurize(block, {" 0 "}), (Features{{9, 1.0F}, {8, 1.0F}, {7, 1.0F}}));
  // Text that is no whole number once read as entity 0 (or wrapped); it is refused.
  for (const std::string cell : {"abc", "", "5x", "-1", "4294967296"}) {
    test::expectThrowsMessage<MalformedLine>(
        [&] { featurize(block, {cell}); },
        "The label '" + cell + "' is not an integer from 0 to 4294967295.");
  }
  // "9" is a valid integer but has no entry in the index, so this is an invalid_argument and not a
  // MalformedLine.
  test::expectThrowsMessage<std::invalid_argument>([&] { featurize(block, {"9"}); },
                                                   "Invalid entity in index: 9.");

  // With a delimiter a bucket shared by two entities receives two features.
  auto multi = MachBlock::make(1U, index, ';');
  // Only column 1 is read, so "x" in column 0 is ignored. Bucket 2 belongs to both entities 1 and
  // 2, so it appears twice.
  EXPECT_EQ(featurize(multi, {"x", "1;2"}),
            (Features{{0, 1.0F}, {1, 1.0F}, {2, 1.0F}, {2, 1.0F}, {3, 1.0F}, {4, 1.0F}}));
  EXPECT_EQ(multi->delimiter(), ';');
  EXPECT_EQ(multi->column().columnNumber(), 1U);

  // Inserts through the shared index are seen at once.
  index->insert(9, {39, 38, 37});
  EXPECT_EQ(featurize(block, {"9"}), (Features{{39, 1.0F}, {38, 1.0F}, {37, 1.0F}}));
}

TEST(MachBlock, SetIndexRequiresTheSameRange) {
  auto block = MachBlock::make(0U, MachIndex::make({{1, {3}}}, 10, 1));
  // A replacement index with range 20 is refused, and the check on the next line shows the old
  // index stays in use.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { block->setIndex(MachIndex::make(20, 1)); },
      "Output range mismatch in new index. Index output range should be 10 but provided an index "
      "with range = 20.");
  EXPECT_EQ(featurize(block, {"1"}), (Features{{3, 1.0F}}));

  auto replacement = MachIndex::make({{1, {6}}}, 10, 1);
  block->setIndex(replacement);
  EXPECT_EQ(block->index(), replacement);
  EXPECT_EQ(featurize(block, {"1"}), (Features{{6, 1.0F}}));
  // A null index is refused when the block is made.
  EXPECT_THROW(MachBlock::make(0U, nullptr), std::invalid_argument);
}

TEST(MachBlock, ExplainingIsNotSupported) {
  auto block = MachBlock::make(0U, labelIndex());
  CsvSampleRef row({"5"});
  test::expectThrowsMessage<NotImplemented>(
      [&] { block->explainIndex(12, row); },
      "Function not yet implemented: Explainability not supported.");
}

TEST(MachBlock, LoadsBackSharingOneIndex) {
  auto index = labelIndex();
  BlockGroup copy = test_helpers::expectRoundTrip(
      {MachBlock::make(0U, index, ';'), MachBlock::make(1U, index)}, {{"5;1", "2"}, {"0", "5"}});
  auto* first = dynamic_cast<MachBlock*>(copy.blocks()[0].get());
  auto* second = dynamic_cast<MachBlock*>(copy.blocks()[1].get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Equal pointers show that both loaded blocks share a single index object, not two copies.
  EXPECT_EQ(first->index(), second->index());
  EXPECT_EQ(first->delimiter(), ';');
  EXPECT_EQ(first->index()->getHashToEntities(7), index->getHashToEntities(7));
  EXPECT_EQ(first->index()->entityToHashes(), index->entityToHashes());
}

TEST(MachBlock, LoadRejectsAnIndexOfAnotherRange) {
  std::string bytes = test_helpers::saveGroup(BlockGroup({MachBlock::make(0U, labelIndex())}));
  const std::string name = "lumora::dataset::mach::MachBlock";
  size_t dim_at = bytes.find(name) + name.size() + sizeof(uint32_t);  // after the pointer id
  uint32_t dim = 0;
  std::memcpy(&dim, bytes.data() + dim_at, sizeof(dim));
  // Reading 40 here confirms the offset points at the block's dimension before the test changes
  // it.
  ASSERT_EQ(dim, 40U);
  dim = 41;
  std::memcpy(bytes.data() + dim_at, &dim, sizeof(dim));
  // The loaded index still has range 40, which no longer matches the edited dimension of 41, so
  // loading throws.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { test_helpers::loadGroup(bytes); },
      "Unable to load MachBlock: the index's output range 40 differs from the block's "
      "dimension 41.");
}

}  // namespace
}  // namespace lumora::dataset::mach
