/*
 * Implements the string-to-array casts for tokens and decimals. `apply` splits and parses every
 * cell of the input string column in parallel, writing each row into its own preallocated vector,
 * then sets all rows as one array column under the output name. `save` writes the input name,
 * output name, delimiter and optional dim in that order. `load` reads them back in the same order
 * and names the class in its error messages.
 */
#include "lumora/data/CastToArray.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/data/ArrayColumn.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/data/column_access.h"
#include "lumora/data/archive_fields.h"
#include "lumora/data/cast_parsing.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

namespace {

// Class name used only in load error messages; it matches the registered name without its
// namespace.
template <class T>
const char* className() {
  return std::is_same_v<T, uint32_t> ? "StringToTokenArray" : "StringToDecimalArray";
}

// Chooses the parser at compile time, so each instantiation carries only its own.
template <class T>
bool parsePiece(std::string_view piece, T& value) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return parseToken(piece, value);
  } else {
    return parseDecimal(piece, value);
  }
}

// Parses the non-empty pieces of `cell` between delimiters into `row`, in order; false when a
// piece does not parse.
template <class T>
bool parseRow(std::string_view cell, char delimiter, std::vector<T>& row) {
  // At most one piece more than there are delimiters: one allocation per non-empty row.
  if (!cell.empty()) {
    // For example "3,,5" with ',' reserves 3 slots and yields {3, 5}, because the empty middle
    // piece is skipped.
    row.reserve(static_cast<size_t>(std::count(cell.begin(), cell.end(), delimiter)) + 1);
  }
  size_t start = 0;
  // The `<=` lets a final piece with no delimiter after it be read; a trailing delimiter leaves an
  // empty last piece, which is skipped.
  while (start <= cell.size()) {
    size_t end = cell.find(delimiter, start);
    if (end == std::string_view::npos) {
      end = cell.size();
    }
    if (end > start) {
      T value{};
      if (!parsePiece(cell.substr(start, end - start), value)) {
        return false;
      }
      row.push_back(value);
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

template <class T>
CastToArray<T>::CastToArray(std::string input_column, std::string output_column, char delimiter,
                            std::optional<uint64_t> dim)
    : input_column_(std::move(input_column)),
      output_column_(std::move(output_column)),
      delimiter_(delimiter),
      dim_(dim) {}

template <class T>
ColumnMap CastToArray<T>::apply(ColumnMap columns, State& state) const {
  (void)state;
  auto input = columns.getValueColumn<std::string>(input_column_);
  const int64_t num_rows = static_cast<int64_t>(input->numRows());
  // One slot per row, so parallel iterations write disjoint vectors without locking.
  std::vector<std::vector<T>> rows(num_rows);
  std::vector<T>* out = rows.data();
  const ValueReader<std::string> cells(*input);

  parallelFor(0, num_rows, [&](int64_t i) {
    const std::string& cell = cells[i];
    if (!parseRow(cell, delimiter_, out[i])) {
      throw std::invalid_argument("Invalid row '" + cell + "' in column '" + input_column_ +
                                  "'.");
    }
  });

  // The dim is applied only here, after every row has parsed.
  columns.setColumn(output_column_, ArrayColumn<T>::make(std::move(rows), dim_));
  return columns;
}

template <class T>
void CastToArray<T>::save(cereal::BinaryOutputArchive& archive) const {
  archive(input_column_, output_column_, delimiter_);
  saveOptional(archive, dim_);
}

template <class T>
void CastToArray<T>::load(cereal::BinaryInputArchive& archive) {
  std::string input_column;
  std::string output_column;
  archive::loadString(archive, input_column, className<T>(), "input_column");
  archive::loadString(archive, output_column, className<T>(), "output_column");
  // Names and delimiter are staged in locals and assigned after the dim has been read, so if any
  // read throws no field has changed.
  char delimiter = 0;
  archive(delimiter);
  dim_ = loadOptional<uint64_t>(archive, className<T>(), "dim");
  input_column_ = std::move(input_column);
  output_column_ = std::move(output_column);
  delimiter_ = delimiter;
}

template class CastToArray<uint32_t>;
template class CastToArray<float>;

}  // namespace lumora::data

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::CastToArray<uint32_t>,
                               "lumora::data::StringToTokenArray")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::CastToArray<float>,
                               "lumora::data::StringToDecimalArray")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation,
                                     lumora::data::CastToArray<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation, lumora::data::CastToArray<float>)
