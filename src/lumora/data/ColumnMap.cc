/*
 * Builds and reshapes ColumnMaps. The constructor and setColumn keep three invariants: every
 * column is non-null, every column has the map's row count, and a column object sits under one
 * name only. The factories turn string samples or a delimited source into string columns and pass
 * them through that constructor. concat, shuffle and split apply one shared argument to every
 * column, so row i stays aligned across columns. concat and split consume the columns and empty
 * the maps through clear. The getters look a column up by name and downcast it, and their errors
 * list the map's names.
 */
#include "lumora/data/ColumnMap.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_set>

#include "lumora/data/ValueColumn.h"
#include "lumora/data/shuffle_utils.h"
#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/module/Check.h"

namespace lumora::data {

namespace {

constexpr const char* kRowCountMessage = "All columns must have the same number of rows.";

void checkNotNull(const ColumnPtr& column, const std::string& name) {
  LUMORA_CHECK_ARG(column != nullptr, fmt::format("Column '{}' must be a column, not None.", name));
}

std::string sharedColumnMessage(const std::string& name, const std::string& other_name) {
  return fmt::format(
      "Column '{}' is the same object as column '{}'. A column can be held under one name only.",
      name, other_name);
}

}  // namespace

ColumnMap::ColumnMap(ColumnTable columns) : columns_(std::move(columns)) {
  // Keyed by object address, so a second name for an already seen column finds the first name to
  // put in the error.
  std::unordered_map<const Column*, const std::string*> names_by_column;
  bool is_first = true;
  for (const auto& [name, column] : columns_) {
    checkNotNull(column, name);
    auto [it, inserted] = names_by_column.emplace(column.get(), &name);
    LUMORA_CHECK_ARG(inserted, sharedColumnMessage(name, *it->second));
    // The first column in map order sets the row count that every later column must match; a map
    // without columns keeps 0.
    if (is_first) {
      num_rows_ = column->numRows();
      is_first = false;
    }
    LUMORA_CHECK_ARG(column->numRows() == num_rows_, kRowCountMessage);
  }
}

ColumnMap ColumnMap::fromMapInput(const std::unordered_map<std::string, std::string>& sample) {
  ColumnTable columns;
  for (const auto& [name, text] : sample) {
    // Each text becomes a one-row column, so the map has 1 row; an empty sample gives no columns
    // and 0 rows.
    columns.emplace(name, ValueColumn<std::string>::make({text}));
  }
  return ColumnMap(std::move(columns));
}

ColumnMap ColumnMap::fromMapInputBatch(
    const std::vector<std::unordered_map<std::string, std::string>>& samples) {
  std::unordered_map<std::string, std::vector<std::string>> texts;
  // An empty samples list leaves texts empty, which gives a map with no columns and 0 rows.
  for (const auto& sample : samples) {
    for (const auto& [name, text] : sample) {
      texts[name].push_back(text);
    }
  }
  ColumnTable columns;
  for (auto& [name, values] : texts) {
    // Equal counts alone would let samples {a} and {b} form one row of two different samples:
    // every sample must name every column.
    LUMORA_CHECK_ARG(values.size() == samples.size(), kRowCountMessage);
    columns.emplace(name, ValueColumn<std::string>::make(std::move(values)));
  }
  return ColumnMap(std::move(columns));
}

ColumnMap ColumnMap::fromCsvSource(const dataset::DataSourcePtr& source, char delimiter) {
  LUMORA_CHECK_ARG(source != nullptr, "Source was found to be empty.");
  std::optional<std::string> header_line = source->nextLine();
  LUMORA_CHECK_ARG(header_line.has_value(), "Source was found to be empty.");
  std::vector<std::string> header = dataset::parseCsvLine(*header_line, delimiter);

  // A header followed by no lines gives one empty column per header name.
  std::vector<std::vector<std::string>> values(header.size());
  // One cell buffer is reused for every line; its cells are moved into the columns after each
  // parse.
  std::vector<std::string> cells;
  while (std::optional<std::string> line = source->nextLine()) {
    dataset::parseCsvLine(*line, delimiter, cells);
    LUMORA_CHECK_ARG(
        cells.size() == header.size(),
        fmt::format("Received a row with a different number of entries than in the header. "
                    "Expected {} entries but received {} entries. Line: {}",
                    header.size(), cells.size(), fmt::join(cells, std::string(1, delimiter))));
    for (size_t j = 0; j < cells.size(); j++) {
      values[j].push_back(std::move(cells[j]));
    }
  }

  ColumnTable columns;
  for (size_t j = 0; j < header.size(); j++) {
    // insert_or_assign makes a repeated header name keep the later column and drop the earlier
    // values.
    columns.insert_or_assign(header[j], ValueColumn<std::string>::make(std::move(values[j])));
  }
  return ColumnMap(std::move(columns));
}

std::vector<std::string> ColumnMap::columns() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const auto& entry : columns_) {
    names.push_back(entry.first);
  }
  return names;
}

std::string ColumnMap::formatColumnNames() const {
  // Every name is followed by ", ", the last one included; a map without columns gives "[]".
  std::string names = "[";
  for (const auto& entry : columns_) {
    names += "'" + entry.first + "', ";
  }
  return names + "]";
}

ColumnPtr ColumnMap::getColumn(const std::string& name) const {
  auto it = columns_.find(name);
  LUMORA_CHECK_ARG(
      it != columns_.end(),
      fmt::format("Unable to find column with name '{}'. ColumnMap contains columns {}.", name,
                  formatColumnNames()));
  return it->second;
}

