/*
 * Checks SvmFeaturizer, which reads a line as comma-separated label ids followed by
 * blank-separated index:value pairs and returns a data vector and a label vector. With softmax
 * each of n labels weighs 1/n; without it each weighs 1. A malformed field raises MalformedLine
 * naming the field and its text. featurize keeps line order and reports the first bad line by
 * position, even when lines are parsed on several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/featurizers/SvmFeaturizer.h"
#include "lumora/dataset/sources/MalformedLine.h"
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
  // Two labels under softmax weigh 0.5 each and three weigh 1/3, shown as 0.333333; without
  // softmax each weighs 1. In the signed case, -0 reads as label 0, 0x1p3 is the hexadecimal float
  // 8, and 1e-50 underflows to 0 in a float.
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
      // Blanks around fields, a sign on a label, and the C library's number forms.
      {"+1,-0  \t3:0x1p3 4:1e-50", false, "[(3, 8), (4, 0)]", "[(1, 1), (0, 1)]"},
      {"1  ", true, "[]", "[(1, 1)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new featurizer is built for each case, since softmax changes from case to case.
    auto [data, labels] = SvmFeaturizer(c.softmax).parseLine(c.line);
    EXPECT_EQ(data.toString(), c.data);
    EXPECT_EQ(labels.toString(), c.labels);
  }
}

// Each of these once loaded as data: a missing or unreadable number read as 0, a cut-off pair
// as (index, 0), a NUL or a stray byte ended a field anywhere, and NaN or an overflow to infinity
// became a feature value.
TEST(SvmFeaturizer, RefusesTextThatIsNoNumber) {
  struct Case {
    std::string line;
    std::string field;
    std::string text;
    std::string expected;
  };
  // Message endings for ids (labels and feature indices), for values, and for fields without a
  // colon.
  const std::string id = "not an unsigned 32-bit integer";
  const std::string value = "not a finite number";
  const std::string pair = "not an index:value pair";
  // Blanks before a label are skipped, so with no label, or after a trailing comma, the first pair
  // is reported as the label text; ';' is no separator, so "1;3:0.5" is read as one label.
  std::vector<Case> cases = {
      {"1\t3:abc", "feature value", "abc", value},
      {"1\t3:", "feature value", "", value},
      {"1\t3: ", "feature value", "", value},
      {"1\t3:0.5x", "feature value", "0.5x", value},
      {"1\t3:nan", "feature value", "nan", value},
      {"1\t3:-inf", "feature value", "-inf", value},
      {"1\t3:1e39", "feature value", "1e39", value},
      {std::string("1\t3:0.5\0" "4:1", 11), "feature value", "0.5\\x004:1", value},
      {"x\t3:0.5", "label", "x", id},
      {"\t3:0.5", "label", "3:0.5", id},
      {"", "label", "", id},
      {"1,\t3:0.5", "label", "3:0.5", id},
      {"1,,2 3:0.5", "label", "", id},
      {"1;3:0.5", "label", "1;3:0.5", id},
      {"1 3:0.5 \xff:1", "feature index", "\xff", id},
      {"1 3x:1", "feature index", "3x", id},
      {"1 :1", "feature index", "", id},
      {"1\t3 0.5", "feature", "3", pair},
      {"1 3", "feature", "3", pair},
  };
  SvmFeaturizer featurizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    // Every NUL is escaped; the search resumes at the replacement, which holds no NUL.
    for (size_t at = line.find('\0'); at != std::string::npos; at = line.find('\0', at)) {
      line.replace(at, 1, "\\x00");
    }
    // parseLine gets the raw line with its NULs; only the expected message uses the escaped form.
    lumora::test::expectThrowsMessage<MalformedLine>(
        [&] { featurizer.parseLine(c.line); },
        "The SVM line '" + line + "' has the " + c.field + " '" + c.text + "', which is " +
            c.expected + ".");
  }
}

// The first malformed line in order is reported with its position, whichever thread parses it.
TEST(SvmFeaturizer, ReportsTheFirstMalformedLine) {
  std::vector<std::string> lines(500, "1 2:0.5");
  lines[321] = "1 2:x";
  // Index 400 is also bad but comes later, so only index 321 and its message are reported.
  lines[400] = "y 2:1";
  try {
    SvmFeaturizer().featurize(lines);
    FAIL() << "no error";
  } catch (const MalformedLine& error) {
    EXPECT_EQ(error.index(), 321U);
    EXPECT_STREQ(error.what(),
                 "The SVM line '1 2:x' has the feature value 'x', which is not a finite number.");
  }
}

TEST(SvmFeaturizer, FeaturizesLinesInOrder) {
  SvmFeaturizer featurizer;
  EXPECT_FALSE(featurizer.expectsHeader());
  EXPECT_EQ(featurizer.getNumDatasets(), 2);
  featurizer.processHeader("ignored");

  std::vector<std::string> lines;
  for (int i = 0; i < 1000; i++) {
    // Line i has label i and the pair (i + 1, 0.5), so each output row can be matched to its input
    // position.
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

  // No lines give two empty batches, not an error.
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
