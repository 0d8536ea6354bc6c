#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/data/Transformation.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::data {

/**
 * Hashes the tokens of several token columns of a row together with the columns' names into one
 * row of feature ids in [0, output_range): one id per column, or, with `use_pairgrams`, the
 * k(k + 1)/2 pair-grams of the k per-column ids. The result is a token-array column of dimension
 * output_range. Saved under "lumora::data::TabularHashedFeatures" as input names (list), output
 * name, u32 output_range and use_pairgrams (1 byte).
 */
class TabularHashedFeatures final : public Transformation {
 public:
  /// @throws std::invalid_argument when `output_range` is 0
  TabularHashedFeatures(std::vector<std::string> input_columns, std::string output_column,
                        uint32_t output_range, bool use_pairgrams);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  TabularHashedFeatures() = default;  // for loading
  friend class cereal::access;

  std::vector<std::string> input_columns_;
  std::string output_column_;
  uint32_t output_range_ = 1;
  bool use_pairgrams_ = false;
};

}  // namespace lumora::data
