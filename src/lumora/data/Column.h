#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumora/data/ColumnDimension.h"

namespace lumora::data {

class Column;
using ColumnPtr = std::shared_ptr<Column>;

/**
 * The values of one named field for every row of a `ColumnMap`. Value columns hold one value per
 * row, array columns a list of any length per row. Columns are made by the `make` factories of
 * the concrete classes and shared through `ColumnPtr`.
 *
 * `concat` and `split` consume their operands: row vectors and strings are moved out (the
 * operand keeps its row count with empty rows or strings), numeric values are copied, and every
 * operand loses its dimension.
 *
 * Thread safety: any number of threads may read (`numRows`, `dimension`, `row`, `value`) at
 * once; nothing may read a column while it is shuffled, concatenated or split.
 */
class Column {
 public:
  /// Number of rows.
  virtual uint64_t numRows() const = 0;

  /// A copy of the dimension, absent when the column has none.
  virtual std::optional<ColumnDimension> dimension() const = 0;

  /**
   * Reorders the rows in place: afterwards row i holds what row permutation[i] held. Rows are
   * moved, in parallel.
   * @throws std::invalid_argument when the permutation's length differs from the row count, or
   *         when it does not hold every row index exactly once; the column is unchanged then
   */
  virtual void shuffle(const std::vector<uint64_t>& permutation) = 0;

  /**
   * A new column of the same class holding this column's rows followed by `other`'s, with this
   * column's dimension. Consumes both operands (see the class comment).
   * @throws std::invalid_argument when the dimensions differ, the classes differ or `other` is
   *         this column; nothing is consumed then
   */
  virtual ColumnPtr concat(const ColumnPtr& other) = 0;

  /**
   * Rows [0, offset) and [offset, numRows) as two new columns of the same class, each with this
   * column's dimension. Consumes this column.
   * @throws std::invalid_argument when offset >= numRows
   */
  virtual std::pair<ColumnPtr, ColumnPtr> split(uint64_t offset) = 0;

  virtual ~Column() = default;

  /**
   * Runs the checks of `concat` without consuming anything, so that a caller about to concatenate
   * several pairs can fail before the first one.
   */
  void checkConcatenable(const Column* other) const;

  /**
   * `concat` for a caller that holds the only reference to this column: the result takes this
   * column's storage and appends `other`'s rows, so repeated appends to a growing column cost
   * time linear in the rows appended. This column is left with no rows. `other` is consumed as
   * by `concat`.
   */
  virtual ColumnPtr concatTakingStorage(const ColumnPtr& other) = 0;
};

}  // namespace lumora::data
