#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"

namespace lumora::dataset {

/**
 * The vector of a group with a fixed hash range R: every feature lands at
 * hashCombine(index within segment, segment number counted from 1) mod R, so segments overlap
 * and may collide. Segment dims are not enforced; a dense segment takes any number of values,
 * hashed by their position.
 */
class HashedSegmentedFeatureVector final : public SegmentedFeatureVector {
 public:
  /// Throws std::invalid_argument when `hash_range` is 0.
  HashedSegmentedFeatureVector(bool store_segment_feature_map, uint32_t hash_range);

  /// Opens the next segment; `dim` is not used.
  void addFeatureSegment(uint32_t dim) final;
  std::unordered_map<uint32_t, float> entries() const final;
  bool empty() const final { return indices_.empty(); }
  void addSparseFeatureToSegment(uint32_t index, float value) final;
  void addDenseFeatureToSegment(float value) final;

  /// A sparse vector of the hashed entries in the order they were added.
  TarnVector toTarnVector() const final;

 private:
  uint32_t hash_range_;
  bool sparse_added_ = false;
  uint32_t dense_count_ = 0;
  uint32_t segment_count_ = 0;
  std::vector<uint32_t> indices_;
  std::vector<float> values_;
};

}  // namespace lumora::dataset
