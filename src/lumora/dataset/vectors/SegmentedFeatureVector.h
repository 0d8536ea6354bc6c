#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::dataset {

/** Which segment, and which feature within it, produced one index of a featurized vector. */
struct SegmentFeature {
  uint32_t segment_idx;  ///< 0-based segment number: the block's position in its group
  uint32_t feature_idx;  ///< index within the segment; for dense features the position in it
};

/// Map from an index of the built vector to the feature that produced it first.
using SegmentFeatureMap = std::unordered_map<uint32_t, SegmentFeature>;

/**
 * Collects the features that the blocks of one `BlockGroup` produce for one row and turns them
 * into one `TarnVector`.
 *
 * The group opens one segment per block with `addFeatureSegment`; the block then adds features
 * with indices relative to that segment, either sparse (`addSparseFeatureToSegment`) or dense
 * (`addDenseFeatureToSegment`), never both in one segment. The subclasses decide where a
 * feature lands in the whole vector. Optionally the vector records, for every index of the
 * result, the (segment, feature) pair that produced it first, for explanations.
 *
 * Every failing call throws std::invalid_argument and keeps what was added before it. A vector
 * belongs to one row and one thread; it has no locks.
 */
class SegmentedFeatureVector {
 public:
  explicit SegmentedFeatureVector(bool store_segment_feature_map);

  /// Opens the next segment, of `dim` features.
  virtual void addFeatureSegment(uint32_t dim) = 0;

  /// Every feature added so far, values of a repeated index summed.
  virtual std::unordered_map<uint32_t, float> entries() const = 0;

  /**
   * A copy of the segment feature map. Throws std::invalid_argument when the vector was made
   * without `store_segment_feature_map`.
   */
  virtual SegmentFeatureMap getSegmentFeatureMap() const;

  /// True when no feature has been added yet.
  virtual bool empty() const = 0;

  /// Adds `value` at `index` within the current segment.
  virtual void addSparseFeatureToSegment(uint32_t index, float value) = 0;

  /// Adds the next dense value of the current segment.
  virtual void addDenseFeatureToSegment(float value) = 0;

  /// An owning vector of everything added.
  virtual TarnVector toTarnVector() const = 0;

  virtual ~SegmentedFeatureVector() = default;

 protected:
  /// Sums the values of equal indices; `indices` and `values` are parallel lists.
  static std::unordered_map<uint32_t, float> sumEntries(const std::vector<uint32_t>& indices,
                                                        const std::vector<float>& values);

  /// Records that `index` came from `feature` unless the index is already recorded.
  void addToSegmentFeatureMap(uint32_t index, SegmentFeature feature) {
    if (store_segment_feature_map_) {
      segment_feature_map_.try_emplace(index, feature);
    }
  }

  bool store_segment_feature_map_;
  SegmentFeatureMap segment_feature_map_;
};

}  // namespace lumora::dataset
