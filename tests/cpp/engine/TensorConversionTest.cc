/*
 * Tests convertDatasets, convertBatch and convertVectors, which turn datasets, batches or single
 * vectors into TensorLists with one tensor per source, each tensor taking the dim given for that
 * source. sparseDataset and denseDataset build small in-memory datasets of two vectors per batch,
 * with values that reveal which batch and vector each row came from. batchSizes reads back how
 * many vectors each batch still holds: a size of 0 shows that conversion moved the vectors out,
 * and the original size shows they were copied or never touched. Checks on argument counts run
 * before any batch is converted. An error inside one batch is rethrown only after the parallel
 * loop has finished the other batches.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/nn/tensor_conversion.h"

namespace lumora::tarn::nn {
namespace {

using lumora::dataset::InMemoryDataset;
using lumora::dataset::InMemoryDatasetPtr;
using test::activationsOf;
using test::idsOf;

// `num_batches` batches of 2 sparse vectors; vector v of batch b has the single id b·2 + v
// (plus 100 in batch `bad_batch`), with value equal to that id.
InMemoryDatasetPtr sparseDataset(uint32_t num_batches, uint32_t bad_batch = UINT32_MAX) {
  std::vector<TarnBatch> batches;
  for (uint32_t b = 0; b < num_batches; b++) {
    std::vector<TarnVector> vectors;
    for (uint32_t v = 0; v < 2; v++) {
      // In bad_batch the ids gain 100, so with dim 10 batch 2 holds 104 and 105, which are out of
      // range.
      uint32_t id = b * 2 + v + (b == bad_batch ? 100 : 0);
      vectors.push_back(TarnVector::makeSparseVector({id}, {static_cast<float>(id)}));
    }
    batches.emplace_back(std::move(vectors));
  }
  return std::make_shared<InMemoryDataset>(std::move(batches));
}

InMemoryDatasetPtr denseDataset(uint32_t num_batches, uint32_t dim) {
  std::vector<TarnBatch> batches;
  for (uint32_t b = 0; b < num_batches; b++) {
    std::vector<TarnVector> vectors;
    for (uint32_t v = 0; v < 2; v++) {
      // Every value in batch b is b + 0.5, so a converted row shows which batch it came from.
      vectors.push_back(TarnVector::makeDenseVector(std::vector<float>(dim, b + 0.5F)));
    }
    batches.emplace_back(std::move(vectors));
  }
  return std::make_shared<InMemoryDataset>(std::move(batches));
}

// Reads each batch's remaining vector count, which drops to 0 when a conversion moved the batch's
// vectors out.
std::vector<uint32_t> batchSizes(const InMemoryDataset& dataset) {
  std::vector<uint32_t> sizes;
  for (const TarnBatch& batch : dataset) {
    sizes.push_back(batch.getBatchSize());
  }
  return sizes;
}

TEST(TensorConversion, DatasetsBecomeOneListPerBatch) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    InMemoryDatasetPtr inputs = denseDataset(3, 4);
    InMemoryDatasetPtr labels = sparseDataset(3);
    // The flag picks between copying each batch and moving its vectors into the tensor.
    std::vector<TensorList> lists = convertDatasets({inputs, labels}, {4, 10}, copy);
    ASSERT_EQ(lists.size(), 3U);
    for (uint32_t b = 0; b < 3; b++) {
      ASSERT_EQ(lists[b].size(), 2U);
      EXPECT_EQ(lists[b][0]->dim(), 4U);
      EXPECT_EQ(lists[b][1]->dim(), 10U);
      EXPECT_EQ(activationsOf(lists[b][0]->getVector(1)), std::vector<float>(4, b + 0.5F));
      EXPECT_EQ(idsOf(lists[b][1]->getVector(1)), std::vector<uint32_t>({b * 2 + 1}));
      // Copies are contiguous storage; converted rows own what they took over.
      EXPECT_EQ(lists[b][1]->activeNeuronsPtr() != nullptr, copy);
    }
    // Copying leaves every batch with its 2 vectors, while moving empties each batch.
    std::vector<uint32_t> expected_sizes =
        copy ? std::vector<uint32_t>{2, 2, 2} : std::vector<uint32_t>{0, 0, 0};
    EXPECT_EQ(batchSizes(*inputs), expected_sizes);
    EXPECT_EQ(batchSizes(*labels), expected_sizes);
  }
  // An empty list of datasets gives an empty list of TensorLists and does not throw.
  EXPECT_TRUE(convertDatasets({}, {}, false).empty());
}

TEST(TensorConversion, DatasetChecksRunBeforeConverting) {
  InMemoryDatasetPtr three = sparseDataset(3);
  InMemoryDatasetPtr four = sparseDataset(4);
  // Three batches against four fails the batch-count check.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { convertDatasets({three, four}, {100, 100}, false); },
      "Expected all datasets to have the same number of batches for conversion.");
  // One dim for two datasets fails the dims check.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { convertDatasets({three, three}, {100}, false); },
      "Expected number of dimensions to match the number of datasets, but found 1 dims and 2 "
      "datasets.");
  // Both checks threw before converting, so every batch still holds its 2 vectors.
  EXPECT_EQ(batchSizes(*three), std::vector<uint32_t>({2, 2, 2}));
  EXPECT_EQ(batchSizes(*four), std::vector<uint32_t>({2, 2, 2, 2}));
}

TEST(TensorConversion, ErrorsAreRethrownAfterTheLoop) {
  // Runs once serially and once with every thread, so the rethrow is checked in both cases.
  const int all_threads = omp_get_max_threads();
  for (int num_threads : {1, all_threads}) {
    SCOPED_TRACE(num_threads);
    omp_set_num_threads(num_threads);
    // Batch 3 of 5 of the first dataset holds ids 104 and 105, beyond dim 10.
    InMemoryDatasetPtr first = sparseDataset(5, 2);
    InMemoryDatasetPtr second = sparseDataset(5);
    lumora::test::expectThrowsMessage<std::invalid_argument>(
        [&] { convertDatasets({first, second}, {10, 10}, false); },
        "Found sparse index 104 that exceeded dimension 10.");
    // The failing batch stays; every other conversion, including the second dataset's batch
    // after the failure, went on.
    EXPECT_EQ(batchSizes(*first), std::vector<uint32_t>({0, 0, 2, 0, 0}));
    EXPECT_EQ(batchSizes(*second), std::vector<uint32_t>({0, 0, 0, 0, 0}));
  }
  // Restores the thread count so later tests run with the default.
  omp_set_num_threads(all_threads);
}

TEST(TensorConversion, BatchesAndVectors) {
  std::vector<TarnBatch> batches;
  batches.push_back((*sparseDataset(1))[0]);
  batches.push_back((*denseDataset(1, 3))[0]);
  // Each batch becomes one tensor, the sparse one with dim 5 and the dense one with dim 3, each
  // with the batch's 2 rows.
  TensorList tensors = convertBatch(std::move(batches), {5, 3});
  ASSERT_EQ(tensors.size(), 2U);
  EXPECT_EQ(batches[0].getBatchSize(), 0U);
  EXPECT_EQ(batches[1].getBatchSize(), 0U);
  EXPECT_EQ(tensors[1]->batchSize(), 2U);

  std::vector<TarnVector> vectors;
  vectors.push_back(TarnVector::makeSparseVector({2}, {0.5}));
  vectors.push_back(TarnVector::makeDenseVector({1, 2}));
  // Each vector becomes a one-row tensor, the sparse one with dim 3 and the dense one with dim 2.
  TensorList one_row = convertVectors(vectors, {3, 2});
  ASSERT_EQ(one_row.size(), 2U);
  EXPECT_EQ(one_row[0]->batchSize(), 1U);
  // The source vectors are left whole: the sparse one keeps its length, and the dense row's
  // activations live at a new address.
  EXPECT_EQ(vectors[0].len, 1U);
  EXPECT_NE(one_row[1]->getVector(0).activations, vectors[1].activations);

  // Both functions require exactly one dim per batch or per vector.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { convertBatch({}, {3}); },
      "Expected number of dimensions to match the number of batches.");
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { convertVectors(vectors, {3}); },
      "Expected number of dimensions to match the number of vectors.");
}

}  // namespace
}  // namespace lumora::tarn::nn
