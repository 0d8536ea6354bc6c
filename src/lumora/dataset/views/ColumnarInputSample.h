#pragma once

#include <cstdint>
#include <string>

#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * One row as blocks see it, whatever its origin: a parsed CSV line (`CsvSampleRef`, columns by
 * number) or a dictionary of column name to cell (`MapSampleRef`, columns by name). Reading a
 * row never changes it, so several threads may read one row at once.
 */
class ColumnarInputSample {
 public:
  /**
   * A copy of the cell named by `column`.
   * @throws std::runtime_error when the row type needs a number (CSV) or a name (map) and the
   *         identifier lacks it; std::invalid_argument for a CSV column past the row's end.
   */
  virtual std::string column(const ColumnIdentifier& column) const = 0;

  /// Number of cells (CSV) or of map entries.
  virtual uint32_t size() const = 0;

  virtual ~ColumnarInputSample();
};

}  // namespace lumora::dataset
