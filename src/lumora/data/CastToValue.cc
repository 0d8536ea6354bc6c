/*
 * Implements the three string-to-value casts. `apply` reads the input string column and parses
 * each row in parallel into its own slot of a preallocated vector, using the parser chosen at
 * compile time for T. It then sets the result as a value column under the output name, passing the
 * dim only for tokens. `save` and `load` share one layout for all three types: input name, output
 * name, optional dim.
 */
#include "lumora/data/CastToValue.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lumora/data/ValueColumn.h"
#include "lumora/data/column_access.h"
#include "lumora/data/archive_fields.h"
#include "lumora/data/cast_parsing.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

namespace {

// Used only by `load`.
constexpr const char* kDefaultTimestampFormat = "%Y-%m-%d";

// Shared by all three parsers, so a bad row fails with the same message whatever the type.
[[noreturn]] void throwInvalidRow(const std::string& cell, const std::string& column) {
  throw std::invalid_argument("Invalid row '" + cell + "' in column '" + column + "'.");
}

// Class name for load error messages, matching the registered name without its namespace.
template <class T>
const char* className() {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return "StringToToken";
  } else if constexpr (std::is_same_v<T, float>) {
    return "StringToDecimal";
  } else {
    return "StringToTimestamp";
  }
}

}  // namespace

template <class T>
CastToValue<T>::CastToValue(std::string input_column, std::string output_column,
                            std::optional<uint64_t> dim)
  requires std::is_same_v<T, uint32_t>
    : input_column_(std::move(input_column)), output_column_(std::move(output_column)), dim_(dim) {}

template <class T>
CastToValue<T>::CastToValue(std::string input_column, std::string output_column)
  requires std::is_same_v<T, float>
    : input_column_(std::move(input_column)), output_column_(std::move(output_column)) {}

template <class T>
CastToValue<T>::CastToValue(std::string input_column, std::string output_column,
                            std::string format)
  requires std::is_same_v<T, int64_t>
    : input_column_(std::move(input_column)),
      output_column_(std::move(output_column)),
      format_(std::move(format)) {}

template <class T>
ColumnMap CastToValue<T>::apply(ColumnMap columns, State& state) const {
  (void)state;
  auto input = columns.getValueColumn<std::string>(input_column_);
  const int64_t num_rows = static_cast<int64_t>(input->numRows());
  // Sized up front so each parallel iteration writes only its own element.
  std::vector<T> values(num_rows);
  T* out = values.data();
  const ValueReader<std::string> cells(*input);

  parallelFor(0, num_rows, [&](int64_t i) {
    const std::string& cell = cells[i];
    // Tokens and decimals parse in place into out[i]; the timestamp parser returns its value
    // instead.
    if constexpr (std::is_same_v<T, uint32_t>) {
      if (!parseToken(cell, out[i])) {
        throwInvalidRow(cell, input_column_);
      }
    } else if constexpr (std::is_same_v<T, float>) {
      if (!parseDecimal(cell, out[i])) {
        throwInvalidRow(cell, input_column_);
      }
    } else {
      // Any std::exception from the timestamp parser is replaced by the invalid-row error, so the
      // parser's own message is not passed on.
      try {
        out[i] = parseTimestamp(cell, format_);
      } catch (const std::exception&) {
        throwInvalidRow(cell, input_column_);
      }
    }
  });

  // Only the token column takes a dim; for decimals and timestamps dim_ is not passed on.
  if constexpr (std::is_same_v<T, uint32_t>) {
    columns.setColumn(output_column_, ValueColumn<uint32_t>::make(std::move(values), dim_));
  } else {
    columns.setColumn(output_column_, ValueColumn<T>::make(std::move(values)));
  }
  return columns;
}

template <class T>
void CastToValue<T>::save(cereal::BinaryOutputArchive& archive) const {
  // Writes dim_ for every type, even though only tokens use it.
  archive(input_column_, output_column_);
  saveOptional(archive, dim_);
}

template <class T>
void CastToValue<T>::load(cereal::BinaryInputArchive& archive) {
  std::string input_column;
  std::string output_column;
  archive::loadString(archive, input_column, className<T>(), "input_column");
  archive::loadString(archive, output_column, className<T>(), "output_column");
  // The names are committed only after the dim has been read, so if any read throws no field has
  // changed.
  dim_ = loadOptional<uint64_t>(archive, className<T>(), "dim");
  input_column_ = std::move(input_column);
  output_column_ = std::move(output_column);
  if constexpr (std::is_same_v<T, int64_t>) {
    // The format is not part of the saved body; the default keeps a loaded cast usable.
    format_ = kDefaultTimestampFormat;
  }
}

// Only these three instantiations exist; the header's static_assert rejects any other T.
template class CastToValue<uint32_t>;
template class CastToValue<float>;
template class CastToValue<int64_t>;

}  // namespace lumora::data

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::CastToValue<uint32_t>, "lumora::data::StringToToken")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::CastToValue<float>, "lumora::data::StringToDecimal")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::CastToValue<int64_t>,
                               "lumora::data::StringToTimestamp")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation,
                                     lumora::data::CastToValue<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation, lumora::data::CastToValue<float>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation,
                                     lumora::data::CastToValue<int64_t>)
