#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"

namespace lumora::dataset {

/**
 * The vector of a group whose blocks are all dense: the segments' values are concatenated, and
 * every segment but the last must be filled completely before the next opens (an incomplete
 * last segment gives a shorter vector). Sparse features are refused.
 */
class SegmentedDenseFeatureVector final : public SegmentedFeatureVector {
 public:
  explicit SegmentedDenseFeatureVector(bool store_segment_feature_map);

  void addFeatureSegment(uint32_t dim) final;

  /// Position in the value list -> value.
  std::unordered_map<uint32_t, float> entries() const final;
  bool empty() const final { return values_.empty(); }
  void addSparseFeatureToSegment(uint32_t index, float value) final;
  void addDenseFeatureToSegment(float value) final;

  /// A dense vector of the values in order.
  TarnVector toTarnVector() const final;

 private:
  uint32_t segment_count_ = 0;
  uint32_t current_segment_dim_ = 0;
  uint32_t dense_count_ = 0;
  std::vector<float> values_;
};

}  // namespace lumora::dataset
