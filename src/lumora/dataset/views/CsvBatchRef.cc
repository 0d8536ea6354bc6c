/*
 * Parses a line the first time its index is requested and keeps the result in that line's own slot
 * of rows_, so later calls return the cached row.
 */
#include "lumora/dataset/views/CsvBatchRef.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "lumora/dataset/sources/CsvParser.h"

namespace lumora::dataset {

CsvBatchRef::CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
                         std::optional<uint32_t> expected_num_columns)
    : lines_(lines),
      rows_(lines.size()),
      delimiter_(delimiter),
      expected_num_columns_(expected_num_columns) {}

ColumnarInputSample& CsvBatchRef::at(uint32_t index) {
  checkIndex(index);
  std::optional<CsvSampleRef>& row = rows_[index];
  if (!row) {
    std::vector<std::string> cells = parseCsvLine(lines_[index], delimiter_);
    if (expected_num_columns_ && cells.size() != *expected_num_columns_) {
      std::string message =
          fmt::format("Expected {} columns in each row of the dataset. Found row with {} columns:",
                      *expected_num_columns_, cells.size());
      for (const std::string& cell : cells) {
        message += " \"" + cell + "\"";
      }
      // Throwing before the emplace leaves the slot empty, so the line is parsed and rejected
      // again on each access; e.g. with 3 expected, cells a and b give Found row with 2 columns:
      // "a" "b".
      throw std::invalid_argument(message);
    }
    row.emplace(std::move(cells));
  }
  return *row;
}

}  // namespace lumora::dataset
