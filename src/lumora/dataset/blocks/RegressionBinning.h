#pragma once

#include <cstdint>

namespace lumora::dataset {

/**
 * Equal-width binning of a float range, the label space of a regression target (and of the
 * column pipeline's binning): values are clamped into [min, max] and bin i covers
 * [min + i × bin_size, min + (i + 1) × bin_size), the last bin also taking everything above.
 *
 * A plain value; the constructor validates it. Saved inline by its owners as min (f32), max
 * (f32), bin_size (f32), num_bins (u32).
 */
struct RegressionBinning {
  float min = 0;
  float max = 0;
  float bin_size = 1;
  uint32_t num_bins = 1;

  RegressionBinning() = default;

  /// @throws std::invalid_argument unless `validate` accepts the fields.
  RegressionBinning(float min, float max, float bin_size, uint32_t num_bins);

  /**
   * Checks that min and max are finite with min <= max, bin_size is positive and finite and
   * num_bins is at least 1.
   * @throws std::invalid_argument naming the offending field.
   */
  void validate() const;

  /// The bin of `value` (clamped into [min, max]), at most num_bins − 1. NaN gives bin 0.
  uint32_t bin(float value) const;

  /// The centre of bin `index`: index × bin_size + min + bin_size × 0.5, in single precision.
  float binCenter(uint32_t index) const;
};

}  // namespace lumora::dataset
