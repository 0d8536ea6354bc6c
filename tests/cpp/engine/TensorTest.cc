/*
 * Tests how Tensor lays out its storage and how each of its constructors fills it. Allocated dense
 * and sparse tensors keep one contiguous block each for ids, activations and gradients, with every
 * row a non-owning view into them, and they report a fixed nonzero count. convert moves vectors
 * out of a batch and copies vectors that are only views, copy packs a batch into contiguous
 * storage and leaves the batch intact, convertVector copies one vector, and fromArrays takes over
 * flat arrays that it splits by row lengths. These tensors report no fixed nonzero count. The
 * tests also cover the limits on allocation, the shared conversion checks, and the order of
 * topKIndexValuePairs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "lumora/engine/nn/Tensor.h"

namespace lumora::tarn::nn {
namespace {

using test::activationsOf;
using test::batchOf;
using test::idsOf;

// Returns true when the first n values are all exactly 0, so it checks that fresh storage is
// zeroed.
bool allZero(const float* values, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (values[i] != 0.0F) {
      return false;
    }
  }
  return true;
}

TEST(Tensor, DenseLayout) {
  TensorPtr tensor = Tensor::dense(4, 10);
  EXPECT_EQ(tensor->batchSize(), 4U);
  EXPECT_EQ(tensor->dim(), 10U);
  // A dense tensor reports dim as its nonzero count.
  EXPECT_EQ(tensor->nonzeros(), 10U);
  EXPECT_EQ(tensor->activeNeuronsPtr(), nullptr);
  ASSERT_NE(tensor->activationsPtr(), nullptr);
  // 4 rows of 10 values each means 40 zeroed activations.
  EXPECT_TRUE(allZero(tensor->activationsPtr(), 40));
  for (uint32_t row = 0; row < 4; row++) {
    const TarnVector& vector = tensor->getVector(row);
    EXPECT_EQ(vector.len, 10U);
    EXPECT_EQ(vector.active_neurons, nullptr);
    // The rows are views into the tensor's block and own no storage.
    EXPECT_FALSE(vector.owns_data);
    // Row r starts r × 10 values into the block.
    EXPECT_EQ(vector.activations, tensor->activationsPtr() + row * 10);
    ASSERT_NE(vector.gradients, nullptr);
    EXPECT_TRUE(allZero(vector.gradients, 10));
  }
  // The gradient storage is one block too: row 3 ends 40 elements after row 0 starts.
  EXPECT_EQ(tensor->getVector(3).gradients, tensor->getVector(0).gradients + 30);
}

TEST(Tensor, SparseWithAllNonzerosIsLaidOutAsDense) {
  // A nonzero count at or above dim, such as 10 or 15 with dim 10, gives the dense layout with no
  // ids.
  for (uint32_t nonzeros : {10U, 15U}) {
    TensorPtr tensor = Tensor::sparse(2, 10, nonzeros);
    // 15 is cut down to the dim of 10.
    EXPECT_EQ(tensor->nonzeros(), 10U);
    EXPECT_EQ(tensor->activeNeuronsPtr(), nullptr);
    for (uint32_t row = 0; row < 2; row++) {
      EXPECT_TRUE(tensor->getVector(row).isDense());
      EXPECT_EQ(tensor->getVector(row).len, 10U);
      EXPECT_EQ(tensor->getVector(row).activations, tensor->activationsPtr() + row * 10);
    }
  }
}

TEST(Tensor, SparseLayout) {
  // 3 rows of 5 nonzeros each give 15 ids, all starting at 0.
  TensorPtr tensor = Tensor::sparse(3, 100, 5);
  EXPECT_EQ(tensor->nonzeros(), 5U);
  const uint32_t* ids = tensor->activeNeuronsPtr();
  ASSERT_NE(ids, nullptr);
  for (uint32_t i = 0; i < 15; i++) {
    EXPECT_EQ(ids[i], 0U);
  }
  const TarnVector& row0 = tensor->getVector(0);
  const TarnVector& row2 = tensor->getVector(2);
  EXPECT_EQ(row2.len, 5U);
  EXPECT_FALSE(row2.isDense());
  // Row 2 starts 2 × 5 = 10 entries into each block.
  EXPECT_EQ(row2.active_neurons, ids + 10);
  EXPECT_EQ(row2.activations, tensor->activationsPtr() + 10);
  // Gradients use the same stride as ids and activations.
  EXPECT_EQ(row2.gradients, row0.gradients + 10);
  EXPECT_TRUE(allZero(row2.gradients, 5));
}

TEST(Tensor, AllocationLimits) {
  // Zero nonzeros are refused, whether asked for directly or given by a dense dim of 0.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { Tensor::sparse(3, 100, 0); }, "Cannot allocate tensor with 0 nonzeros.");
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { Tensor::dense(3, 0); }, "Cannot allocate tensor with 0 nonzeros.");
  // 65536 × 65536 = 2^32 wraps to 0 in 32 bits; it must fail before any allocation.
  EXPECT_THROW(Tensor::sparse(65536, 1U << 20, 65536), std::invalid_argument);
  // UINT32_MAX rows of UINT32_MAX values must be refused.
  EXPECT_THROW(Tensor::dense(UINT32_MAX, UINT32_MAX), std::invalid_argument);
  // Zero rows are allowed and allocate no storage.
  TensorPtr empty = Tensor::dense(0, 7);
  EXPECT_EQ(empty->batchSize(), 0U);
  EXPECT_EQ(empty->activationsPtr(), nullptr);
}

// One rejected batch: a label, a factory that rebuilds the vectors for each use, the dim, and the
// expected message.
struct ConversionErrorCase {
  std::string label;
  std::function<std::vector<TarnVector>()> vectors;
  uint32_t dim;
  std::string message;
};

TEST(Tensor, ConversionErrors) {
  auto sparse = [](std::vector<uint32_t> ids) {
    return TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F));
  };
  auto dense = [](uint32_t len) { return TarnVector::makeDenseVector(std::vector<float>(len, 1)); };
  // Each case must fail the same way in convert and copy.
  const std::vector<ConversionErrorCase> cases = {
      {"empty batch", [] { return std::vector<TarnVector>{}; }, 10,
       "Cannot convert empty batch to tensor."},
      {"empty vector then dense",
       [&] {
         std::vector<TarnVector> v;
         // An empty sparse vector still counts as sparse, so a dense vector after it mismatches.
         v.push_back(sparse({}));
         v.push_back(dense(10));
         return v;
       },
       10, "All vectors in batch must have same sparsity to convert to tensor."},
      {"dense then sparse",
       [&] {
         std::vector<TarnVector> v;
         v.push_back(dense(10));
         v.push_back(sparse({1}));
         return v;
       },
       10, "All vectors in batch must have same sparsity to convert to tensor."},
      {"gradients",
       [] {
         std::vector<TarnVector> v;
         // A dense vector of length 2 that carries gradients.
         v.emplace_back(2, /* is_dense= */ true, /* has_gradients= */ true);
         return v;
       },
       2, "Cannot convert vector with gradients to tensor."},
      {"dense length",
       [&] {
         std::vector<TarnVector> v;
         // A dense vector must have a length equal to dim, so 8 against 9 fails.
         v.push_back(dense(8));
         return v;
       },
       9, "All dense vectors must have the same length to convert to tensor."},
      {"sparse index",
       [&] {
         std::vector<TarnVector> v;
         v.push_back(sparse({3}));
         // Ids must be below dim, so 10 is reported first, ahead of 11.
         v.push_back(sparse({2, 10, 11}));
         return v;
       },
       10, "Found sparse index 10 that exceeded dimension 10."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lumora::test::expectThrowsMessage<std::invalid_argument>(
        [&] { Tensor::convert(batchOf(c.vectors()), c.dim); }, c.message);
    lumora::test::expectThrowsMessage<std::invalid_argument>(
        [&] { Tensor::copy(batchOf(c.vectors()), c.dim); }, c.message);
    // A rejected batch is left as it was.
    TarnBatch batch = batchOf(c.vectors());
    // Held so the test can see the batch keep its vectors after the failed convert.
    uint32_t size = batch.getBatchSize();
    EXPECT_THROW(Tensor::convert(std::move(batch), c.dim), std::invalid_argument);
    EXPECT_EQ(batch.getBatchSize(), size);
  }
  std::vector<TarnVector> ok;
  ok.push_back(dense(8));
  // A dense vector whose length equals dim converts.
  EXPECT_EQ(Tensor::convert(batchOf(std::move(ok)), 8)->batchSize(), 1U);
}

