#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumora/dataset/views/ColumnarInputSample.h"

namespace lumora::dataset {

/**
 * A CSV row: the cells of one parsed line, owned. Columns are addressed by number.
 */
class CsvSampleRef final : public ColumnarInputSample {
 public:
  explicit CsvSampleRef(std::vector<std::string> cells);

  /**
   * A copy of cell `column.columnNumber()`.
   * @throws std::runtime_error for an identifier without a number; std::invalid_argument
   *         "Tried to access <n>-th column but this row only has <count> columns:" followed by a
   *         line feed and the cells, each as a space and the cell in double quotes.
   */
  std::string column(const ColumnIdentifier& column) const override;

  uint32_t size() const override { return static_cast<uint32_t>(cells_.size()); }

  const std::vector<std::string>& cells() const { return cells_; }

 private:
  std::vector<std::string> cells_;
};

}  // namespace lumora::dataset
