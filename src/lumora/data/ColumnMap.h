#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumora/data/ArrayColumnBase.h"
#include "lumora/data/Column.h"
#include "lumora/data/ValueColumnBase.h"
#include "lumora/dataset/sources/DataSource.h"

namespace lumora::data {

/**
 * Named columns that all have the same number of rows: the unit of data of the column pipeline.
 * Names are kept in a hash map; every operation that lists names or walks the columns follows
 * the map's own (unspecified but stable) order. Copying a map copies the table and shares the
 * columns. One column object is held under one name only, so that shuffling and consuming
 * never touch it twice.
 *
 * Thread safety: may be read from many threads; must not be modified meanwhile.
 */
class ColumnMap {
 public:
  using ColumnTable = std::unordered_map<std::string, ColumnPtr>;

  /**
   * Takes the columns; the row count is the first column's (0 without columns).
   * @throws std::invalid_argument "All columns must have the same number of rows." when the row
   *         counts differ, and when a column is missing (null) or held under two names
   */
  explicit ColumnMap(ColumnTable columns);

  ColumnMap() = default;

  /// One row of string columns: one per (name, text) of `sample`.
  static ColumnMap fromMapInput(const std::unordered_map<std::string, std::string>& sample);

  /**
   * One string column per name found in `samples`, holding in sample order the texts of the
   * samples that have that name.
   * @throws std::invalid_argument "All columns must have the same number of rows." when some
   *         sample lacks a name that another has
   */
  static ColumnMap fromMapInputBatch(
      const std::vector<std::unordered_map<std::string, std::string>>& samples);

  /**
   * Reads `source` from where it stands to its end: the first line is the header, every further
   * line a row; one string column per header name (a repeated name keeps its last column).
   * @throws std::invalid_argument "Source was found to be empty." without a header, and "Received
   *         a row with a different number of entries than in the header. ..." for a row whose
   *         cell count differs
   */
  static ColumnMap fromCsvSource(const dataset::DataSourcePtr& source, char delimiter);

  uint64_t numRows() const { return num_rows_; }

  /// Number of columns (0 for an empty or consumed map).
  size_t numColumns() const { return columns_.size(); }

  /// The column names, in map order.
  std::vector<std::string> columns() const;

  /// The underlying table, in map order.
  const ColumnTable& table() const { return columns_; }

  /// @throws std::invalid_argument "Unable to find column with name '<name>'. ..." when absent
  ColumnPtr getColumn(const std::string& name) const;

  /**
   * Inserts `column` under `name`, replacing a column of that name.
   * @throws std::invalid_argument "Cannot insert a Column with a different number of rows into a
   *         ColumnMap." when its row count differs from the map's, and when the column is null or
   *         already held under another name
   */
  void setColumn(const std::string& name, ColumnPtr column);

  /**
   * The named column as an array column of T (`uint32_t`, `float`); a value column of T is
   * accepted as an array column with rows of length 1.
   * @throws std::invalid_argument "Column '<name>' cannot be converted to ArrayColumn."
   */
  template <class T>
  std::shared_ptr<ArrayColumnBase<T>> getArrayColumn(const std::string& name) const;

  /**
   * The named column as a value column of T (`uint32_t`, `float`, `std::string`).
   * @throws std::invalid_argument "Column '<name>' cannot be converted to ValueColumn."
   */
  template <class T>
  std::shared_ptr<ValueColumnBase<T>> getValueColumn(const std::string& name) const;

  /**
   * A new map whose columns are this map's followed by `other`'s. Every column pair is checked
   * first, so a failing call consumes nothing; on success the columns of both maps are consumed
   * (see `Column::concat`) and both maps are emptied.
   * @throws std::invalid_argument "Cannot concatenate a ColumnMap with itself.", "Cannot call
   *         concat on ColumnMaps with different columns. ...", or a column's concat message
   */
  ColumnMap concat(ColumnMap& other);

  /// Reorders the rows of every column with `shuffledPermutation(numRows(), seed)`.
  void shuffle(uint32_t seed);

  /**
   * Rows [0, offset) and [offset, numRows) as two maps; consumes the columns and empties this map.
   * @throws std::invalid_argument "invalid split offset <offset> for ColumnMap with <n> rows."
   */
  std::pair<ColumnMap, ColumnMap> split(uint64_t offset);

  /// "['a', 'b', ]": the names in map order, as error messages list them.
  std::string formatColumnNames() const;

 private:
  /// Empties the map (no columns, 0 rows).
  void clear();

  ColumnTable columns_;
  uint64_t num_rows_ = 0;
};

}  // namespace lumora::data
