/*
 * Checks ClickThroughFeaturizer, which reads a delimited line as one label cell, then a set number
 * of dense cells given by the first constructor argument, then the categorical cells after them.
 * featurize returns three batches in the order dense, categorical, label, while parseLine returns
 * a single line's vectors as label, categorical, dense. Dense cells become log(1 + x), categorical
 * and label cells become ids with weight 1, and empty cells give 0 or (0, 0). A malformed cell
 * raises MalformedLine naming the field and the cell, and in a batch the error also carries the
 * line's position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/featurizers/ClickThroughFeaturizer.h"
#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/module/Exceptions.h"

namespace lumora::dataset {
namespace {

using lumora::test::expectThrowsMessage;

// Collects row `row` of every batch as text, giving one string per dataset in batch order.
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

  // The first line has an empty dense cell and a trailing empty categorical cell, and both still
  // yield entries.
  std::vector<TarnBatch> batches = featurizer.featurize({"1\t0\t\t7\t", "0\t3\t1\t4\t5\t6"});
  ASSERT_EQ(batches.size(), 3);
  EXPECT_EQ(asText(batches, 0),
            (std::vector<std::string>{"[0, 0]", "[(7, 1), (0, 0)]", "[(1, 1)]"}));
  // One categorical entry per remaining cell, however many there are.
  EXPECT_EQ(batches[1][1].toString(), "[(4, 1), (5, 1), (6, 1)]");
  EXPECT_EQ(batches[2][1].toString(), "[(0, 1)]");
  ASSERT_TRUE(batches[0][1].isDense());
  // Dense values are log(1 + x): the cell 3 gives log 4 and the cell 1 gives log 2, so the zero
  // and empty cells of row 0 both give log 1 = 0.
  EXPECT_EQ(batches[0][1].activations[0], std::log(4.0F));
  EXPECT_EQ(batches[0][1].activations[1], std::log(2.0F));
}

TEST(ClickThroughFeaturizer, ParsesWithItsDelimiterAndBlanksAroundNumbers) {
  ClickThroughFeaturizer featurizer(1, 3, ',');
  // Blanks and the trailing newline around each cell are dropped before parsing, so " 2" is label
  // 2 and " 1.5 " gives log 2.5.
  auto [label, categorical, dense] = featurizer.parseLine(" 2, 1.5 ,,12 \n");
  EXPECT_EQ(label.toString(), "[(2, 1)]");
  EXPECT_EQ(dense.activations[0], std::log(2.5F));
  EXPECT_EQ(categorical.toString(), "[(0, 0), (12, 1)]");
}

// Each of these once loaded as data, text without a number reading as 0 and trailing text
// dropped; a header line was read as a row of zeros.
TEST(ClickThroughFeaturizer, RefusesTextThatIsNoNumber) {
  // Each case holds a bad line, the field the message names, and the cell text as the message
  // quotes it.
  struct Case {
    std::string line;
    std::string field;
    std::string cell;
  };
  std::vector<Case> cases = {
      {"x\t2\t7", "label", "x"},
      {"label\tnum\tcat", "label", "label"},
      {"\t2\t7", "label", ""},
      {"2x\t2\t7", "label", "2x"},
      {"1\tabc\t7", "dense feature", "abc"},
      {"1\t\"2\t7", "dense feature", "\"2"},
      {"1\tnan\t7", "dense feature", "nan"},
      {"1\t1e39\t7", "dense feature", "1e39"},
      {"1\t-1\t7", "dense feature", "-1"},
      {"1\t-2\t7", "dense feature", "-2"},
      {"1\t2\tabc", "categorical id", "abc"},
      {"1\t2\t7\t\xff", "categorical id", "\xff"},
      {std::string("1\t2\t7\0" "8", 7), "categorical id", "7\\x008"},
  };
  ClickThroughFeaturizer featurizer(1, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    // A NUL is shown as \x00 in the expected message; each case holds at most one, so replacing
    // the first is enough.
    if (size_t at = line.find('\0'); at != std::string::npos) {
      line.replace(at, 1, "\\x00");
    }
    // Dense cells must exceed -1 because log(1 + x) is only defined there, and 1e39 is refused
    // because it does not fit a float.
    std::string expected = c.field == "dense feature"
                               ? "not a finite number greater than -1"
                               : "not an integer from 0 to 4294967295";
    // The raw line, NUL included, goes to parseLine; only the expected message uses the escaped
    // text.
    expectThrowsMessage<MalformedLine>(
        [&] { featurizer.parseLine(c.line); },
        "The click-through line '" + line + "' has the " + c.field + " '" + c.cell +
            "', which is " + expected + ".");
  }
  // In a batch the line is reported at its position.
  try {
    featurizer.featurize({"1\t2\t7", "1\t2\t7", "1\tx\t7"});
    FAIL() << "no error";
  } catch (const MalformedLine& error) {
    // index() is the zero-based position within the featurized lines, so the third line reports 2.
    EXPECT_EQ(error.index(), 2U);
  }
}

TEST(ClickThroughFeaturizer, NeedsAtLeastOneCategoricalCell) {
  ClickThroughFeaturizer featurizer(2, 2);
  expectThrowsMessage<std::invalid_argument>(
      [&] { featurizer.featurize({"1\t2\t3\t4", "1\t2\t3"}); },
      "Expected at least 5 columns in click through dataset, received line with 3 columns.");

  ClickThroughFeaturizer bad_delimiter(2, 2, '"');
  // A quote used as the delimiter is refused when featurize runs.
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
