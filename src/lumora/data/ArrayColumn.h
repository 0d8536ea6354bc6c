#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumora/data/ArrayColumnBase.h"

namespace lumora::data {

/**
 * An array column over one vector per row. Instantiated for `uint32_t` (token arrays: with a dim
 * every token is below it, dimension {dim, not dense}) and `float` (decimal arrays: with a dim
 * every row has exactly dim entries, dimension {dim, dense}). Shuffle, concat and split move row
 * vectors, never their entries.
 */
template <class T>
class ArrayColumn final : public ArrayColumnBase<T> {
 public:
  /**
   * A column over `rows` (moved in).
   * @throws std::invalid_argument "Invalid index <token> for TokenArrayColumn with dimension
   *         <dim>." (tokens) or "Not all rows in DecimalArray column match provided dimension."
   *         (decimals), and when `dim` is 0
   */
  static std::shared_ptr<ArrayColumn> make(std::vector<std::vector<T>> rows,
                                           std::optional<uint64_t> dim = std::nullopt);

  /**
   * A column of `num_rows` rows of `row_length` entries each, copied from the row-major matrix at
   * `values` (in parallel); checked against `dim` as by `make`.
   */
  static std::shared_ptr<ArrayColumn> fromMatrix(const T* values, uint64_t num_rows,
                                                 uint64_t row_length,
                                                 std::optional<uint64_t> dim = std::nullopt);

  uint64_t numRows() const final { return rows_.size(); }
  std::optional<ColumnDimension> dimension() const final { return dimension_; }
  void shuffle(const std::vector<uint64_t>& permutation) final;
  ColumnPtr concat(const ColumnPtr& other) final;
  ColumnPtr concatTakingStorage(const ColumnPtr& other) final;
  std::pair<ColumnPtr, ColumnPtr> split(uint64_t offset) final;

  /// @throws std::out_of_range "ArrayColumn::row"
  RowView<T> row(uint64_t i) const final;

  /// All rows in order (for bulk readers).
  const std::vector<std::vector<T>>& data() const { return rows_; }

 private:
  ArrayColumn(std::vector<std::vector<T>> rows, std::optional<ColumnDimension> dimension)
      : rows_(std::move(rows)), dimension_(dimension) {}

  /// Checks `rows` against `dim` and returns the dimension a column of them gets.
  static std::optional<ColumnDimension> checkedDimension(const std::vector<std::vector<T>>& rows,
                                                         std::optional<uint64_t> dim);

  std::vector<std::vector<T>> rows_;
  std::optional<ColumnDimension> dimension_;
};

using TokenArrayColumn = ArrayColumn<uint32_t>;
using DecimalArrayColumn = ArrayColumn<float>;

}  // namespace lumora::data
