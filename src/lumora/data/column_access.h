#pragma once

#include <cstdint>
#include <memory>

#include "lumora/data/ArrayColumn.h"
#include "lumora/data/ArrayColumnBase.h"
#include "lumora/data/RowView.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/data/ValueColumnBase.h"

/**
 * Unchecked readers for the parallel loops of transformations and the loader: they take the
 * storage of the concrete column classes once, before a loop, so that each row costs a load
 * instead of a virtual, bounds-checked call. Any other implementation of the column bases is read
 * through its virtual accessors. Indices must be below the column's row count; the column must
 * not change while a reader is used. Header-only so that the reads inline into the loops.
 */
namespace lumora::data {

template <class T>
class ValueReader {
 public:
  explicit ValueReader(const ValueColumnBase<T>& column) : column_(&column) {
    if (const auto* concrete = dynamic_cast<const ValueColumn<T>*>(&column)) {
      data_ = concrete->data().data();
    }
  }

  const T& operator[](uint64_t i) const { return data_ != nullptr ? data_[i] : column_->value(i); }

 private:
  const ValueColumnBase<T>* column_;
  const T* data_ = nullptr;
};

template <class T>
class RowReader {
 public:
  explicit RowReader(const ArrayColumnBase<T>& column) : column_(&column) {
    if (const auto* rows = dynamic_cast<const ArrayColumn<T>*>(&column)) {
      rows_ = rows->data().data();
    } else if (const auto* values = dynamic_cast<const ValueColumn<T>*>(&column)) {
      values_ = values->data().data();
    }
  }

  RowView<T> operator[](uint64_t i) const {
    if (rows_ != nullptr) {
      return RowView<T>(rows_[i].data(), rows_[i].size());
    }
    if (values_ != nullptr) {
      return RowView<T>(values_ + i, 1);
    }
    return column_->row(i);
  }

 private:
  const ArrayColumnBase<T>* column_;
  const std::vector<T>* rows_ = nullptr;
  const T* values_ = nullptr;
};

}  // namespace lumora::data
