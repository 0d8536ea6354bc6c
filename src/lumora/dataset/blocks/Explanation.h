#pragma once

#include <cstdint>
#include <string>

namespace lumora::dataset {

class ColumnIdentifier;

/**
 * Which input produced one feature of a featurized row: the column and the keyword within it
 * (a category, a token, a date part). Blocks make these with a significance of 0; callers that
 * rank explanations fill in `percentage_significance`.
 */
struct Explanation {
  uint32_t column_number = 0;         ///< 0 when the column was named only
  float percentage_significance = 0;  ///< contribution to the outcome, signed
  std::string keyword;                ///< what in the column produced the feature
  std::string column_name;            ///< empty when the column was numbered only

  Explanation() = default;

  /// An explanation of `keyword` in `column`, taking its number and name where it has them.
  Explanation(const ColumnIdentifier& column, std::string keyword);

  Explanation(uint32_t column_number, float percentage_significance, std::string keyword,
              std::string column_name);
};

/**
 * `column_name: "<name>" | keyword: "<keyword>" | percentage_significance: <value>`, the value
 * written as a default output stream writes a float (12.5, 1.2345e-05).
 */
std::string explanationToString(const Explanation& explanation);

}  // namespace lumora::dataset
