/*
 * Tests TarnVector, a dense or sparse activation vector that either owns its arrays or borrows
 * them from the caller, through construction, lookup, top-k and threshold selection, gradient
 * zeroing, binary save and load, and copy and move. Dense vectors have no id array and use
 * positions as ids, while sparse vectors pair each activation with an id. Loads go through
 * archive::loadBinary, and every load that fails must leave the target's previous contents as they
 * were. A literal reference version of threshold selection is checked against
 * getThresholdedNeurons on random inputs full of ties.
 */
#include "lumora/module/TarnVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/module/archive_utils.h"

namespace lumora {
namespace {

std::vector<float> activationsOf(const TarnVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

// Reads len ids, so it is only used on sparse vectors, whose active_neurons array is set.
std::vector<uint32_t> idsOf(const TarnVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

std::string savedBytes(const TarnVector& vector) {
  std::ostringstream out;
  archive::saveBinary(vector, out);
  return out.str();
}

TarnVector loaded(const std::string& bytes) {
  TarnVector vector;
  std::istringstream in(bytes);
  archive::loadBinary(vector, in);
  return vector;
}

std::string bytesOf(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The selection written exactly as defined: stable sort of every position, then a walk.
std::vector<uint32_t> literalThresholded(const TarnVector& vector, float threshold,
                                         bool return_at_least_one, uint32_t max_count) {
  // A stable sort keeps equal activations in position order, so ties go to the earlier position.
  // For example, {0.1, 0.7, 0.7, 0.3} sorts to positions 1, 2, 3, 0.
  std::vector<uint32_t> order(vector.len);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return vector.activations[a] > vector.activations[b];
  });
  auto id = [&](uint32_t pos) { return vector.isDense() ? pos : vector.active_neurons[pos]; };
  std::vector<uint32_t> result;
  for (uint32_t pos : order) {
    // Stopping at the first activation below the threshold is enough because the order is
    // descending.
    if (vector.activations[pos] < threshold) {
      break;
    }
    // The cap is checked before pushing and returns at once, so with max_count 0 any activation
    // that meets the threshold ends the walk with nothing selected and skips the fallback.
    if (result.size() == max_count) {
      return result;
    }
    result.push_back(id(pos));
  }
  // The fallback adds only the strongest neuron, the earliest one on ties, when no activation met
  // the threshold; an empty vector gets nothing.
  if (return_at_least_one && result.empty() && !order.empty()) {
    result.push_back(id(order[0]));
  }
  return result;
}

TEST(TarnVector, ConstructionKinds) {
  TarnVector empty;
  EXPECT_EQ(empty.len, 0U);
  // A default vector owns its (empty) storage and counts as sparse, printed as "[]".
  EXPECT_TRUE(empty.owns_data);
  EXPECT_FALSE(empty.isDense());
  EXPECT_EQ(empty.toString(), "[]");

  TarnVector sized(3, /* is_dense= */ true, /* has_gradients= */ true);
  EXPECT_TRUE(sized.isDense());
  EXPECT_TRUE(sized.hasGradients());
  // Dense vectors have no id array.
  EXPECT_EQ(sized.active_neurons, nullptr);

  uint32_t ids[] = {4, 2};
  float values[] = {1, 2};
  // Passing the caller's arrays makes a non-owning view, and a null gradient pointer means no
  // gradients.
  TarnVector view(ids, values, nullptr, 2);
  EXPECT_FALSE(view.owns_data);
  EXPECT_FALSE(view.isDense());
  EXPECT_FALSE(view.hasGradients());

  TarnVector single = TarnVector::singleElementSparseVector(9, 0.5);
  EXPECT_EQ(single.toString(), "[(9, 0.5)]");
  EXPECT_EQ(TarnVector::makeDenseVector({1, 0.25}).toString(), "[1, 0.25]");
}

TEST(TarnVector, UnequalSparseListsThrow) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { TarnVector::makeSparseVector({1, 2, 3}, {0.5, 0.5}); },
      "Sparse vector indices and values must have the same length, but got 3 indices and 2 "
      "values.");
}

TEST(TarnVector, SparseLookupPrintAndSort) {
  TarnVector vector = TarnVector::makeSparseVector({7, 3}, {0.1, 0.9});
  EXPECT_EQ(vector.toString(), "[(7, 0.1), (3, 0.9)]");

  // Sparse lookup returns the position of the id in the arrays, not the id itself: id 3 is at
  // position 1.
  FoundActiveNeuron found = vector.findActiveNeuron(3);
  EXPECT_EQ(found.pos, 1U);
  EXPECT_FLOAT_EQ(found.activation, 0.9);
  FoundActiveNeuron missing = vector.findActiveNeuron(5);
  EXPECT_FALSE(missing.pos.has_value());
  // A missing id yields no position and an activation of 0.
  EXPECT_EQ(missing.activation, 0);

  // Sorting orders by id and moves each activation with its id.
  vector.sortActiveNeurons();
  EXPECT_EQ(idsOf(vector), (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(activationsOf(vector), (std::vector<float>{0.9, 0.1}));
}

TEST(TarnVector, DenseLookup) {
  TarnVector vector = TarnVector::makeDenseVector({0.5, 0.25});
  FoundActiveNeuron found = vector.findActiveNeuron(1);
  EXPECT_EQ(found.pos, 1U);
  EXPECT_EQ(found.activation, 0.25);
  // In a dense vector the id is the position, so id 2 in a length-2 vector is not found.
  EXPECT_FALSE(vector.findActiveNeuron(2).pos.has_value());
}

TEST(TarnVector, TopKAndArgmax) {
  TarnVector vector = TarnVector::makeDenseVector({0.5, 0.5, 0.1});

  TopKActivationsQueue top1 = vector.topKNeurons(1);
  ASSERT_EQ(top1.size(), 1U);
  // With k = 1 the tie between ids 0 and 1 keeps id 1, while getHighestActivationId below picks id
  // 0.
  EXPECT_EQ(top1.top(), std::make_pair(0.5F, 1U));

  TopKActivationsQueue top5 = vector.topKNeurons(5);
  std::vector<std::pair<float, uint32_t>> popped;
  for (; !top5.empty(); top5.pop()) {
    popped.push_back(top5.top());
  }
  // The queue pops from the weakest kept entry to the strongest; equal activations pop the lower
  // id first, and asking for more than len returns every neuron.
  EXPECT_EQ(popped, (std::vector<std::pair<float, uint32_t>>{{0.1, 2}, {0.5, 0}, {0.5, 1}}));
  EXPECT_TRUE(vector.topKNeurons(0).empty());

  EXPECT_EQ(vector.getHighestActivationId(), 0U);
  EXPECT_EQ(TarnVector::makeSparseVector({8, 6}, {0.2, 0.4}).getHighestActivationId(), 6U);
}

TEST(TarnVector, ThresholdedNeuronCases) {
  struct Case {
    float threshold;
    bool return_at_least_one;
    uint32_t max_count;
    std::vector<uint32_t> expected;
  };
  // Traced on {0.1, 0.7, 0.7, 0.3}: threshold 0.5 walks positions 1, 2 and stops at 0.3; at 0.8
  // nothing passes unless at-least-one adds position 1; a cap of 1 keeps only position 1; at 0.7
  // both equal activations pass since the test is "below".
  std::vector<Case> cases = {
      {0.5, false, 10, {1, 2}},
      {0.8, false, 10, {}},
      {0.8, true, 10, {1}},
      {0.5, false, 1, {1}},
      // The cap returns before the fallback: nothing even with at-least-one set.
      {0.5, true, 0, {}},
      {0.7, false, 10, {1, 2}},
  };
  TarnVector vector = TarnVector::makeDenseVector({0.1, 0.7, 0.7, 0.3});
  for (const Case& c : cases) {
    EXPECT_EQ(vector.getThresholdedNeurons(c.threshold, c.return_at_least_one, c.max_count),
              c.expected)
        << "threshold " << c.threshold << " at_least_one " << c.return_at_least_one
        << " max_count " << c.max_count;
  }
  // An empty vector returns nothing even when asked for at least one.
  EXPECT_TRUE(TarnVector().getThresholdedNeurons(0, true, 10).empty());
}

TEST(TarnVector, ThresholdedNeuronsMatchStableSortOnTies) {
  std::mt19937 rng(17);
  // Few distinct levels force many ties, and drawing the threshold from the same levels puts it
  // exactly on activations, which tests the strict "below" comparison.
  const std::vector<float> levels = {-1, 0, 0.25, 0.5, 0.75, 1};
  std::uniform_int_distribution<size_t> level(0, levels.size() - 1);
  std::uniform_int_distribution<uint32_t> length(0, 40);
  // Ids are drawn from 0..30 while lengths reach 40, so sparse vectors can repeat ids.
  std::uniform_int_distribution<uint32_t> neuron(0, 30);
  std::uniform_real_distribution<float> uniform(-1.5, 1.5);
  std::uniform_int_distribution<uint32_t> coin(0, 1);
  // The counts include 0, which returns before the fallback, and 1000, which never caps.
  std::vector<uint32_t> max_counts = {0, 1, 2, 3, 5, 10, 1000};
  std::uniform_int_distribution<size_t> max_count_index(0, max_counts.size() - 1);

  for (int trial = 0; trial < 1000; trial++) {
    uint32_t len = length(rng);
    std::vector<float> values(len);
    std::vector<uint32_t> ids(len);
    for (uint32_t i = 0; i < len; i++) {
      values[i] = levels[level(rng)];
      ids[i] = neuron(rng);
    }
    TarnVector vector = coin(rng) == 1 ? TarnVector::makeDenseVector(values)
                                       : TarnVector::makeSparseVector(ids, values);
    float threshold = coin(rng) == 1 ? levels[level(rng)] : uniform(rng);
    bool at_least_one = coin(rng) == 1;
    uint32_t max_count = max_counts[max_count_index(rng)];
    ASSERT_EQ(vector.getThresholdedNeurons(threshold, at_least_one, max_count),
              literalThresholded(vector, threshold, at_least_one, max_count))
        << "trial " << trial << ": " << vector.toString() << " threshold " << threshold
        << " at_least_one " << at_least_one << " max_count " << max_count;
  }
}

TEST(TarnVector, ZeroOutGradients) {
  TarnVector vector(3, /* is_dense= */ true, /* has_gradients= */ true);
  std::fill_n(vector.gradients, 3, 2.0F);
  vector.zeroOutGradients();
  EXPECT_EQ(std::vector<float>(vector.gradients, vector.gradients + 3),
            (std::vector<float>{0, 0, 0}));
  // Zeroing gradients on a vector without them throws instead of doing nothing.
  EXPECT_THROW(TarnVector::makeDenseVector({1}).zeroOutGradients(), std::runtime_error);
}

TEST(TarnVector, SavedBytes) {
  // These fix the exact serialized bytes of an empty, a dense and a sparse vector, so any change
  // to the layout fails here.
  EXPECT_EQ(savedBytes(TarnVector()), bytesOf({0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(savedBytes(TarnVector::makeDenseVector({1, 2})),
            bytesOf({0x02, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40}));
  EXPECT_EQ(savedBytes(TarnVector::makeSparseVector({5}, {1})),
            bytesOf({0x01, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0, 0x80, 0x3f}));
}

TEST(TarnVector, RoundTrips) {
  uint32_t ids[] = {9, 4};
  float values[] = {0.5, -1};
  float grads[] = {0.25, 3};
  TarnVector view(ids, values, grads, 2);
  // Loading always allocates owned arrays, even when the saved vector was a view, and gradients
  // survive the round trip.
  TarnVector copy = loaded(savedBytes(view));
  EXPECT_TRUE(copy.owns_data);
  EXPECT_NE(copy.activations, values);
  EXPECT_EQ(idsOf(copy), (std::vector<uint32_t>{9, 4}));
  EXPECT_EQ(activationsOf(copy), (std::vector<float>{0.5, -1}));
  ASSERT_TRUE(copy.hasGradients());
  EXPECT_EQ(std::vector<float>(copy.gradients, copy.gradients + 2), (std::vector<float>{0.25, 3}));

  TarnVector dense = loaded(savedBytes(TarnVector::makeDenseVector({1, 2})));
  EXPECT_TRUE(dense.isDense());
  EXPECT_EQ(dense.active_neurons, nullptr);
  EXPECT_FALSE(dense.hasGradients());
  EXPECT_EQ(activationsOf(dense), (std::vector<float>{1, 2}));

  TarnVector empty = loaded(savedBytes(TarnVector()));
  EXPECT_EQ(empty.len, 0U);
  // An empty saved vector loads as sparse with a non-null id array, unlike a dense vector, whose
  // id pointer stays null.
  EXPECT_NE(empty.active_neurons, nullptr);
  EXPECT_FALSE(empty.isDense());
}

// A corrupt length must fail on the count check, not by allocating 48 GB first.
TEST(TarnVector, LoadRejectsBadInputAndKeepsContents) {
  TarnVector vector = TarnVector::makeSparseVector({1, 2}, {0.5, 0.25});
  std::string huge = bytesOf({0xff, 0xff, 0xff, 0xff, 1, 1, 0, 0, 0, 0, 0, 0});
  std::istringstream huge_in(huge);
  // A count that is too large must be rejected by the check before any array is sized for it.
  EXPECT_THROW(archive::loadBinary(vector, huge_in), std::runtime_error);

  test::expectThrowsMessage<std::runtime_error>(
      [&] {
        std::istringstream in(bytesOf({1, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
        archive::loadBinary(vector, in);
      },
      "Unable to load TarnVector: field 'is_sparse' holds 2, not a bool.");
  std::istringstream bad_gradients(bytesOf({0, 0, 0, 0, 1, 7}));
  // A gradient flag byte that is not a valid bool is rejected as well.
  EXPECT_THROW(archive::loadBinary(vector, bad_gradients), std::runtime_error);

  std::istringstream truncated(bytesOf({1, 0, 0, 0, 0}));
  // Input that ends before the fields are complete throws instead of loading a partial vector.
  EXPECT_THROW(archive::loadBinary(vector, truncated), std::runtime_error);

  // None of the failed loads changed the vector.
  EXPECT_EQ(vector.toString(), "[(1, 0.5), (2, 0.25)]");
}

TEST(TarnVector, CopyMoveAndSelfAssignment) {
  uint32_t ids[] = {3, 1};
  float values[] = {0.5, 0.25};
  float grads[] = {1, 2};
  TarnVector view(ids, values, grads, 2);

  // Copying a view gives owned arrays, so the write below leaves the caller's values untouched.
  TarnVector copy(view);
  EXPECT_TRUE(copy.owns_data);
  EXPECT_NE(copy.active_neurons, ids);
  copy.activations[0] = 9;
  EXPECT_EQ(values[0], 0.5);
  // copy() of a dense vector keeps it dense, with no id array.
  EXPECT_EQ(TarnVector::makeDenseVector({1}).copy().active_neurons, nullptr);

  TarnVector assigned = TarnVector::makeDenseVector({7, 8, 9});
  // Assigning a view over an owning dense vector replaces its contents with owned copies of the
  // view's arrays.
  assigned = view;
  EXPECT_TRUE(assigned.owns_data);
  EXPECT_EQ(assigned.toString(), "[(3, 0.5), (1, 0.25)]");

  TarnVector& alias = assigned;
  // Self-assignment and self-move must leave the contents intact.
  assigned = alias;
  EXPECT_EQ(assigned.toString(), "[(3, 0.5), (1, 0.25)]");
  assigned = std::move(alias);
  EXPECT_EQ(assigned.toString(), "[(3, 0.5), (1, 0.25)]");

  TarnVector moved(std::move(copy));
  // A moved-from vector is left empty with null activations.
  EXPECT_EQ(copy.len, 0U);
  EXPECT_EQ(copy.activations, nullptr);
  EXPECT_EQ(moved.activations[0], 9);

  // Moving a view keeps it a view: the target must not free the caller's arrays.
  TarnVector moved_view = TarnVector::makeDenseVector({1});
  moved_view = std::move(view);
  EXPECT_FALSE(moved_view.owns_data);
  EXPECT_EQ(moved_view.activations, values);
  // The source view is emptied, so only the target still refers to the caller's arrays.
  EXPECT_EQ(view.activations, nullptr);
}

}  // namespace
}  // namespace lumora
