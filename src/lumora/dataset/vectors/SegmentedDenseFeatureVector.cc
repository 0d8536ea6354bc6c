/*
 * Lays segments end to end in one dense array. Each segment declares its dim when opened,
 * addDenseFeatureToSegment refuses values beyond it, and opening the next segment refuses if the
 * previous one got fewer values. Sparse features always throw. Global indices are positions in
 * values_, and the feature map links each one to its segment and its position inside it.
 */
#include "lumora/dataset/vectors/SegmentedDenseFeatureVector.h"

#include <fmt/format.h>

#include "lumora/module/Check.h"

namespace lumora::dataset {

SegmentedDenseFeatureVector::SegmentedDenseFeatureVector(bool store_segment_feature_map)
    : SegmentedFeatureVector(store_segment_feature_map) {}

void SegmentedDenseFeatureVector::addFeatureSegment(uint32_t dim) {
  // Both counters start at 0, so the first segment opens freely. After addFeatureSegment(3) and
  // two values, the next call throws with "dim = 3 but only 2".
  LUMORA_CHECK_ARG(dense_count_ >= current_segment_dim_,
                   fmt::format("[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector "
                               "segment before completing previous segment. Previous segment "
                               "expected to have dim = {} but only {} dense features were added.",
                               current_segment_dim_, dense_count_));
  current_segment_dim_ = dim;
  dense_count_ = 0;
  // Reserves room for the whole segment ahead of its values.
  values_.reserve(values_.size() + dim);
  segment_count_++;
}

std::unordered_map<uint32_t, float> SegmentedDenseFeatureVector::entries() const {
  std::unordered_map<uint32_t, float> entries;
  entries.reserve(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) {
    // Keys are the global positions 0 to n-1.
    entries.emplace(static_cast<uint32_t>(i), values_[i]);
  }
  return entries;
}

void SegmentedDenseFeatureVector::addSparseFeatureToSegment(uint32_t index, float value) {
  // Thrown for any arguments, since this vector holds dense values only.
  throw std::invalid_argument(
      "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] SegmentedDenseFeatureVector does "
      "not accept sparse features.");
}

void SegmentedDenseFeatureVector::addDenseFeatureToSegment(float value) {
  // Widened before adding 1 so the count in the message cannot wrap at 2^32.
  LUMORA_CHECK_ARG(dense_count_ < current_segment_dim_,
                   fmt::format("[SegmentedDenseFeatureVector::addDenseFeatureToSegment] Adding "
                               "{}-th dense feature to vector segment with dim = {}",
                               static_cast<uint64_t>(dense_count_) + 1, current_segment_dim_));
  // The position across all segments. For example, with segments of dims 2 and 3, the third value
  // of the second segment goes to index 4 and is recorded as (1, 2).
  auto global_index = static_cast<uint32_t>(values_.size());
  values_.push_back(value);
  addToSegmentFeatureMap(global_index, {segment_count_ - 1, dense_count_});
  dense_count_++;
}

TarnVector SegmentedDenseFeatureVector::toTarnVector() const {
  return TarnVector::makeDenseVector(values_);
}

}  // namespace lumora::dataset
