#include "lumora/dataset/blocks/RegressionBinning.h"

#include <algorithm>
#include <cmath>

#include "lumora/module/Check.h"

namespace lumora::dataset {

RegressionBinning::RegressionBinning(float min, float max, float bin_size, uint32_t num_bins)
    : min(min), max(max), bin_size(bin_size), num_bins(num_bins) {
  validate();
}

void RegressionBinning::validate() const {
  LUMORA_CHECK_ARG(num_bins >= 1, "A regression binning needs at least one bin.");
  LUMORA_CHECK_ARG(std::isfinite(bin_size) && bin_size > 0,
                   "The bin size of a regression binning must be positive and finite.");
  LUMORA_CHECK_ARG(std::isfinite(min) && std::isfinite(max) && min <= max,
                   "The range of a regression binning must be finite with min <= max.");
}

uint32_t RegressionBinning::bin(float value) const {
  // NaN compares false with everything, so it would fall through both clamps; pin it to min.
  float clamped = std::isnan(value) ? min : std::clamp(value, min, max);
  float position = (clamped - min) / bin_size;
  // The quotient can exceed 2^32 for a tiny bin size over a wide range; compare (exactly, in
  // double) before the cast so that the conversion is defined.
  if (static_cast<double>(position) >= static_cast<double>(num_bins - 1)) {
    return num_bins - 1;
  }
  return static_cast<uint32_t>(position);
}

float RegressionBinning::binCenter(uint32_t index) const {
  return static_cast<float>(index) * bin_size + min + bin_size * 0.5F;
}

}  // namespace lumora::dataset
