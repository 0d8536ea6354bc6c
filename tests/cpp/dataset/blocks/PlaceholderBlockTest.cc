/*
 * Checks PlaceholderBlock, which reserves a named segment of a fixed dimension in a BlockGroup but
 * writes no features and refuses explanations. Its name, dimension, density and column are saved
 * in a fixed binary layout that loads back through a base pointer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/MockBlock.h"
#include "lumora/dataset/blocks/PlaceholderBlock.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

TEST(PlaceholderBlock, ReservesASegmentAndAddsNothing) {
  BlockGroup group(
      {PlaceholderBlock::make("RecurrenceInput", 100, false, 0U), MockBlock::make(0, false)});
  // The placeholder's 100 slots come first, so the mock block's single feature lands at offset 100
  // and the group spans 101.
  EXPECT_EQ(group.expectedDim(), 101U);
  CsvSampleRef row({"4"});
  TarnVector vector = group.buildVector(row, false)->toTarnVector();
  ASSERT_EQ(vector.len, 1U);
  EXPECT_EQ(vector.active_neurons[0], 100U);

  PlaceholderBlock input("RecurrenceInput", 100, true, 0U);
  EXPECT_TRUE(input.isDense());
  test::expectThrowsMessage<std::runtime_error>([&] { input.explainIndex(5, row); },
                                                "RecurrenceInput currently does not support RCA.");
}

TEST(PlaceholderBlock, SavedForm) {
  PlaceholderBlock block("ab", 258, true, 3U);
  std::ostringstream out;
  archive::saveBinary(block, out);
  // The name length is an 8-byte little-endian count. The dimension 258 is written low byte first
  // as 2, 1, since 258 = 2 + 1 * 256.
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',  // name
                                         2, 1, 0, 0,                        // dim
                                         1,                                 // dense
                                         0, 3, 0, 0, 0, 1};                 // column 3, no name
  EXPECT_EQ(out.str(), std::string(expected.begin(), expected.end()));
}

// The registration lives in a core object file: this proves it survives linking.
TEST(PlaceholderBlock, RoundTripsThroughABasePointer) {
  std::shared_ptr<Block> saved =
      PlaceholderBlock::make("RecurrenceLabel", 12, true, ColumnIdentifier(std::string("y")));
  BlockGroup group({saved, saved});
  std::stringstream stream;
  archive::saveBinary(group, stream);

  BlockGroup copy;
  archive::loadBinary(copy, stream);
  ASSERT_EQ(copy.blocks().size(), 2U);
  // The same shared_ptr is saved twice but written once, and one loaded object fills both
  // positions, so expectedDim counts its 12 twice for 24.
  EXPECT_EQ(copy.blocks()[0], copy.blocks()[1]);  // shared blocks are written once
  auto* block = dynamic_cast<PlaceholderBlock*>(copy.blocks()[0].get());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->name(), "RecurrenceLabel");
  EXPECT_EQ(block->featureDim(), 12U);
  EXPECT_TRUE(block->isDense());
  EXPECT_EQ(block->column(), ColumnIdentifier(std::string("y")));
  EXPECT_EQ(copy.expectedDim(), 24U);
  EXPECT_TRUE(copy.allDense());
}

TEST(PlaceholderBlock, LoadRejectsAnOversizedName) {
  // The 8-byte length prefix claims far more name bytes than the two that follow, so loading must
  // throw std::runtime_error.
  std::string bytes = std::string("\xff\xff\xff\xff\xff\xff\0\0", 8) + "ab";
  PlaceholderBlock block("x", 1, false, 0U);
  std::istringstream in(bytes);
  EXPECT_THROW(archive::loadBinary(block, in), std::runtime_error);
}

}  // namespace
}  // namespace lumora::dataset
