/*
 * Builds and reshapes columns whose rows are each a std::vector of tokens or decimals. Both
 * factories check the optional dim once, up front, either through checkedDimension or with the
 * same checks inline. They then hand the rows and the resulting dimension to the private
 * constructor. Shuffle, concat, concatTakingStorage and split move whole row vectors into new
 * storage. Concat, concatTakingStorage and split also reset the dimension of every column they
 * drain. Only the uint32_t and float instantiations at the end exist.
 */
#include "lumora/data/ArrayColumn.h"

#include <fmt/format.h>

#include <stdexcept>
#include <type_traits>

#include "lumora/data/column_utils.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

namespace {

// Every token is scanned, so the cost grows with the total token count; the first token at or
// above dim throws, naming that token and dim.
void checkTokensBelow(const uint32_t* tokens, uint64_t count, uint64_t dim) {
  for (uint64_t i = 0; i < count; i++) {
    LUMORA_CHECK_ARG(tokens[i] < dim,
                     fmt::format("Invalid index {} for TokenArrayColumn with dimension {}.",
                                 tokens[i], dim));
  }
}

constexpr const char* kDecimalRowLengthMessage =
    "Not all rows in DecimalArray column match provided dimension.";

template <class T>
ColumnDimension dimensionOf(uint64_t dim) {
  // Token arrays are sparse index lists; decimal arrays are dense vectors of dim values.
  return ColumnDimension{dim, std::is_same_v<T, float>};
}

}  // namespace

template <class T>
std::optional<ColumnDimension> ArrayColumn<T>::checkedDimension(
    const std::vector<std::vector<T>>& rows, std::optional<uint64_t> dim) {
  // Without a dim nothing is checked and the column has no dimension, so ragged decimal rows and
  // any token values are accepted.
  if (!dim) {
    return std::nullopt;
  }
  checkDimensionPositive(*dim);
  for (const std::vector<T>& row : rows) {
    if constexpr (std::is_same_v<T, uint32_t>) {
      checkTokensBelow(row.data(), row.size(), *dim);
    } else {
      LUMORA_CHECK_ARG(row.size() == *dim, kDecimalRowLengthMessage);
    }
  }
  return dimensionOf<T>(*dim);
}

template <class T>
std::shared_ptr<ArrayColumn<T>> ArrayColumn<T>::make(std::vector<std::vector<T>> rows,
                                                     std::optional<uint64_t> dim) {
  std::optional<ColumnDimension> dimension = checkedDimension(rows, dim);
  return std::shared_ptr<ArrayColumn>(new ArrayColumn(std::move(rows), dimension));
}

template <class T>
std::shared_ptr<ArrayColumn<T>> ArrayColumn<T>::fromMatrix(const T* values, uint64_t num_rows,
                                                           uint64_t row_length,
                                                           std::optional<uint64_t> dim) {
  std::optional<ColumnDimension> dimension;
  if (dim) {
    checkDimensionPositive(*dim);
    if constexpr (std::is_same_v<T, uint32_t>) {
      checkTokensBelow(values, num_rows * row_length, *dim);
    } else {
      // For decimals only the shared row_length is compared, once; a matrix with zero rows passes
      // any dim, so fromMatrix(p, 0, 3, 5) succeeds.
      LUMORA_CHECK_ARG(num_rows == 0 || row_length == *dim, kDecimalRowLengthMessage);
    }
    dimension = dimensionOf<T>(*dim);
  }
  // One allocation per row: done in parallel, the allocator's per-thread arenas keep it scaling.
  std::vector<std::vector<T>> rows(num_rows);
  parallelFor(0, static_cast<int64_t>(num_rows), [&](int64_t i) {
    // Row i starts i × row_length entries into the matrix; with row_length 4, row 2 copies entries
    // 8 to 11.
    const T* begin = values + static_cast<uint64_t>(i) * row_length;
    rows[i].assign(begin, begin + row_length);
  });
  return std::shared_ptr<ArrayColumn>(new ArrayColumn(std::move(rows), dimension));
}

template <class T>
void ArrayColumn<T>::shuffle(const std::vector<uint64_t>& permutation) {
  checkPermutation(permutation, rows_.size());
  std::vector<std::vector<T>> shuffled(rows_.size());
  // Row i of the result is old row permutation[i]: over rows a, b, c, the permutation {2, 0, 1}
  // gives c, a, b.
  parallelFor(0, static_cast<int64_t>(shuffled.size()),
              [&](int64_t i) { shuffled[i] = std::move(rows_[permutation[i]]); });
  rows_ = std::move(shuffled);
}

template <class T>
ColumnPtr ArrayColumn<T>::concat(const ColumnPtr& other) {
  this->checkConcatenable(other.get());
  auto& right = static_cast<ArrayColumn&>(*other);

  std::vector<std::vector<T>> rows;
  rows.reserve(rows_.size() + right.rows_.size());
  for (std::vector<T>& row : rows_) {
    rows.push_back(std::move(row));
  }
  for (std::vector<T>& row : right.rows_) {
    rows.push_back(std::move(row));
  }

  // The result takes this column's dimension; afterwards both inputs keep their row count but hold
  // moved-from vectors and no dimension.
  auto result = std::shared_ptr<ArrayColumn>(new ArrayColumn(std::move(rows), dimension_));
  dimension_.reset();
  right.dimension_.reset();
  return result;
}

template <class T>
ColumnPtr ArrayColumn<T>::concatTakingStorage(const ColumnPtr& other) {
  this->checkConcatenable(other.get());
  auto& right = static_cast<ArrayColumn&>(*other);

  // Unlike concat, the left column's whole vector is taken over instead of being moved row by row,
  // and clear leaves this column with zero rows.
  std::vector<std::vector<T>> rows = std::move(rows_);
  rows_.clear();
  for (std::vector<T>& row : right.rows_) {
    rows.push_back(std::move(row));
  }

  auto result = std::shared_ptr<ArrayColumn>(new ArrayColumn(std::move(rows), dimension_));
  dimension_.reset();
  right.dimension_.reset();
  return result;
}

template <class T>
std::pair<ColumnPtr, ColumnPtr> ArrayColumn<T>::split(uint64_t offset) {
  checkSplitOffset(offset, rows_.size());
  std::vector<std::vector<T>> front(std::make_move_iterator(rows_.begin()),
                                    std::make_move_iterator(rows_.begin() + offset));
  std::vector<std::vector<T>> back(std::make_move_iterator(rows_.begin() + offset),
                                   std::make_move_iterator(rows_.end()));
  // Both halves keep the dimension, since every row already met it; offset 2 over 5 rows gives
  // halves of 2 and 3 rows.
  auto first = std::shared_ptr<ArrayColumn>(new ArrayColumn(std::move(front), dimension_));
  auto second = std::shared_ptr<ArrayColumn>(new ArrayColumn(std::move(back), dimension_));
  dimension_.reset();
  return {first, second};
}

template <class T>
RowView<T> ArrayColumn<T>::row(uint64_t i) const {
  if (i >= rows_.size()) {
    throw std::out_of_range("ArrayColumn::row");
  }
  return RowView<T>(rows_[i].data(), rows_[i].size());
}

// The member definitions live only in this file, so other element types would fail to link.
template class ArrayColumn<uint32_t>;
template class ArrayColumn<float>;

}  // namespace lumora::data
