/*
 * Base-class parts shared by the segmented vectors: the flag that decides whether
 * addToSegmentFeatureMap records anything, the guarded copy of that map, and the summing of
 * parallel index/value lists.
 */
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"

#include "lumora/module/Check.h"

namespace lumora::dataset {

SegmentedFeatureVector::SegmentedFeatureVector(bool store_segment_feature_map)
    : store_segment_feature_map_(store_segment_feature_map) {}

SegmentFeatureMap SegmentedFeatureVector::getSegmentFeatureMap() const {
  LUMORA_CHECK_ARG(store_segment_feature_map_,
                   "[SegmentedFeatureVector::getSegmentFeatureMap] Attempted to get segment "
                   "feature map when store_segment_feature_map is false.");
  return segment_feature_map_;
}

std::unordered_map<uint32_t, float> SegmentedFeatureVector::sumEntries(
    const std::vector<uint32_t>& indices, const std::vector<float>& values) {
  std::unordered_map<uint32_t, float> sums;
  sums.reserve(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    // Missing keys start at 0, so indices {3, 3, 5} with values {1, 2, 4} give {3: 3, 5: 4}.
    sums[indices[i]] += values[i];
  }
  return sums;
}

}  // namespace lumora::dataset
