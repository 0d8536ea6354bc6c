#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "lumora/data/Transformation.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::data {

/**
 * Parses every cell of a string column into one value and sets the result as a value column:
 * tokens (`uint32_t`, with an optional dim), decimals (`float`) or timestamps (`int64_t`,
 * seconds since 1970-01-01 at the start of the day read with a strftime-style format). Other
 * columns pass through; an output name equal to the input name replaces the string column.
 *
 * Rows are parsed in parallel; a row that does not parse fails the call with "Invalid row '<cell>'
 * in column '<input>'." (one of the bad rows) and the caller's map is untouched. Saved under
 * "lumora::data::StringToToken", "...StringToDecimal" and "...StringToTimestamp" as input name,
 * output name and optional dim; the format is not saved and a loaded timestamp cast reads
 * "%Y-%m-%d".
 */
template <class T>
class CastToValue final : public Transformation {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, float> ||
                std::is_same_v<T, int64_t>);

 public:
  /// Token cast; with a dim every token must be below it.
  CastToValue(std::string input_column, std::string output_column, std::optional<uint64_t> dim)
    requires std::is_same_v<T, uint32_t>;

  /// Decimal cast.
  CastToValue(std::string input_column, std::string output_column)
    requires std::is_same_v<T, float>;

  /// Timestamp cast with a strftime-style date format.
  CastToValue(std::string input_column, std::string output_column, std::string format)
    requires std::is_same_v<T, int64_t>;

  ColumnMap apply(ColumnMap columns, State& state) const final;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  CastToValue() = default;  // for loading
  friend class cereal::access;

  std::string input_column_;
  std::string output_column_;
  std::optional<uint64_t> dim_;
  std::string format_;
};

}  // namespace lumora::data
