#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/blocks/RegressionBinning.h"

namespace lumora::dataset {

/**
 * A float regression target as a window of bins: the value's bin and `label_radius` bins on
 * each side (cut at the ends), each with `label_weight` (1, or 1 / (2 × radius + 1) when
 * normalising). Values outside [min, max] clamp; a cell without a leading number, or NaN, fails.
 * No delimiter. Immutable: any number of threads may use it.
 *
 * Saved (registered as "lumora::dataset::RegressionCategoricalBlock"): the common part, the
 * binning (min, max, bin_size as f32, num_bins u32), label_weight (f32), label_radius (u32).
 */
class RegressionCategoricalBlock final : public CategoricalBlock {
 public:
  /// @throws std::invalid_argument for an invalid binning.
  RegressionCategoricalBlock(ColumnIdentifier column, RegressionBinning binning,
                             uint32_t label_radius, bool normalize_weights);

  static std::shared_ptr<RegressionCategoricalBlock> make(ColumnIdentifier column,
                                                          RegressionBinning binning,
                                                          uint32_t label_radius,
                                                          bool normalize_weights);

  /// The centre of bin `index_within_block`, formatted with "%f".
  std::string explainCategory(uint32_t index_within_block, std::string_view cell) final;

  /// @throws std::invalid_argument "Missing float data in regression target column."
  void encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                      SegmentedFeatureVector& vec) final;

  const RegressionBinning& binning() const { return binning_; }
  float labelWeight() const { return label_weight_; }
  uint32_t labelRadius() const { return label_radius_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  RegressionCategoricalBlock() = default;  // for loading

  RegressionBinning binning_;
  float label_weight_ = 1;
  uint32_t label_radius_ = 0;
};

}  // namespace lumora::dataset
