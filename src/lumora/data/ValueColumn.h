#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumora/data/ValueColumnBase.h"

namespace lumora::data {

/**
 * A value column over one vector of T: row i is element i. Instantiated for `uint32_t` (tokens,
 * optionally bounded by a dim), `float` (decimals, dimension always {1, dense}), `std::string` and
 * `int64_t` (timestamps, seconds since 1970-01-01); strings and timestamps have no dimension.
 */
template <class T>
class ValueColumn final : public ValueColumnBase<T> {
 public:
  /**
   * A token column over `data` (moved in); with a `dim`, its dimension is {dim, not dense}.
   * @throws std::invalid_argument "Invalid index <token> for TokenColumn with dimension <dim>."
   *         for the first token not below `dim`, and when `dim` is 0
   */
  static std::shared_ptr<ValueColumn> make(std::vector<T> data,
                                           std::optional<uint64_t> dim = std::nullopt)
    requires std::is_same_v<T, uint32_t>;

  /// A decimal, string or timestamp column over `data` (moved in).
  static std::shared_ptr<ValueColumn> make(std::vector<T> data)
    requires(!std::is_same_v<T, uint32_t>);

  uint64_t numRows() const final { return data_.size(); }
  std::optional<ColumnDimension> dimension() const final { return dimension_; }
  void shuffle(const std::vector<uint64_t>& permutation) final;
  ColumnPtr concat(const ColumnPtr& other) final;
  ColumnPtr concatTakingStorage(const ColumnPtr& other) final;
  std::pair<ColumnPtr, ColumnPtr> split(uint64_t offset) final;

  /// @throws std::out_of_range "ValueColumn::row"
  RowView<T> row(uint64_t i) const final;

  /// @throws std::out_of_range "ValueColumn::value"
  const T& value(uint64_t i) const final;

  /// All values in row order (for bulk readers).
  const std::vector<T>& data() const { return data_; }

 private:
  ValueColumn(std::vector<T> data, std::optional<ColumnDimension> dimension)
      : data_(std::move(data)), dimension_(dimension) {}

  /// Appends `other`'s values to `data`: strings are moved out of `other`, numbers copied.
  static void appendConsuming(std::vector<T>& data, ValueColumn& other);

  std::vector<T> data_;
  std::optional<ColumnDimension> dimension_;
};

using TokenColumn = ValueColumn<uint32_t>;
using DecimalColumn = ValueColumn<float>;
using StringColumn = ValueColumn<std::string>;
using TimestampColumn = ValueColumn<int64_t>;

}  // namespace lumora::data
