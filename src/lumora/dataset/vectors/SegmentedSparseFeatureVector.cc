/*
 * Lays segments end to end in the 64-bit range [segment_start_, segment_end_) and turns a
 * segment-relative index into a global one by adding segment_start_. Before the first
 * addFeatureSegment the range is empty, so every add throws. Both kinds of add append to parallel
 * index/value lists, which entries() sums.
 */
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"

#include <fmt/format.h>

#include <limits>

#include "lumora/module/Check.h"

namespace lumora::dataset {

SegmentedSparseFeatureVector::SegmentedSparseFeatureVector(bool store_segment_feature_map)
    : SegmentedFeatureVector(store_segment_feature_map) {}

void SegmentedSparseFeatureVector::addFeatureSegment(uint32_t dim) {
  // Summed in 64 bits and checked before any member changes, so a failed call leaves the previous
  // segment open; e.g. an end of 4294967290 plus dim 10 gives 4294967300 and throws.
  uint64_t end = segment_end_ + dim;
  LUMORA_CHECK_ARG(end <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("[SegmentedSparseFeatureVector::addFeatureSegment] The segments "
                               "have a total dimension of {}, more than the largest vector "
                               "dimension {}.",
                               end, std::numeric_limits<uint32_t>::max()));
  segment_count_++;
  segment_start_ = segment_end_;
  segment_end_ = end;
  // The new segment may again take either sparse or dense features.
  sparse_added_ = false;
  dense_count_ = 0;
}

std::unordered_map<uint32_t, float> SegmentedSparseFeatureVector::entries() const {
  return sumEntries(indices_, values_);
}

void SegmentedSparseFeatureVector::addSparseFeatureToSegment(uint32_t index, float value) {
  LUMORA_CHECK_ARG(dense_count_ == 0,
                   "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] A block cannot add "
                   "both dense and sparse features.");
  // With segments of dim 5 then 3, the second spans [5, 8): index 2 maps to 7, and index 3 maps to
  // 8, which throws.
  uint64_t global_index = segment_start_ + index;
  LUMORA_CHECK_ARG(global_index < segment_end_,
                   fmt::format("[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting "
                               "value at index = {} of vector segment with dim = {}",
                               index, segment_end_ - segment_start_));
  indices_.push_back(static_cast<uint32_t>(global_index));
  values_.push_back(value);
  sparse_added_ = true;
  // segment_count_ - 1 is the 0-based number of the open segment; a repeated index keeps its first
  // record.
  addToSegmentFeatureMap(static_cast<uint32_t>(global_index), {segment_count_ - 1, index});
}

void SegmentedSparseFeatureVector::addDenseFeatureToSegment(float value) {
  LUMORA_CHECK_ARG(!sparse_added_,
                   "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] A block cannot add "
                   "both dense and sparse features.");
  LUMORA_CHECK_ARG(
      dense_count_ < segment_end_ - segment_start_,
      fmt::format("[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding "
                  "{}-th dense feature to vector segment with dim = {}",
                  static_cast<uint64_t>(dense_count_) + 1, segment_end_ - segment_start_));
  auto global_index = static_cast<uint32_t>(segment_start_ + dense_count_);
  indices_.push_back(global_index);
  values_.push_back(value);
  // The feature index is the value's position in the segment, so dense_count_ is raised only after
  // it is recorded.
  addToSegmentFeatureMap(global_index, {segment_count_ - 1, dense_count_});
  dense_count_++;
}

TarnVector SegmentedSparseFeatureVector::toTarnVector() const {
  return TarnVector::makeSparseVector(indices_, values_);
}

}  // namespace lumora::dataset
