#pragma once

#include <cstdint>

namespace lumora::data {

/**
 * The dimension of a column: the exclusive bound of the tokens of a token column, or the row
 * length of a decimal-array column, and whether the column's rows are dense vectors. Columns hold
 * it as an optional; two optional dimensions are equal when both are absent or both are present
 * and equal.
 */
struct ColumnDimension {
  uint64_t dim;   ///< token bound, or entries per row
  bool is_dense;  ///< rows are dense vectors of `dim` values

  bool operator==(const ColumnDimension& other) const = default;
};

}  // namespace lumora::data
