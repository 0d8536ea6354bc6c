/*
 * Implements the value column: one vector of T with one element per row and an optional dimension.
 * Concatenation and split build new columns from the old storage, moving strings and copying
 * numbers, and clear the dimension of the columns they consumed. Row and value accessors are
 * bounds-checked and point into the current vector, so they go stale once shuffle replaces it. The
 * class is explicitly instantiated for four types, so no other T links.
 */
#include "lumora/data/ValueColumn.h"

#include <fmt/format.h>

#include <stdexcept>

#include "lumora/data/column_utils.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

template <class T>
std::shared_ptr<ValueColumn<T>> ValueColumn<T>::make(std::vector<T> data,
                                                     std::optional<uint64_t> dim)
  requires std::is_same_v<T, uint32_t>
{
  std::optional<ColumnDimension> dimension;
  if (dim) {
    // A dim of 0 is rejected here. The loop then stops at the first token not below dim; with dim
    // 10, a token of 10 throws.
    checkDimensionPositive(*dim);
    for (uint32_t token : data) {
      LUMORA_CHECK_ARG(token < *dim,
                       fmt::format("Invalid index {} for TokenColumn with dimension {}.", token,
                                   *dim));
    }
    dimension = ColumnDimension{*dim, false};
  }
  return std::shared_ptr<ValueColumn>(new ValueColumn(std::move(data), dimension));
}

template <class T>
std::shared_ptr<ValueColumn<T>> ValueColumn<T>::make(std::vector<T> data)
  requires(!std::is_same_v<T, uint32_t>)
{
  std::optional<ColumnDimension> dimension;
  if constexpr (std::is_same_v<T, float>) {
    // Only decimal columns get a dimension, {1, dense}; string and timestamp columns have none.
    dimension = ColumnDimension{1, true};
  }
  return std::shared_ptr<ValueColumn>(new ValueColumn(std::move(data), dimension));
}

template <class T>
void ValueColumn<T>::shuffle(const std::vector<uint64_t>& permutation) {
  checkPermutation(permutation, data_.size());
  std::vector<T> shuffled(data_.size());
  // New row i takes old row permutation[i]: {2, 0, 1} over {a, b, c} gives {c, a, b}. Each index
  // writes its own slot, and the moved-from old vector is dropped on the next line.
  parallelFor(0, static_cast<int64_t>(shuffled.size()),
              [&](int64_t i) { shuffled[i] = std::move(data_[permutation[i]]); });
  data_ = std::move(shuffled);
}

template <class T>
void ValueColumn<T>::appendConsuming(std::vector<T>& data, ValueColumn& other) {
  if constexpr (std::is_same_v<T, std::string>) {
    for (std::string& value : other.data_) {
      data.push_back(std::move(value));
    }
  } else {
    data.insert(data.end(), other.data_.begin(), other.data_.end());
  }
}

template <class T>
ColumnPtr ValueColumn<T>::concat(const ColumnPtr& other) {
  this->checkConcatenable(other.get());
  auto& right = static_cast<ValueColumn&>(*other);

  std::vector<T> data;
  data.reserve(data_.size() + right.data_.size());
  if constexpr (std::is_same_v<T, std::string>) {
    for (std::string& value : data_) {
      data.push_back(std::move(value));
    }
  } else {
    data.insert(data.end(), data_.begin(), data_.end());
  }
  appendConsuming(data, right);

  auto result = std::shared_ptr<ValueColumn>(new ValueColumn(std::move(data), dimension_));
  // Both inputs are left without a dimension; for strings, their values have also been moved out.
  dimension_.reset();
  right.dimension_.reset();
  return result;
}

template <class T>
ColumnPtr ValueColumn<T>::concatTakingStorage(const ColumnPtr& other) {
  this->checkConcatenable(other.get());
  auto& right = static_cast<ValueColumn&>(*other);

  std::vector<T> data = std::move(data_);
  // A moved-from vector is valid but unspecified, so clear() makes this column explicitly empty.
  data_.clear();
  appendConsuming(data, right);

  auto result = std::shared_ptr<ValueColumn>(new ValueColumn(std::move(data), dimension_));
  dimension_.reset();
  right.dimension_.reset();
  return result;
}

template <class T>
std::pair<ColumnPtr, ColumnPtr> ValueColumn<T>::split(uint64_t offset) {
  checkSplitOffset(offset, data_.size());
  std::vector<T> front;
  std::vector<T> back;
  if constexpr (std::is_same_v<T, std::string>) {
    front.assign(std::make_move_iterator(data_.begin()),
                 std::make_move_iterator(data_.begin() + offset));
    back.assign(std::make_move_iterator(data_.begin() + offset),
                std::make_move_iterator(data_.end()));
  } else {
    front.assign(data_.begin(), data_.begin() + offset);
    back.assign(data_.begin() + offset, data_.end());
  }
  auto first = std::shared_ptr<ValueColumn>(new ValueColumn(std::move(front), dimension_));
  auto second = std::shared_ptr<ValueColumn>(new ValueColumn(std::move(back), dimension_));
  // Both halves keep the original dimension; only this column loses it.
  dimension_.reset();
  return {first, second};
}

template <class T>
RowView<T> ValueColumn<T>::row(uint64_t i) const {
  if (i >= data_.size()) {
    throw std::out_of_range("ValueColumn::row");
  }
  // The view has length 1 and points at element i, so it is valid only until the vector is
  // replaced.
  return RowView<T>(&data_[i], 1);
}

template <class T>
const T& ValueColumn<T>::value(uint64_t i) const {
  if (i >= data_.size()) {
    throw std::out_of_range("ValueColumn::value");
  }
  return data_[i];
}

template class ValueColumn<uint32_t>;
template class ValueColumn<float>;
template class ValueColumn<std::string>;
template class ValueColumn<int64_t>;

}  // namespace lumora::data