TEST(Tensor, ConvertMovesTheVectors) {
  std::vector<float> view_values = {4, 5};
  std::vector<TarnVector> vectors;
  vectors.push_back(TarnVector::makeSparseVector({1, 3}, {0.5, 1.5}));
  // A view over values it does not own, with length 0.
  vectors.push_back(TarnVector(nullptr, view_values.data(), nullptr, 0));
  vectors.push_back(TarnVector::makeSparseVector({7}, {2.5}));
  const float* moved_activations = vectors[0].activations;
  TarnBatch batch = batchOf(std::move(vectors));

  TensorPtr tensor = Tensor::convert(std::move(batch), 8);
  // The batch is emptied because its vectors were moved into the tensor.
  EXPECT_EQ(batch.getBatchSize(), 0U);
  EXPECT_EQ(tensor->batchSize(), 3U);
  // Converted rows can differ in length, so the tensor has no fixed nonzero count and no
  // contiguous blocks.
  EXPECT_FALSE(tensor->nonzeros().has_value());
  EXPECT_EQ(tensor->activationsPtr(), nullptr);
  EXPECT_EQ(tensor->activeNeuronsPtr(), nullptr);
  for (uint32_t row = 0; row < 3; row++) {
    EXPECT_TRUE(tensor->getVector(row).owns_data);
  }
  // Moved, not copied.
  EXPECT_EQ(tensor->getVector(0).activations, moved_activations);
  // The third row, after the view, still keeps its id 7.
  EXPECT_EQ(idsOf(tensor->getVector(2)), std::vector<uint32_t>({7}));
}

