/*
 * Checks SequenceBlock, which splits a cell on a delimiter while honouring quotes. It maps each
 * element to hashCombine(position, hashToken(element)) modulo the dimension with value 1, so order
 * matters and elements that share an index add up. Explanations recover the element behind an
 * index, and the dimension and the delimiter are validated. The archived block must load back the
 * same and reject truncated or zero-dimension bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/SequenceBlock.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {
namespace {

using Features = std::vector<std::pair<uint32_t, float>>;

// Builds a one-column row, runs it through the whole group and lists each active index with its
// value.
Features featuresOf(const BlockGroup& group, const std::string& cell) {
  CsvSampleRef row({cell});
  TarnVector vector = group.buildVector(row, false)->toTarnVector();
  Features features;
  for (uint32_t i = 0; i < vector.len; ++i) {
    features.emplace_back(vector.active_neurons[i], vector.activations[i]);
  }
  return features;
}

TEST(SequenceBlock, HashesEachElementWithItsPosition) {
  BlockGroup group({SequenceBlock::make(0U, ' ', 100000)});
  const uint32_t a0 = text::hashCombine(0, text::hashToken("a")) % 100000;
  const uint32_t b1 = text::hashCombine(1, text::hashToken("b")) % 100000;
  // The features are expected in ascending index order, so the two hashes are sorted before
  // comparing.
  Features expected = {{std::min(a0, b1), 1}, {std::max(a0, b1), 1}};
  EXPECT_EQ(featuresOf(group, "a b"), expected);
  EXPECT_NE(featuresOf(group, "a b"), featuresOf(group, "b a"));
  // An empty cell is one empty element at position 0.
  EXPECT_EQ(featuresOf(group, "").size(), 1U);
  EXPECT_EQ(featuresOf(group, "")[0].second, 1.0F);
  // Quotes are honoured: the delimiter inside them does not split.
  EXPECT_EQ(featuresOf(group, "\"x y\" z").size(), 2U);
}

TEST(SequenceBlock, CollidingPositionsSumAndExplainTheLaterElement) {
  BlockGroup group({SequenceBlock::make(0U, ' ', 1)});
  // With dimension 1 every element maps to index 0, so "a b" gives one feature of value 2.
  EXPECT_EQ(featuresOf(group, "a b"), (Features{{0, 2}}));
  SequenceBlock block(0U, ' ', 1);
  CsvSampleRef row({"a b"});
  // When several elements share an index, the explanation names the last of them, "b".
  EXPECT_EQ(block.explainIndex(0, row).keyword, "b");

  SequenceBlock wide(0U, ' ', 100000);
  EXPECT_EQ(wide.explainIndex(text::hashCombine(0, text::hashToken("a")) % 100000, row).keyword,
            "a");
  EXPECT_EQ(wide.explainIndex(100001, row).keyword, "");  // no element there is no error
}

TEST(SequenceBlock, RefusesDimZeroAndBadDelimiters) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { SequenceBlock(0U, ' ', 0); }, "The dimension of a SequenceBlock must be at least 1.");
  BlockGroup group({SequenceBlock::make(0U, '"', 10)});
  // A quote as delimiter passes construction and is refused only when a cell is split.
  EXPECT_THROW(featuresOf(group, "a"), std::invalid_argument);
}

TEST(SequenceBlock, RoundTripsAndRejectsBadArchives) {
  BlockGroup group({SequenceBlock::make(0U, ';', 1000)});
  std::ostringstream out;
  archive::saveBinary(group, out);
  const std::string bytes = out.str();

  std::istringstream in(bytes);
  BlockGroup copy;
  archive::loadBinary(copy, in);
  auto* block = dynamic_cast<SequenceBlock*>(copy.blocks()[0].get());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->delimiter(), ';');
  EXPECT_EQ(block->featureDim(), 1000U);
  EXPECT_EQ(featuresOf(copy, "x;y;x"), featuresOf(group, "x;y;x"));

  // Each strict prefix, down to zero bytes, must fail to load.
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::istringstream truncated(bytes.substr(0, size));
    BlockGroup partial;
    EXPECT_ANY_THROW(archive::loadBinary(partial, truncated)) << "truncated at " << size;
  }

  std::string zero_dim = bytes;
  // The group's trailer takes the last 10 bytes, and the block's 4-byte dimension sits just before
  // it. The check on the low byte, 1000 % 256 = 232, confirms the offset before it is zeroed.
  const size_t dim_at = bytes.size() - 10 - 4;  // before the group's own trailer
  ASSERT_EQ(static_cast<uint8_t>(zero_dim[dim_at]), 1000 % 256);
  std::fill_n(zero_dim.begin() + dim_at, 4, '\0');
  std::istringstream zero_in(zero_dim);
  EXPECT_THROW(archive::loadBinary(copy, zero_in), std::runtime_error);
}

}  // namespace
}  // namespace lumora::dataset
