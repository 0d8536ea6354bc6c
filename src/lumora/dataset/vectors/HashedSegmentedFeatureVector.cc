/*
 * Hashes the features of every segment into one shared range of size hash_range_, keeping indices
 * and values in two parallel arrays in the order they were added, repeats included. A segment
 * counter, a dense-position counter and a sparse flag are reset per segment, so within a segment
 * only one kind of feature may be added. The segment feature map records each hashed index with
 * its zero-based segment and original index.
 */
#include "lumora/dataset/vectors/HashedSegmentedFeatureVector.h"

#include "lumora/module/Check.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

HashedSegmentedFeatureVector::HashedSegmentedFeatureVector(bool store_segment_feature_map,
                                                           uint32_t hash_range)
    : SegmentedFeatureVector(store_segment_feature_map), hash_range_(hash_range) {
  LUMORA_CHECK_ARG(hash_range_ >= 1,
                   "The hash range of a HashedSegmentedFeatureVector must be at least 1.");
}

void HashedSegmentedFeatureVector::addFeatureSegment(uint32_t dim) {
  // The counter rises before any feature is added, so hashes use segment numbers from 1 while the
  // feature map records segment_count_ - 1.
  segment_count_++;
  // Resetting both lets each new segment choose sparse or dense afresh.
  sparse_added_ = false;
  dense_count_ = 0;
}

std::unordered_map<uint32_t, float> HashedSegmentedFeatureVector::entries() const {
  // The arrays may repeat an index, and sumEntries receives all of them.
  return sumEntries(indices_, values_);
}

void HashedSegmentedFeatureVector::addSparseFeatureToSegment(uint32_t index, float value) {
  LUMORA_CHECK_ARG(dense_count_ == 0,
                   "[HashedSegmentedFeatureVector::addSparseFeatureToSegment] A block cannot add "
                   "both dense and sparse features.");
  // For example, with R = 1000, index 7 of the second segment lands at hashCombine(7, 2) % 1000,
  // and the map records (1, 7).
  uint32_t hashed_index = text::hashCombine(index, segment_count_) % hash_range_;
  indices_.push_back(hashed_index);
  values_.push_back(value);
  sparse_added_ = true;
  addToSegmentFeatureMap(hashed_index, {segment_count_ - 1, index});
}

void HashedSegmentedFeatureVector::addDenseFeatureToSegment(float value) {
  LUMORA_CHECK_ARG(!sparse_added_,
                   "[HashedSegmentedFeatureVector::addDenseFeatureToSegment] A block cannot add "
                   "both dense and sparse features.");
  // Dense values are hashed by their position in the segment, so the third value of a segment
  // hashes as index 2.
  uint32_t hashed_index = text::hashCombine(dense_count_, segment_count_) % hash_range_;
  indices_.push_back(hashed_index);
  values_.push_back(value);
  addToSegmentFeatureMap(hashed_index, {segment_count_ - 1, dense_count_});
  dense_count_++;
}

TarnVector HashedSegmentedFeatureVector::toTarnVector() const {
  return TarnVector::makeSparseVector(indices_, values_);
}

}  // namespace lumora::dataset