void ColumnMap::setColumn(const std::string& name, ColumnPtr column) {
  checkNotNull(column, name);
  // A map without columns has 0 rows, so only a column with 0 rows can be inserted into it.
  LUMORA_CHECK_ARG(column->numRows() == num_rows_,
                   "Cannot insert a Column with a different number of rows into a ColumnMap.");
  for (const auto& [other_name, other_column] : columns_) {
    // Setting the column already held under `name` again passes; the same object under any other
    // name is refused.
    LUMORA_CHECK_ARG(other_column != column || other_name == name,
                     sharedColumnMessage(name, other_name));
  }
  columns_.insert_or_assign(name, std::move(column));
}

template <class T>
std::shared_ptr<ArrayColumnBase<T>> ColumnMap::getArrayColumn(const std::string& name) const {
  // dynamic_pointer_cast yields null for a column of another class, and the check below turns that
  // into the error instead of returning null.
  auto column = std::dynamic_pointer_cast<ArrayColumnBase<T>>(getColumn(name));
  LUMORA_CHECK_ARG(column != nullptr,
                   fmt::format("Column '{}' cannot be converted to ArrayColumn.", name));
  return column;
}

template <class T>
std::shared_ptr<ValueColumnBase<T>> ColumnMap::getValueColumn(const std::string& name) const {
  auto column = std::dynamic_pointer_cast<ValueColumnBase<T>>(getColumn(name));
  LUMORA_CHECK_ARG(column != nullptr,
                   fmt::format("Column '{}' cannot be converted to ValueColumn.", name));
  return column;
}

// The templates are defined in this file, so other files can use only the types instantiated here.
template std::shared_ptr<ArrayColumnBase<uint32_t>> ColumnMap::getArrayColumn<uint32_t>(
    const std::string&) const;
template std::shared_ptr<ArrayColumnBase<float>> ColumnMap::getArrayColumn<float>(
    const std::string&) const;
template std::shared_ptr<ValueColumnBase<uint32_t>> ColumnMap::getValueColumn<uint32_t>(
    const std::string&) const;
template std::shared_ptr<ValueColumnBase<float>> ColumnMap::getValueColumn<float>(
    const std::string&) const;
template std::shared_ptr<ValueColumnBase<std::string>> ColumnMap::getValueColumn<std::string>(
    const std::string&) const;

ColumnMap ColumnMap::concat(ColumnMap& other) {
  LUMORA_CHECK_ARG(&other != this, "Cannot concatenate a ColumnMap with itself.");
  // Equal sizes together with every one of our names being found in `other` means the two name
  // sets are equal.
  bool same_names = columns_.size() == other.columns_.size();
  for (const auto& entry : columns_) {
    same_names = same_names && other.columns_.contains(entry.first);
  }
  LUMORA_CHECK_ARG(same_names,
                   fmt::format("Cannot call concat on ColumnMaps with different columns. One "
                               "ColumnMap has columns {} and the other has columns {}.",
                               formatColumnNames(), other.formatColumnNames()));

  // Every pair is checked before the first is consumed, so a failure leaves both maps whole. A
  // column object found twice among both maps would be consumed twice, losing its rows.
  std::unordered_set<const Column*> operands;
  for (const auto& [name, column] : columns_) {
    const ColumnPtr& right = other.columns_.at(name);
    column->checkConcatenable(right.get());
    LUMORA_CHECK_ARG(operands.insert(column.get()).second && operands.insert(right.get()).second,
                     "Cannot concatenate a column with itself.");
  }

  ColumnTable result;
  for (auto& [name, column] : columns_) {
    const ColumnPtr& right = other.columns_.at(name);
    // A column held by this map alone cannot be observed once the map is emptied, so its storage
    // may become the result's: appending to a growing buffer map then costs only the new rows.
    result.emplace(name, column.use_count() == 1 ? column->concatTakingStorage(right)
                                                 : column->concat(right));
  }
  // Both maps are emptied because their columns were consumed and now hold only empty rows.
  clear();
  other.clear();
  // The constructor checks the result again, so all concatenated columns must agree on the summed
  // row count.
  return ColumnMap(std::move(result));
}

void ColumnMap::shuffle(uint32_t seed) {
  // One permutation for every column keeps the values of each row together across columns.
  std::vector<uint64_t> permutation = shuffledPermutation(num_rows_, seed);
  for (auto& entry : columns_) {
    entry.second->shuffle(permutation);
  }
}

std::pair<ColumnMap, ColumnMap> ColumnMap::split(uint64_t offset) {
  // An offset of 0 gives an empty front map, and a map with 0 rows refuses every offset.
  LUMORA_CHECK_ARG(offset < num_rows_,
                   fmt::format("invalid split offset {} for ColumnMap with {} rows.", offset,
                               num_rows_));
  ColumnTable front;
  ColumnTable back;
  for (auto& [name, column] : columns_) {
    auto [first, second] = column->split(offset);
    front.emplace(name, std::move(first));
    back.emplace(name, std::move(second));
  }
  // split consumed the old columns, so this map is cleared instead of keeping them.
  clear();
  return {ColumnMap(std::move(front)), ColumnMap(std::move(back))};
}

void ColumnMap::clear() {
  columns_.clear();
  num_rows_ = 0;
}

}  // namespace lumora::data
