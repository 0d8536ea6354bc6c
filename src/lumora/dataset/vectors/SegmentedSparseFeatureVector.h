#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"

namespace lumora::dataset {

/**
 * Segments laid end to end: a feature's index in the whole vector is its index within the
 * segment plus the segment's start. A segment takes either sparse features (indices below its
 * dim, repeats allowed) or at most dim dense values, which fill it from its start.
 *
 * The segments' total dimension must stay within 4294967295, the largest vector dimension.
 */
class SegmentedSparseFeatureVector final : public SegmentedFeatureVector {
 public:
  explicit SegmentedSparseFeatureVector(bool store_segment_feature_map);

  void addFeatureSegment(uint32_t dim) final;
  std::unordered_map<uint32_t, float> entries() const final;
  bool empty() const final { return indices_.empty(); }
  void addSparseFeatureToSegment(uint32_t index, float value) final;
  void addDenseFeatureToSegment(float value) final;

  /// A sparse vector of the entries in the order they were added; repeated indices stay apart.
  TarnVector toTarnVector() const final;

 private:
  bool sparse_added_ = false;
  uint32_t segment_count_ = 0;
  uint32_t dense_count_ = 0;
  // 64 bits so that a segment end past the largest dimension is caught instead of wrapping.
  uint64_t segment_end_ = 0;
  uint64_t segment_start_ = 0;
  std::vector<uint32_t> indices_;
  std::vector<float> values_;
};

}  // namespace lumora::dataset
