/*
 * Tests the three segmented feature vectors that blocks write into. The sparse one places each
 * segment after the previous ones, the dense one needs each segment filled in order, and the
 * hashed one folds every (segment, feature) pair into a fixed range. A block opens a segment with
 * its dimension and then adds sparse or dense values to it. toTarnVector produces the final ids
 * and values, entries sums the values per id, and the optional segment feature map records which
 * segment and feature each id came from. The tests check bounds, mixing rules, duplicates, empty
 * vectors and 32-bit overflow of segment offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/vectors/HashedSegmentedFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedDenseFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"

namespace lumora::dataset {
namespace {

using test::expectThrowsMessage;

// Copies the first len active ids out of a TarnVector.
std::vector<uint32_t> idsOf(const TarnVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

// Copies the first len values; for a dense result these are the values in order.
std::vector<float> activationsOf(const TarnVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

TEST(SegmentedFeatureVector, SparseSegmentsLieEndToEnd) {
  SegmentedSparseFeatureVector vec(/* store_segment_feature_map= */ true);
  vec.addFeatureSegment(10);
  // Segment dims 10, 5 and 2 start at offsets 0, 10 and 15. Feature 9 stays 9, feature 3 of the
  // second segment becomes 13, and the two dense values become 15 and 16.
  vec.addSparseFeatureToSegment(9, 1.0F);
  vec.addFeatureSegment(5);
  vec.addSparseFeatureToSegment(3, 2.0F);
  // Index 5 in a segment of dim 5 is one past the last valid index, 4.
  expectThrowsMessage<std::invalid_argument>(
      [&] { vec.addSparseFeatureToSegment(5, 1.0F); },
      "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting value at index = 5 of "
      "vector segment with dim = 5");
  vec.addFeatureSegment(2);
  vec.addDenseFeatureToSegment(3.0F);
  vec.addDenseFeatureToSegment(4.0F);
  // Each dense value in a sparse vector takes the next position in the segment, so a third one in
  // a segment of dim 2 is refused.
  expectThrowsMessage<std::invalid_argument>(
      [&] { vec.addDenseFeatureToSegment(5.0F); },
      "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding 3-th dense feature to "
      "vector segment with dim = 2");

  TarnVector result = vec.toTarnVector();
  EXPECT_FALSE(result.isDense());
  EXPECT_EQ(idsOf(result), (std::vector<uint32_t>{9, 13, 15, 16}));
  EXPECT_EQ(activationsOf(result), (std::vector<float>{1, 2, 3, 4}));
  SegmentFeatureMap map = vec.getSegmentFeatureMap();
  ASSERT_EQ(map.size(), 4U);
  // The map turns a global id back into the segment number and the index within that segment.
  EXPECT_EQ(map.at(13).segment_idx, 1U);
  EXPECT_EQ(map.at(13).feature_idx, 3U);
  EXPECT_EQ(map.at(16).segment_idx, 2U);
  EXPECT_EQ(map.at(16).feature_idx, 1U);
}

// One case of the mixing test: which vector to use, which kind of value is added first, and the
// message expected when the other kind follows in the same segment.
struct MixingCase {
  std::string kind;
  bool sparse_first;
  std::string message;
};

// Any kind other than "sparse" gets a hashed vector with a range of 100.
std::unique_ptr<SegmentedFeatureVector> makeVector(const std::string& kind) {
  if (kind == "sparse") {
    return std::make_unique<SegmentedSparseFeatureVector>(false);
  }
  return std::make_unique<HashedSegmentedFeatureVector>(false, 100);
}