TEST(Tensor, ConvertCopiesViews) {
  std::vector<uint32_t> ids = {2, 4};
  std::vector<float> values = {0.25, 0.75};
  std::vector<TarnVector> vectors;
  // A sparse view over ids and values owned by the test.
  vectors.emplace_back(ids.data(), values.data(), nullptr, 2);
  TensorPtr tensor = Tensor::convert(batchOf(std::move(vectors)), 5);
  const TarnVector& row = tensor->getVector(0);
  EXPECT_TRUE(row.owns_data);
  // The view was copied into storage the row owns, away from the test's arrays.
  EXPECT_NE(row.activations, values.data());
  EXPECT_EQ(idsOf(row), ids);
  EXPECT_EQ(activationsOf(row), values);
}

TEST(Tensor, CopyMakesContiguousStorage) {
  std::vector<TarnVector> vectors;
  vectors.push_back(TarnVector::makeSparseVector({1, 9}, {0.1F, 0.9F}));
  vectors.push_back(TarnVector::makeSparseVector({0, 5, 2}, {1, 2, 3}));
  TarnBatch batch = batchOf(std::move(vectors));

  // copy reads the batch without moving from it, so the batch keeps both vectors.
  TensorPtr tensor = Tensor::copy(batch, 10);
  EXPECT_EQ(batch.getBatchSize(), 2U);
  EXPECT_EQ(batch[1].len, 3U);
  EXPECT_FALSE(tensor->nonzeros().has_value());
  const uint32_t* ids = tensor->activeNeuronsPtr();
  const float* values = tensor->activationsPtr();
  // The rows are packed back to back: row 1 starts at 2, the length of row 0.
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 5), std::vector<uint32_t>({1, 9, 0, 5, 2}));
  EXPECT_EQ(std::vector<float>(values, values + 5), std::vector<float>({0.1F, 0.9F, 1, 2, 3}));
  EXPECT_EQ(tensor->getVector(1).active_neurons, ids + 2);
  EXPECT_EQ(tensor->getVector(1).activations, values + 2);
  // Copied rows carry no gradients and point into the tensor's blocks instead of owning storage.
  EXPECT_EQ(tensor->getVector(1).gradients, nullptr);
  EXPECT_FALSE(tensor->getVector(1).owns_data);

  std::vector<TarnVector> dense_vectors;
  dense_vectors.push_back(TarnVector::makeDenseVector({1, 2, 3}));
  dense_vectors.push_back(TarnVector::makeDenseVector({4, 5, 6}));
  TensorPtr dense = Tensor::copy(batchOf(std::move(dense_vectors)), 3);
  EXPECT_EQ(dense->activeNeuronsPtr(), nullptr);
  EXPECT_TRUE(dense->getVector(1).isDense());
  EXPECT_EQ(activationsOf(dense->getVector(1)), std::vector<float>({4, 5, 6}));
}

