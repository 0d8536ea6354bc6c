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
 * Splits every cell of a string column at `delimiter` (empty pieces dropped, so an empty cell
 * gives an empty row) and parses each piece into a token (`uint32_t`) or a decimal (`float`),
 * setting the rows as an array column with the optional dim: token ids must be below it, and
 * decimal rows must have exactly dim entries. Parsing and failures are those of `CastToValue`.
 * Saved under "lumora::data::StringToTokenArray" and "lumora::data::StringToDecimalArray" as
 * input name, output name, delimiter (1 byte) and optional dim.
 */
template <class T>
class CastToArray final : public Transformation {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, float>);

 public:
  CastToArray(std::string input_column, std::string output_column, char delimiter,
              std::optional<uint64_t> dim);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  CastToArray() = default;  // for loading
  friend class cereal::access;

  std::string input_column_;
  std::string output_column_;
  char delimiter_ = ',';
  std::optional<uint64_t> dim_;
};

}  // namespace lumora::data
