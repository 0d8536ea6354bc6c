/*
 * Tests InMemoryDataset's constructor rules on batch sizes, indexing, and a save/load round trip,
 * including how load rejects truncated or corrupted files. It also tests the dense comparison
 * helpers and checkBatchSizeNotZero. makeBatches numbers the vectors one after another across
 * batches, so a vector's first activation equals its row index in the whole dataset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/loading/InMemoryDataset.h"

namespace lumora::dataset {
namespace {

/// A batch of `size` dense vectors; vector j holds {first + j, 2 × (first + j)}.
TarnBatch makeBatch(uint32_t size, float first = 0) {
  // For example, makeBatch(2, 4) gives the vectors {4, 8} and {5, 10}.
  std::vector<TarnVector> vectors;
  for (uint32_t j = 0; j < size; j++) {
    float value = first + static_cast<float>(j);
    vectors.push_back(TarnVector::makeDenseVector({value, 2 * value}));
  }
  return TarnBatch(std::move(vectors));
}

std::vector<TarnBatch> makeBatches(const std::vector<uint32_t>& sizes) {
  std::vector<TarnBatch> batches;
  // Each batch continues the count where the previous one stopped: the sizes {4, 4, 2} give
  // batches that start at 0, 4 and 8.
  float first = 0;
  for (uint32_t size : sizes) {
    batches.push_back(makeBatch(size, first));
    first += static_cast<float>(size);
  }
  return batches;
}

std::string readFile(const std::string& path) {
  // Binary mode returns the exact bytes, which the corruption test edits at fixed offsets.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(InMemoryDataset, AcceptsEqualBatchesAndAShorterLast) {
  InMemoryDataset dataset(makeBatches({4, 4, 2}));
  EXPECT_EQ(dataset.batchSize(), 4);
  EXPECT_EQ(dataset.len(), 10);
  EXPECT_EQ(dataset.numBatches(), 3);
  // Batch 2 starts at row 8, so its vector 1 holds 9.
  EXPECT_EQ(dataset.at(2)[1].activations[0], 9);
  EXPECT_THROW(dataset.at(3), std::out_of_range);

  InMemoryDataset single(makeBatches({3}));
  EXPECT_EQ(single.batchSize(), 3);
  EXPECT_EQ(single.len(), 3);
}

TEST(InMemoryDataset, RejectsBadBatchSizes) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::string message;
  };
  // Each case trips a different constructor check: no batches, an empty first batch, unequal
  // batches before the last, a last batch larger than the rest, and an empty last batch.
  std::vector<Case> cases = {
      {{}, "Must pass in at least one batch to the dataset constructor but found 0."},
      {{0}, "The first batch was found to have an invalid length of 0."},
      {{4, 3, 2}, "All batches but the last batch must have the same size."},
      {{4, 5},
       "The last batch in the dataset is larger than the others, when it should be equal to or "
       "smaller than them in length."},
      {{4, 0}, "The last batch was found to have an invalid length of 0."},
  };
  for (const Case& c : cases) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { InMemoryDataset dataset(makeBatches(c.sizes)); }, c.message);
  }
}

TEST(InMemoryDataset, SaveThenLoadGivesTheSameDataset) {
  test::TempDir dir;
  std::vector<TarnBatch> batches = makeBatches({4, 4, 2});
  // Putting one sparse vector (indices 7 and 3, values 0.5 and -1) among the dense ones makes the
  // round trip cover both kinds.
  batches[1][2] = TarnVector::makeSparseVector({7, 3}, {0.5, -1});
  InMemoryDataset dataset(std::move(batches));
  dataset.save(dir.file("d.bin"));

  auto loaded = InMemoryDataset::load(dir.file("d.bin"));
  EXPECT_EQ(loaded->len(), 10);
  EXPECT_EQ(loaded->batchSize(), 4);
  ASSERT_EQ(loaded->numBatches(), 3);
  for (uint64_t b = 0; b < 3; b++) {
    ASSERT_EQ(loaded->at(b).getBatchSize(), dataset.at(b).getBatchSize());
    for (uint32_t j = 0; j < dataset.at(b).getBatchSize(); j++) {
      EXPECT_EQ(loaded->at(b)[j].toString(), dataset.at(b)[j].toString());
    }
  }
}

TEST(InMemoryDataset, SaveReportsUnopenableFiles) {
  test::TempDir dir;
  // The path lies in a subdirectory that does not exist, so opening it fails both for writing and
  // for reading.
  std::string path = dir.file("missing/d.bin");
  test::expectThrowsMessage<std::runtime_error>(
      [&] { InMemoryDataset(makeBatches({1})).save(path); },
      "Unable to open output file '" + path + "'");
  test::expectThrowsMessage<std::runtime_error>([&] { InMemoryDataset::load(path); },
                                                "Unable to open input file '" + path + "'");
}

// A corrupted file must raise, never allocate wildly or read past its end.
TEST(InMemoryDataset, LoadRejectsTruncatedAndCorruptedFiles) {
  test::TempDir dir;
  InMemoryDataset(makeBatches({2, 1})).save(dir.file("good.bin"));
  std::string bytes = readFile(dir.file("good.bin"));

  // Every strict prefix of a valid file, including the empty one, must throw.
  for (size_t length = 0; length < bytes.size(); length++) {
    writeFile(dir.file("cut.bin"), bytes.substr(0, length));
    EXPECT_ANY_THROW(InMemoryDataset::load(dir.file("cut.bin"))) << "length " << length;
  }

  std::string huge_count = bytes;
  uint64_t count = uint64_t{1} << 40;
  // The first eight bytes are replaced with 2^40. Loading must then throw runtime_error rather
  // than try to allocate that many entries.
  huge_count.replace(0, sizeof(count), reinterpret_cast<const char*>(&count), sizeof(count));
  writeFile(dir.file("huge.bin"), huge_count);
  EXPECT_THROW(InMemoryDataset::load(dir.file("huge.bin")), std::runtime_error);

  // The trailing len no longer matches the batches.
  std::string wrong_len = bytes;
  uint64_t len = 4;
  // The offset size − 16 points at the second-to-last 8-byte word. The dataset holds 3 vectors, so
  // 4 disagrees with the batches.
  wrong_len.replace(bytes.size() - 2 * sizeof(uint64_t), sizeof(len),
                    reinterpret_cast<const char*>(&len), sizeof(len));
  writeFile(dir.file("len.bin"), wrong_len);
  EXPECT_THROW(InMemoryDataset::load(dir.file("len.bin")), std::runtime_error);
}

TEST(InMemoryDataset, ComparatorsNeverReadPastTheSmallerSide) {
  InMemoryDataset dataset(makeBatches({2, 1}));
  std::vector<std::vector<float>> matrix = {{0, 0}, {1, 2}, {2, 4}};
  EXPECT_TRUE(denseDatasetMatchesDenseMatrix(dataset, matrix));
  // One row fewer than the dataset is a mismatch.
  EXPECT_FALSE(denseDatasetMatchesDenseMatrix(dataset, {{0, 0}, {1, 2}}));
  // A row shorter than its vector is a mismatch rather than a read past the row's end.
  EXPECT_FALSE(denseDatasetMatchesDenseMatrix(dataset, {{0, 0}, {1}, {2, 4}}));
  // NaN never compares equal, so the matrix stops matching.
  matrix[2][1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(denseDatasetMatchesDenseMatrix(dataset, matrix));

  // The rows hold 0, 1 and 2 in another order and are accepted, even though each has one value and
  // the vectors have two.
  EXPECT_TRUE(denseDatasetIsPermutationOfDenseMatrix(dataset, {{2}, {0}, {1}}));
  // 0 appears twice and 1 not at all, so this is no permutation.
  EXPECT_FALSE(denseDatasetIsPermutationOfDenseMatrix(dataset, {{2}, {0}, {0}}));
  EXPECT_FALSE(denseDatasetIsPermutationOfDenseMatrix(dataset, {{2}, {0}}));
  // An empty row throws out_of_range instead of giving false.
  EXPECT_THROW(denseDatasetIsPermutationOfDenseMatrix(dataset, {{2}, {}, {1}}), std::out_of_range);

  EXPECT_TRUE(denseDatasetsAreEqual(dataset, InMemoryDataset(makeBatches({2, 1}))));
  EXPECT_FALSE(denseDatasetsAreEqual(dataset, InMemoryDataset(makeBatches({2}))));
  // The same three vectors in one batch of 3 are not equal to batches of 2 and 1.
  EXPECT_FALSE(denseDatasetsAreEqual(dataset, InMemoryDataset(makeBatches({3}))));
  EXPECT_TRUE(denseDatasetsAreEqual(InMemoryDataset(makeBatches({2})), dataset));
}

TEST(InMemoryDataset, ZeroBatchSizeIsRejected) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { checkBatchSizeNotZero(0); }, "Passed in batch size was 0, but must be greater than 0");
  EXPECT_NO_THROW(checkBatchSizeNotZero(1));
}

}  // namespace
}  // namespace lumora::dataset
