/*
 * Checks how an Explanation takes its column from a ColumnIdentifier and how explanationToString
 * formats it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumora/dataset/blocks/Explanation.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {
namespace {

TEST(Explanation, TakesWhatTheIdentifierHas) {
  // A named identifier leaves column_number at 0, and a numbered one leaves column_name empty.
  Explanation by_name(ColumnIdentifier(std::string("price")), "cheap");
  EXPECT_EQ(by_name.column_number, 0U);
  EXPECT_EQ(by_name.column_name, "price");
  EXPECT_EQ(by_name.keyword, "cheap");
  EXPECT_EQ(by_name.percentage_significance, 0.0F);

  Explanation by_number(ColumnIdentifier(4U), "red");
  EXPECT_EQ(by_number.column_number, 4U);
  EXPECT_EQ(by_number.column_name, "");
}

TEST(Explanation, ToString) {
  struct Case {
    float significance;
    std::string value_text;
  };
  // The significance is printed with six significant digits and switches to exponent form for very
  // small or very large values: 1234567 becomes 1.23457e+06.
  std::vector<Case> cases = {{12.5F, "12.5"},
                             {0.000012345F, "1.2345e-05"},
                             {0.0F, "0"},
                             {-3.25F, "-3.25"},
                             {1234567.0F, "1.23457e+06"}};
  for (const Case& c : cases) {
    Explanation explanation(0, c.significance, "kw", "col");
    EXPECT_EQ(explanationToString(explanation),
              "column_name: \"col\" | keyword: \"kw\" | percentage_significance: " + c.value_text);
  }
}

}  // namespace
}  // namespace lumora::dataset
