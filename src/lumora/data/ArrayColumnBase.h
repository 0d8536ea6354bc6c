#pragma once

#include <cstdint>

#include "lumora/data/Column.h"
#include "lumora/data/RowView.h"

namespace lumora::data {

/**
 * A column whose rows are lists of T (token `uint32_t`, decimal `float`, string, timestamp
 * `int64_t`). Value columns derive from it too, as array columns whose rows all have length 1.
 */
template <class T>
class ArrayColumnBase : public Column {
 public:
  /**
   * A view of row i, valid until the column is shuffled, concatenated, split or destroyed.
   * @throws std::out_of_range "ArrayColumn::row" or "ValueColumn::row" when i >= numRows
   */
  virtual RowView<T> row(uint64_t i) const = 0;
};

}  // namespace lumora::data
