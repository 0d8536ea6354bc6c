#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora::data {

/**
 * A read-only view of one row of a column: a pointer to its first entry and its length. It points
 * into the column's storage and stays valid until the column is shuffled, concatenated, split or
 * destroyed. Indexing is unchecked (hot loops read millions of rows through views).
 */
template <class T>
class RowView {
 public:
  RowView(const T* data, uint64_t size) : data_(data), size_(size) {}

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T& operator[](uint64_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  const T* data_;
  uint64_t size_;
};

}  // namespace lumora::data
