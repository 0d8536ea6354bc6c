#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/data/Transformation.h"
#include "lumora/dataset/blocks/RegressionBinning.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::data {

/**
 * Maps every decimal v of a column to its bin ⌊(v − min) ÷ bin_size⌋ (single precision), as a
 * token column of dimension num_bins. Values outside [min, max), NaN included, are refused (not
 * clamped): "Cannot bin value <v>. Expected values in range [<min>, <max>)." with six decimals.
 * A bin at or above num_bins (when the range holds more bins than num_bins) fails with the token
 * column's index message. Saved under "lumora::data::BinningTransformation" as input name,
 * output name, min, max, bin_size (f32 each) and num_bins (u32).
 */
class BinningTransformation final : public Transformation {
 public:
  /// @throws std::invalid_argument when `dataset::RegressionBinning::validate` refuses the fields
  BinningTransformation(std::string input_column, std::string output_column, float min, float max,
                        float bin_size, uint32_t num_bins);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  BinningTransformation() = default;  // for loading
  friend class cereal::access;

  std::string input_column_;
  std::string output_column_;
  dataset::RegressionBinning binning_;
};

}  // namespace lumora::data
