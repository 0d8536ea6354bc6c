#pragma once

#include <cstdint>

#include "lumora/data/ArrayColumnBase.h"

namespace lumora::data {

/// A column with exactly one value of type T per row.
template <class T>
class ValueColumnBase : public ArrayColumnBase<T> {
 public:
  /**
   * The value of row i, by reference into the column's storage.
   * @throws std::out_of_range "ValueColumn::value" when i >= numRows
   */
  virtual const T& value(uint64_t i) const = 0;
};

}  // namespace lumora::data