TEST(Tensor, ConvertVectorKeepsTheSource) {
  TarnVector vector = TarnVector::makeSparseVector({3}, {0.5});
  // The source vector is copied: it keeps its length and its activations stay at their old
  // address.
  TensorPtr tensor = Tensor::convertVector(vector, 4);
  EXPECT_EQ(tensor->batchSize(), 1U);
  EXPECT_NE(tensor->getVector(0).activations, vector.activations);
  EXPECT_EQ(vector.len, 1U);
  EXPECT_EQ(idsOf(tensor->getVector(0)), std::vector<uint32_t>({3}));
  // With dim 3, id 3 is out of range.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { Tensor::convertVector(vector, 3); }, "Found sparse index 3 that exceeded dimension 3.");
}

TEST(Tensor, FromArraysTakesTheArraysOver) {
  std::vector<uint32_t> ids = {1, 2, 3, 4, 5};
  std::vector<float> values = {1, 2, 3, 4, 5};
  const float* values_data = values.data();
  // The values are taken over in place, as the matching pointer shows.
  TensorPtr tensor = Tensor::fromArrays(std::move(ids), std::move(values), {2, 0, 3}, 6);
  EXPECT_EQ(tensor->activationsPtr(), values_data);
  EXPECT_EQ(tensor->batchSize(), 3U);
  // The row lengths {2, 0, 3} give rows {1, 2}, {} and {3, 4, 5}.
  EXPECT_EQ(tensor->getVector(1).len, 0U);
  EXPECT_EQ(idsOf(tensor->getVector(2)), std::vector<uint32_t>({3, 4, 5}));
  EXPECT_EQ(tensor->getVector(2).gradients, nullptr);

  // With no ids, the rows are dense with the given lengths: {1, 2} and {3, 4}.
  TensorPtr dense = Tensor::fromArrays({}, {1, 2, 3, 4}, {2, 2}, 2);
  EXPECT_TRUE(dense->getVector(1).isDense());
  EXPECT_EQ(activationsOf(dense->getVector(1)), std::vector<float>({3, 4}));
}

TEST(Tensor, TopKIndexValuePairs) {
  std::vector<TarnVector> vectors;
  vectors.push_back(TarnVector::makeSparseVector({4, 7, 9}, {0.5, 0.9, 0.5}));
  vectors.push_back(TarnVector::makeSparseVector({1, 2, 3}, {0.3, 0.2, 0.1}));
  TensorPtr tensor = Tensor::convert(batchOf(std::move(vectors)), 10);

  // Each row gives k pairs from largest down, and the rows are concatenated; of row 0's two 0.5
  // entries, id 9 comes before id 4.
  auto [ids, values] = tensor->topKIndexValuePairs(2);
  EXPECT_EQ(ids, std::vector<uint32_t>({7, 9, 1, 2}));
  EXPECT_EQ(values, std::vector<float>({0.9F, 0.5F, 0.3F, 0.2F}));

  auto [wide_ids, wide_values] = tensor->topKIndexValuePairs(5);
  // When k is larger than a row, the missing pairs come first as id 0 with value 0, followed by
  // the row's entries from largest down.
  EXPECT_EQ(wide_ids, std::vector<uint32_t>({0, 0, 7, 9, 4, 0, 0, 1, 2, 3}));
  EXPECT_EQ(wide_values, std::vector<float>({0, 0, 0.9F, 0.5F, 0.5F, 0, 0, 0.3F, 0.2F, 0.1F}));

  TensorPtr dense = Tensor::dense(1, 4);
  dense->getVector(0).activations[2] = 1;
  // Of the zeros tied after position 2, position 3 is the one returned.
  EXPECT_EQ(dense->topKIndexValuePairs(2).first, std::vector<uint32_t>({2, 3}));
}

}  // namespace
}  // namespace lumora::tarn::nn
