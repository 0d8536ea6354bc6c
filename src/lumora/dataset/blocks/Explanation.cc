#include "lumora/dataset/blocks/Explanation.h"

#include <sstream>
#include <utility>

#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

Explanation::Explanation(const ColumnIdentifier& column, std::string keyword)
    : column_number(column.hasColumnNumber() ? column.columnNumber() : 0),
      keyword(std::move(keyword)),
      column_name(column.hasColumnName() ? column.columnName() : std::string()) {}

Explanation::Explanation(uint32_t column_number, float percentage_significance, std::string keyword,
                         std::string column_name)
    : column_number(column_number),
      percentage_significance(percentage_significance),
      keyword(std::move(keyword)),
      column_name(std::move(column_name)) {}

std::string explanationToString(const Explanation& explanation) {
  // The stream's default float format (six significant digits, fixed or exponent, whichever is
  // shorter) is the one users see; fmt's shortest round-trip format would differ.
  std::ostringstream out;
  out << "column_name: \"" << explanation.column_name << "\" | keyword: \"" << explanation.keyword
      << "\" | percentage_significance: " << explanation.percentage_significance;
  return out.str();
}

}  // namespace lumora::dataset
