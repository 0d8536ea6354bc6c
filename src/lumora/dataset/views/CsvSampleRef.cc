/*
 * Returns a copy of the cell at the identifier's number; columnNumber throws for a name-only
 * identifier before the bounds check.
 */
#include "lumora/dataset/views/CsvSampleRef.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace lumora::dataset {

CsvSampleRef::CsvSampleRef(std::vector<std::string> cells) : cells_(std::move(cells)) {}

std::string CsvSampleRef::column(const ColumnIdentifier& column) const {
  const uint32_t number = column.columnNumber();
  // The error lists every cell, each as a space and the cell in quotes, so the short row can be
  // seen.
  if (number >= cells_.size()) {
    std::string message = fmt::format(
        "Tried to access {}-th column but this row only has {} "
        "columns:\n",
        number, cells_.size());
    for (const std::string& cell : cells_) {
      message += " \"" + cell + "\"";
    }
    throw std::invalid_argument(message);
  }
  return cells_[number];
}

}  // namespace lumora::dataset