// A block may not mix the two kinds in one segment, but the next segment may use the other.
TEST(SegmentedFeatureVector, MixingKindsWithinASegmentFails) {
  std::vector<MixingCase> cases = {
      {"sparse", true,
       "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] A block cannot add both dense "
       "and sparse features."},
      {"sparse", false,
       "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] A block cannot add both dense "
       "and sparse features."},
      {"hashed", true,
       "[HashedSegmentedFeatureVector::addDenseFeatureToSegment] A block cannot add both dense "
       "and sparse features."},
      {"hashed", false,
       "[HashedSegmentedFeatureVector::addSparseFeatureToSegment] A block cannot add both dense "
       "and sparse features."},
  };
  for (const MixingCase& c : cases) {
    SCOPED_TRACE(c.kind + (c.sparse_first ? " sparse first" : " dense first"));
    auto vec = makeVector(c.kind);
    vec->addFeatureSegment(4);
    std::function<void()> sparse = [&] { vec->addSparseFeatureToSegment(1, 1.0F); };
    std::function<void()> dense = [&] { vec->addDenseFeatureToSegment(1.0F); };
    (c.sparse_first ? sparse : dense)();
    // The first kind is accepted, and the other kind in the same segment must then throw the
    // case's message.
    expectThrowsMessage<std::invalid_argument>(c.sparse_first ? dense : sparse, c.message);
    vec->addFeatureSegment(4);
    (c.sparse_first ? dense : sparse)();
    // The rejected call added nothing, so the two accepted values give a length of 2.
    EXPECT_EQ(vec->toTarnVector().len, 2U);
  }
}

TEST(SegmentedFeatureVector, DenseSegmentsMustBeFilled) {
  SegmentedDenseFeatureVector vec(/* store_segment_feature_map= */ true);
  vec.addFeatureSegment(2);
  vec.addDenseFeatureToSegment(1.0F);
  // A new segment is refused until the previous one has all dim of its values.
  expectThrowsMessage<std::invalid_argument>(
      [&] { vec.addFeatureSegment(3); },
      "[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector segment before completing "
      "previous segment. Previous segment expected to have dim = 2 but only 1 dense features "
      "were added.");
  vec.addDenseFeatureToSegment(2.0F);
  expectThrowsMessage<std::invalid_argument>(
      [&] { vec.addDenseFeatureToSegment(9.0F); },
      "[SegmentedDenseFeatureVector::addDenseFeatureToSegment] Adding 3-th dense feature to "
      "vector segment with dim = 2");
  vec.addFeatureSegment(3);
  // The dense vector takes no sparse values at all, even in a fresh segment.
  expectThrowsMessage<std::invalid_argument>(
      [&] { vec.addSparseFeatureToSegment(0, 1.0F); },
      "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] SegmentedDenseFeatureVector does "
      "not accept sparse features.");
  vec.addDenseFeatureToSegment(3.0F);
  vec.addDenseFeatureToSegment(4.0F);

  // The last segment is not checked: it is one value short.
  TarnVector result = vec.toTarnVector();
  EXPECT_TRUE(result.isDense());
  EXPECT_EQ(activationsOf(result), (std::vector<float>{1, 2, 3, 4}));
  // The second segment starts at offset 2, so its second value sits at index 3.
  EXPECT_EQ(vec.entries().at(3), 4.0F);
  EXPECT_EQ(vec.getSegmentFeatureMap().at(3).segment_idx, 1U);
  EXPECT_EQ(vec.getSegmentFeatureMap().at(3).feature_idx, 1U);
}

TEST(SegmentedFeatureVector, HashedIndicesFollowTheSegmentNumber) {
  HashedSegmentedFeatureVector vec(/* store_segment_feature_map= */ true, 100);
  vec.addFeatureSegment(1);
  vec.addSparseFeatureToSegment(0, 1.0F);  // (0 ^ (1 + 0x9E3779B9)) % 100
  vec.addSparseFeatureToSegment(3, 1.0F);
  vec.addFeatureSegment(1);
  vec.addSparseFeatureToSegment(0, 1.0F);
  vec.addFeatureSegment(1);
  vec.addDenseFeatureToSegment(1.0F);  // dense values hash by their position
  // Feature 0 of segments 0, 1 and 2 lands on 70, 71 and 72, one apart per segment, while feature
  // 3 of segment 0 lands on 61.
  EXPECT_EQ(idsOf(vec.toTarnVector()), (std::vector<uint32_t>{70, 61, 71, 72}));
  EXPECT_EQ(vec.getSegmentFeatureMap().at(71).segment_idx, 1U);
  // The map answers for folded ids, tracing 71 back to segment 1 and 61 back to feature 3.
  EXPECT_EQ(vec.getSegmentFeatureMap().at(61).feature_idx, 3U);
}

