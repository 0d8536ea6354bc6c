/*
 * Tests the featurizer for lines made of a comma-separated label list followed by
 * whitespace-separated index:value pairs. Each line becomes a data vector and a label vector. A
 * table of single lines fixes parsing details: label weights with and without softmax, carriage
 * returns, pairs cut short, and text that is not a number. A batch test checks that featurize
 * returns two batches, data then labels, with one row per line in input order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/SvmFeaturizer.h"
#include "lumora/module/Exceptions.h"

namespace lumora::dataset {
namespace {

TEST(SvmFeaturizer, ParsesLabelsAndPairs) {
  struct Case {
    std::string line;
    bool softmax;
    std::string data;
    std::string labels;
  };
  // With softmax each of k labels weighs 1/k, so three labels give 0.333333 each. Without softmax
  // every label weighs 1. Tabs and runs of spaces both separate pairs, and values print in short
  // form, so 1.0 shows as 1.
  std::vector<Case> cases = {
      {"1,5 3:0.5 10:1.0", true, "[(3, 0.5), (10, 1)]", "[(1, 0.5), (5, 0.5)]"},
      {"1,5 3:0.5 10:1.0", false, "[(3, 0.5), (10, 1)]", "[(1, 1), (5, 1)]"},
      {"7 3:0.5\n", true, "[(3, 0.5)]", "[(7, 1)]"},
      {"7 3:0.5", false, "[(3, 0.5)]", "[(7, 1)]"},
      {"2,4,6\t1:2\t\t4:-0.5  9:1e-3 ", true, "[(1, 2), (4, -0.5), (9, 0.001)]",
       "[(2, 0.333333), (4, 0.333333), (6, 0.333333)]"},
      {"1 3:1 3:2", true, "[(3, 1), (3, 2)]", "[(1, 1)]"},  // repeats kept, in line order
      // Labels only.
      {"1 ", true, "[]", "[(1, 1)]"},
      {"1", true, "[]", "[(1, 1)]"},
      {"1\n", true, "[]", "[(1, 1)]"},
      {"1\r\n", true, "[]", "[(1, 1)]"},
      // A CR ends the pairs like an LF, instead of adding a pair (0, 0).
      {"1 3:0.5\r", true, "[(3, 0.5)]", "[(1, 1)]"},
      {"1 3:0.5 \r\n", true, "[(3, 0.5)]", "[(1, 1)]"},
      // Cut short: nothing is read past the end of the line.
      {"1 3", true, "[(3, 0)]", "[(1, 1)]"},
      {"1 3:", true, "[(3, 0)]", "[(1, 1)]"},
      // Text that is not a number reads as 0.
      {"x 3:0.5", true, "[(3, 0.5)]", "[(0, 1)]"},
      {"", true, "[]", "[(0, 1)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // parseLine returns the data vector first and the labels second.
    auto [data, labels] = SvmFeaturizer(c.softmax).parseLine(c.line);
    EXPECT_EQ(data.toString(), c.data);
    EXPECT_EQ(labels.toString(), c.labels);
  }
}

TEST(SvmFeaturizer, FeaturizesLinesInOrder) {
  SvmFeaturizer featurizer;
  EXPECT_FALSE(featurizer.expectsHeader());
  // Dataset 0 holds the pair vectors and dataset 1 the labels, as the loop below checks.
  EXPECT_EQ(featurizer.getNumDatasets(), 2);
  // Calling processHeader even though no header is expected shows it does not throw.
  featurizer.processHeader("ignored");

  std::vector<std::string> lines;
  // Line i has label i and the single pair (i+1, 0.5), so each row can be checked by position. A
  // result that depended on which line finished parsing first would fail.
  for (int i = 0; i < 1000; i++) {
    lines.push_back(std::to_string(i) + " " + std::to_string(i + 1) + ":0.5");
  }
  std::vector<TarnBatch> batches = featurizer.featurize(lines);
  ASSERT_EQ(batches.size(), 2);
  ASSERT_EQ(batches[0].getBatchSize(), lines.size());
  ASSERT_EQ(batches[1].getBatchSize(), lines.size());
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(batches[0][i].toString(), "[(" + std::to_string(i + 1) + ", 0.5)]");
    EXPECT_EQ(batches[1][i].toString(), "[(" + std::to_string(i) + ", 1)]");
  }

  // An empty input still gives both batches, each holding zero rows.
  std::vector<TarnBatch> empty = featurizer.featurize({});
  ASSERT_EQ(empty.size(), 2);
  EXPECT_EQ(empty[0].getBatchSize(), 0);
  EXPECT_EQ(empty[1].getBatchSize(), 0);
}

TEST(SvmFeaturizer, HasNoDimensions) {
  SvmFeaturizer featurizer;
  lumora::test::expectThrowsMessage<NotImplemented>(
      [&] { featurizer.getDimensions(); },
      "Function not yet implemented: Cannot get the dimensions for this featurizer");
}

}  // namespace
}  // namespace lumora::dataset
