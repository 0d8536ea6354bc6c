/*
 * Tests ClickThroughFeaturizer, which splits each line into a label, a number of dense cells and
 * the remaining categorical cells. It yields three batches in the order dense, categorical, label.
 * Dense values become log(x + 1), and numbers are read leniently from the start of each cell.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/ClickThroughFeaturizer.h"
#include "lumora/module/Exceptions.h"

namespace lumora::dataset {
namespace {

using lumora::test::expectThrowsMessage;

std::vector<std::string> asText(const std::vector<TarnBatch>& batches, size_t row) {
  std::vector<std::string> text;
  for (const TarnBatch& batch : batches) {
    text.push_back(batch[row].toString());
  }
  return text;
}

TEST(ClickThroughFeaturizer, FeaturizesDenseCategoricalAndLabel) {
  ClickThroughFeaturizer featurizer(2, 2);
  EXPECT_FALSE(featurizer.expectsHeader());
  EXPECT_EQ(featurizer.getNumDatasets(), 3);

  std::vector<TarnBatch> batches = featurizer.featurize({"1\t0\t\t7\t", "0\t3\t1\t4\t5\t6"});
  ASSERT_EQ(batches.size(), 3);
  // In row 0, dense 0 and the empty cell both give log(1) = 0, categorical 7 and the trailing
  // empty cell give (7, 1) and (0, 0), and the label is 1.
  EXPECT_EQ(asText(batches, 0),
            (std::vector<std::string>{"[0, 0]", "[(7, 1), (0, 0)]", "[(1, 1)]"}));
  // One categorical entry per remaining cell, however many there are.
  EXPECT_EQ(batches[1][1].toString(), "[(4, 1), (5, 1), (6, 1)]");
  EXPECT_EQ(batches[2][1].toString(), "[(0, 1)]");
  ASSERT_TRUE(batches[0][1].isDense());
  // Row 1's dense cells 3 and 1 give log(4) and log(2).
  EXPECT_EQ(batches[0][1].activations[0], std::log(4.0F));
  EXPECT_EQ(batches[0][1].activations[1], std::log(2.0F));
}

TEST(ClickThroughFeaturizer, ParsesWithItsDelimiterAndNumbersLeniently) {
  ClickThroughFeaturizer featurizer(1, 3, ',');
  // "2x" reads as 2, " 1.5abc " as 1.5 giving log(2.5), "z" as 0 and "12y\n" as 12.
  auto [label, categorical, dense] = featurizer.parseLine("2x, 1.5abc ,z,12y\n");
  EXPECT_EQ(label.toString(), "[(2, 1)]");
  EXPECT_EQ(dense.activations[0], std::log(2.5F));
  EXPECT_EQ(categorical.toString(), "[(0, 1), (12, 1)]");
}

TEST(ClickThroughFeaturizer, NeedsAtLeastOneCategoricalCell) {
  ClickThroughFeaturizer featurizer(2, 2);
  expectThrowsMessage<std::invalid_argument>(
      [&] { featurizer.featurize({"1\t2\t3\t4", "1\t2\t3"}); },
      "Expected at least 5 columns in click through dataset, received line with 3 columns.");

  ClickThroughFeaturizer bad_delimiter(2, 2, '"');
  EXPECT_THROW(bad_delimiter.featurize({"1\"2\"3\"4"}), std::invalid_argument);
}

TEST(ClickThroughFeaturizer, HasNoDimensions) {
  ClickThroughFeaturizer featurizer(1, 1);
  expectThrowsMessage<NotImplemented>(
      [&] { featurizer.getDimensions(); },
      "Function not yet implemented: Cannot get the dimensions for this featurizer");
}

}  // namespace
}  // namespace lumora::dataset
