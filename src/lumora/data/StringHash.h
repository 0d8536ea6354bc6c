#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/data/Transformation.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::data {

/**
 * Hashes every string of a column with `murmurHash3` under `seed` into a token, folded into
 * [0, output_range) when a range is given; the result is a token column whose dimension is
 * {output_range, not dense}, or none without a range. Saved under "lumora::data::StringHash" as
 * input name, output name, optional u32 output_range and u32 seed.
 */
class StringHash final : public Transformation {
 public:
  /// @throws std::invalid_argument when `output_range` is present and 0
  StringHash(std::string input_column, std::string output_column,
             std::optional<uint32_t> output_range, uint32_t seed);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  StringHash() = default;  // for loading
  friend class cereal::access;

  std::string input_column_;
  std::string output_column_;
  std::optional<uint32_t> output_range_;
  uint32_t seed_ = 0;
};

}  // namespace lumora::data