TEST(SegmentedFeatureVector, RepeatedIndexIsKeptInTheVectorAndSummedInEntries) {
  SegmentedSparseFeatureVector sparse(/* store_segment_feature_map= */ false);
  sparse.addFeatureSegment(4);
  sparse.addSparseFeatureToSegment(2, 1.0F);
  sparse.addSparseFeatureToSegment(2, 0.5F);
  // The TarnVector keeps both entries for index 2, while entries adds them to 1 + 0.5 = 1.5.
  EXPECT_EQ(idsOf(sparse.toTarnVector()), (std::vector<uint32_t>{2, 2}));
  auto entries = sparse.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries.at(2), 1.5F);

  // With a range of 1 everything collides; the map keeps the first (segment, feature).
  HashedSegmentedFeatureVector hashed(/* store_segment_feature_map= */ true, 1);
  hashed.addFeatureSegment(1);
  hashed.addSparseFeatureToSegment(3, 1.0F);
  hashed.addFeatureSegment(1);
  hashed.addSparseFeatureToSegment(5, 2.0F);
  // Both features fold to 0, so entries gives 1 + 2 = 3 there.
  EXPECT_EQ(hashed.entries().at(0), 3.0F);
  EXPECT_EQ(hashed.getSegmentFeatureMap().at(0).segment_idx, 0U);
  EXPECT_EQ(hashed.getSegmentFeatureMap().at(0).feature_idx, 3U);
}

TEST(SegmentedFeatureVector, EmptyVectors) {
  std::vector<std::unique_ptr<SegmentedFeatureVector>> vectors;
  vectors.push_back(std::make_unique<SegmentedSparseFeatureVector>(false));
  vectors.push_back(std::make_unique<SegmentedDenseFeatureVector>(false));
  vectors.push_back(std::make_unique<HashedSegmentedFeatureVector>(false, 10));
  for (const auto& vec : vectors) {
    vec->addFeatureSegment(3);
    // A segment with no values leaves the vector empty, and even the dense vector then yields a
    // non-dense result of length 0.
    EXPECT_TRUE(vec->empty());
    TarnVector result = vec->toTarnVector();
    EXPECT_EQ(result.len, 0U);
    EXPECT_FALSE(result.isDense());
    EXPECT_TRUE(vec->entries().empty());
    // Each vector was built with store_segment_feature_map false, so asking for the map throws.
    expectThrowsMessage<std::invalid_argument>(
        [&] { vec->getSegmentFeatureMap(); },
        "[SegmentedFeatureVector::getSegmentFeatureMap] Attempted to get segment feature map "
        "when store_segment_feature_map is false.");
  }
}

TEST(SegmentedFeatureVector, RejectsZeroRangeAndOverflowingSegments) {
  // A hashed vector needs a range of at least 1.
  EXPECT_THROW(HashedSegmentedFeatureVector(false, 0), std::invalid_argument);

  // Segment ends beyond 32 bits would wrap and place features in earlier segments.
  SegmentedSparseFeatureVector vec(false);
  vec.addFeatureSegment(std::numeric_limits<uint32_t>::max());
  vec.addSparseFeatureToSegment(std::numeric_limits<uint32_t>::max() - 1, 1.0F);
  // A second segment would end at 2^32, past the largest uint32 value, so it is refused, and the
  // feature already added stays as the only id.
  EXPECT_THROW(vec.addFeatureSegment(1), std::invalid_argument);
  EXPECT_EQ(idsOf(vec.toTarnVector()),
            (std::vector<uint32_t>{std::numeric_limits<uint32_t>::max() - 1}));
}

}  // namespace
}  // namespace lumora::dataset
