/*
 * Exercises VectorBuffer, which holds rows of corresponding vectors (one per dataset) and hands
 * them back through pop, either in insertion order or in an order fixed by the seed. makeRow gives
 * every vector in a row the same base value plus 100 per dataset. popAll drains the buffer and
 * checks that offset, so the tests catch any row that is split or mixed with another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/vectors/VectorBuffer.h"

namespace lumora::dataset {
namespace {

/// Row `value`: one single-entry dense vector per dataset, dataset d holding value + 100 × d.
std::vector<TarnVector> makeRow(uint32_t value, size_t num_datasets) {
  std::vector<TarnVector> row;
  for (size_t d = 0; d < num_datasets; d++) {
    row.push_back(TarnVector::makeDenseVector({static_cast<float>(value + 100 * d)}));
  }
  return row;
}

/// Pops everything, checking that each row's vectors stayed together; returns dataset 0's values.
std::vector<uint32_t> popAll(VectorBuffer& buffer) {
  std::vector<uint32_t> values;
  while (auto row = buffer.pop()) {
    for (size_t d = 0; d < row->size(); d++) {
      // Dataset d must hold dataset 0's value plus 100 × d; for example, row 3 with three datasets
      // reads 3, 103, 203.
      EXPECT_EQ((*row)[d].activations[0], (*row)[0].activations[0] + 100 * d);
    }
    values.push_back(static_cast<uint32_t>((*row)[0].activations[0]));
  }
  return values;
}

TEST(VectorBuffer, ShuffledOrderIsFixedBySeed) {
  for (size_t num_datasets : {1, 3}) {
    VectorBuffer buffer(/* shuffle= */ true, /* seed= */ 42, num_datasets);
    for (uint32_t i = 0; i < 10; i++) {
      buffer.insert(makeRow(i, num_datasets));
    }
    EXPECT_EQ(buffer.size(), 10);
    // The expected order is whatever seed 42 produces, and the test requires the same order for
    // one and for three datasets.
    EXPECT_EQ(popAll(buffer), (std::vector<uint32_t>{3, 8, 2, 4, 9, 0, 5, 6, 1, 7}));
    EXPECT_EQ(buffer.size(), 0);
  }
}

TEST(VectorBuffer, WithoutShuffleIsFirstInFirstOut) {
  VectorBuffer buffer(/* shuffle= */ false, /* seed= */ 42, 2);
  // Popping an empty buffer yields an empty optional rather than throwing.
  EXPECT_FALSE(buffer.pop().has_value());
  for (uint32_t i = 0; i < 5; i++) {
    buffer.insert(makeRow(i, 2));
  }
  EXPECT_EQ(popAll(buffer), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // The buffer still accepts rows after it has been drained.
  buffer.insert(makeRow(7, 2));
  EXPECT_EQ(popAll(buffer), (std::vector<uint32_t>{7}));
}

TEST(VectorBuffer, MovesVectorsWithoutCopying) {
  VectorBuffer buffer(/* shuffle= */ true, /* seed= */ 1, 1);
  std::vector<TarnVector> row = makeRow(5, 1);
  const float* storage = row[0].activations;
  buffer.insert(std::move(row));
  // Getting back the same activation pointer shows the row's storage was moved through insert and
  // pop.
  EXPECT_EQ(buffer.pop()->front().activations, storage);
}

TEST(VectorBuffer, RejectsBadWidths) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { VectorBuffer(false, 0, 0); },
      "The buffer must be for at least 1 dataset, but was constructed with a value of 0 for "
      "num_datasets.");
  VectorBuffer buffer(/* shuffle= */ true, /* seed= */ 0, 3);
  test::expectThrowsMessage<std::runtime_error>(
      [&] { buffer.insert(makeRow(0, 2)); },
      "[VectorBuffer::insert] Attempted to insert a different number of corresponding vectors "
      "than the buffer was configured with (the buffer was configured to track 3datasets, "
      "trying to insert 2).");
  // A rejected insert leaves the buffer empty.
  EXPECT_EQ(buffer.size(), 0);
}

}  // namespace
}  // namespace lumora::dataset
