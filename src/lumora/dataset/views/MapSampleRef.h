#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumora/dataset/views/ColumnarInputSample.h"

namespace lumora::dataset {

/// One dictionary row: column name to cell, as a prediction request gives it.
using MapInput = std::unordered_map<std::string, std::string>;

/// A batch of dictionary rows.
using MapInputBatch = std::vector<MapInput>;

/**
 * A dictionary row. Holds a reference to the caller's map, which must outlive the view. Columns
 * are addressed by name; a name the map lacks reads as an empty cell.
 */
class MapSampleRef final : public ColumnarInputSample {
 public:
  explicit MapSampleRef(const MapInput& row);

  /**
   * A copy of the value of `column.columnName()`, or "" when the map has no such key.
   * @throws std::runtime_error for an identifier without a name.
   */
  std::string column(const ColumnIdentifier& column) const override;

  /// Number of map entries.
  uint32_t size() const override { return static_cast<uint32_t>(row_->size()); }

 private:
  const MapInput* row_;  ///< not owned; a pointer so that rows can live in a vector
};

}  // namespace lumora::dataset
