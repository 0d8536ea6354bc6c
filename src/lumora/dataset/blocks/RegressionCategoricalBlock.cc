/*
 * Encodes a float regression target as bins. The cell is parsed with strtof, mapped to a bin by
 * RegressionBinning, and the bins within label_radius on each side are added as sparse features of
 * equal weight. The binning's num_bins becomes the block's dimension, so validation has to happen
 * before the base class is built. Saving appends the binning fields, the weight and the radius
 * after the common part; loading reads them back and rechecks them.
 */
#include "lumora/dataset/blocks/RegressionCategoricalBlock.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/module/Check.h"

namespace lumora::dataset {

namespace {

// Validation runs inside the member initializer list, because CategoricalBlock is built from
// num_bins before binning_ exists; a bad binning throws std::invalid_argument.
const RegressionBinning& validated(const RegressionBinning& binning) {
  binning.validate();
  return binning;
}

}  // namespace

RegressionCategoricalBlock::RegressionCategoricalBlock(ColumnIdentifier column,
                                                       RegressionBinning binning,
                                                       uint32_t label_radius,
                                                       bool normalize_weights)
    : CategoricalBlock(std::move(column), validated(binning).num_bins, std::nullopt),
      binning_(binning),
      label_weight_(normalize_weights
                        ? static_cast<float>(1.0 / (2.0 * static_cast<double>(label_radius) + 1.0))
                        : 1.0F),
      label_radius_(label_radius) {}

std::shared_ptr<RegressionCategoricalBlock> RegressionCategoricalBlock::make(
    ColumnIdentifier column, RegressionBinning binning, uint32_t label_radius,
    bool normalize_weights) {
  return std::make_shared<RegressionCategoricalBlock>(std::move(column), binning, label_radius,
                                                      normalize_weights);
}

std::string RegressionCategoricalBlock::explainCategory(uint32_t index_within_block,
                                                        std::string_view cell) {
  return std::to_string(binning_.binCenter(index_within_block));
}

void RegressionCategoricalBlock::encodeCategory(std::string_view category,
                                                uint32_t num_categories_in_cell,
                                                SegmentedFeatureVector& vec) {
  // strtof needs a terminated string; one buffer per thread keeps the hot path allocation-free.
  thread_local std::string buffer;
  buffer.assign(category);
  char* end = nullptr;
  float value = std::strtof(buffer.c_str(), &end);
  // A NaN target has no bin (and casting it to an integer is undefined): treat it as missing.
  if (end == buffer.c_str() || std::isnan(value)) {
    throw std::invalid_argument("Missing float data in regression target column.");
  }
  uint64_t bin = binning_.bin(value);
  // 64-bit arithmetic keeps bin + label_radius_ from wrapping. With 10 bins and radius 2, bin 1
  // gives bins 0 to 3 and bin 9 gives 7 to 9. A window cut off by an edge therefore has fewer
  // features, and when normalised it sums to less than 1.
  uint64_t first = bin >= label_radius_ ? bin - label_radius_ : 0;
  uint64_t last = std::min<uint64_t>(bin + label_radius_, dim_ - 1);
  for (uint64_t i = first; i <= last; i++) {
    vec.addSparseFeatureToSegment(static_cast<uint32_t>(i), label_weight_);
  }
}

void RegressionCategoricalBlock::save(cereal::BinaryOutputArchive& archive) const {
  saveCommon(archive);
  archive(binning_.min, binning_.max, binning_.bin_size, binning_.num_bins, label_weight_,
          label_radius_);
}

void RegressionCategoricalBlock::load(cereal::BinaryInputArchive& archive) {
  loadCommon(archive);
  // label_weight_ is read back as stored rather than recomputed.
  archive(binning_.min, binning_.max, binning_.bin_size, binning_.num_bins, label_weight_,
          label_radius_);
  try {
    binning_.validate();
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(std::string("Unable to load RegressionCategoricalBlock: ") +
                             error.what());
  }
  // bin() ranges over num_bins while dim_ bounds the window in encodeCategory, so the two must
  // agree, as the constructor makes them.
  LUMORA_CHECK_STATE(dim_ == binning_.num_bins,
                     "Unable to load RegressionCategoricalBlock: dim does not match num_bins.");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::RegressionCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::CategoricalBlock,
                                     lumora::dataset::RegressionCategoricalBlock)
