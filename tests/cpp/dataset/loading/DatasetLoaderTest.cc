/*
 * Tests DatasetLoader by writing a small file of numbered rows, turning each row x into an input
 * {x} and a label {x + 100} with NumberFeaturizer, and checking the batches that loadAll and
 * loadSome return. The fixture builds every loader with a featurization batch size of 3 and keeps
 * its featurizer in featurizer_, so tests can check which headers reached processHeader. The cases
 * cover source order and the progress line, bounded chunks, restart with the header read again,
 * buffered leftovers, seeded shuffling, empty sources, zero batch sizes, inserted rows, and
 * loadSvmDataset's parsing and its single seed draw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/module/Random.h"

namespace lumora::dataset {
namespace {

/**
 * Turns each line (a number x) into two datasets, {x} and {x + 100}; with `has_header` the
 * first line is a header that must never reach `featurize`.
 */
class NumberFeaturizer final : public Featurizer {
 public:
  explicit NumberFeaturizer(bool has_header) : has_header_(has_header) {}

  // Both batches are built in one pass, so input i and label i always come from the same line; for
  // example, the line "7" gives {7} and {107}. The EXPECT_NE fails the test if the loader ever
  // passes the header line as data.
  std::vector<TarnBatch> featurize(const std::vector<std::string>& lines) final {
    std::vector<TarnVector> values;
    std::vector<TarnVector> labels;
    for (const std::string& line : lines) {
      EXPECT_NE(line, "header");
      // With a null end pointer, strtof parses as much of the line as it can and gives 0 when no
      // number starts the line.
      float x = std::strtof(line.c_str(), nullptr);
      values.push_back(TarnVector::makeDenseVector({x}));
      labels.push_back(TarnVector::makeDenseVector({x + 100}));
    }
    return {TarnBatch(std::move(values)), TarnBatch(std::move(labels))};
  }
  bool expectsHeader() const final { return has_header_; }
  void processHeader(const std::string& header) final { headers_seen.push_back(header); }
  uint32_t getNumDatasets() const final { return 2; }
  // getInputDim and getLabelDim are checked against these two sizes of 1.
  std::vector<uint32_t> getDimensions() const final { return {1, 1}; }

  // Gets one entry each time the loader reads the header, so after a restart it shows whether the
  // header was read again.
  std::vector<std::string> headers_seen;

 private:
  bool has_header_;
};

/// The first activation of every vector of `dataset`, batch by batch.
std::vector<std::vector<int>> values(const InMemoryDataset& dataset) {
  std::vector<std::vector<int>> result;
  for (const TarnBatch& batch : dataset) {
    std::vector<int> batch_values;
    for (const TarnVector& vector : batch) {
      // The values are whole numbers, so truncating to int gives them exactly.
      batch_values.push_back(static_cast<int>(vector.activations[0]));
    }
    result.push_back(batch_values);
  }
  return result;
}

class DatasetLoaderTest : public ::testing::Test {
 protected:
  /// A file of the rows 0 … num_rows − 1, after a header line when `header`.
  std::string writeRows(uint32_t num_rows, bool header) {
    // Every call writes to the same rows.csv in the temporary directory, so a later call replaces
    // the file from an earlier one.
    std::string path = dir_.file("rows.csv");
    std::ofstream out(path);
    if (header) {
      out << "header\n";
    }
    for (uint32_t i = 0; i < num_rows; i++) {
      out << i << "\n";
    }
    return path;
  }

  /// Chunks of 3 lines, so that ten rows take several featurize calls.
  std::unique_ptr<DatasetLoader> makeLoader(const std::string& path, bool header,
                                            bool shuffle = false, uint32_t seed = 42) {
    // Each call replaces featurizer_, so headers_seen always belongs to the most recently made
    // loader.
    featurizer_ = std::make_shared<NumberFeaturizer>(header);
    // The first shuffle-config value, 64000, is far above the ten-row files used here, so one
    // buffer fill reads a whole file.
    return std::make_unique<DatasetLoader>(FileDataSource::make(path), featurizer_, shuffle,
                                           DatasetShuffleConfig(64000, seed),
                                           /* featurization_batch_size= */ 3);
  }

  test::TempDir dir_;
  std::shared_ptr<NumberFeaturizer> featurizer_;
};

TEST_F(DatasetLoaderTest, LoadAllKeepsSourceOrderAndPrintsProgress) {
  std::string path = writeRows(10, /* header= */ true);
  auto loader = makeLoader(path, /* header= */ true);
  testing::internal::CaptureStdout();
  // Ten rows in batches of 4 give three batches of sizes 4, 4 and 2.
  auto datasets = loader->loadAll(4);
  std::string output = testing::internal::GetCapturedStdout();

  ASSERT_EQ(datasets.size(), 2);
  EXPECT_EQ(values(*datasets[0]),
            (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
  EXPECT_EQ(values(*datasets[1]), (std::vector<std::vector<int>>{
                                      {100, 101, 102, 103}, {104, 105, 106, 107}, {108, 109}}));
  // The progress line reports 10 vectors in 3 batches; such a small file finishes in well under a
  // second, so it shows 0s.
  EXPECT_EQ(output, "loaded data | source '" + path +
                        "' | vectors 10 | batches 3 | time 0s | complete\n\n");
  EXPECT_EQ(featurizer_->headers_seen, std::vector<std::string>{"header"});
}

TEST_F(DatasetLoaderTest, LoadSomeTakesBoundedChunks) {
  auto loader = makeLoader(writeRows(10, false), false);
  // Batch size 4 with at most 2 batches: the first call takes rows 0 to 7, the second gets only
  // the 8 and 9 that are left, and the third finds nothing.
  auto first = loader->loadSome(4, 2, /* verbose= */ false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(values(*first->at(0)), (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
  auto second = loader->loadSome(4, 2, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(values(*second->at(0)), (std::vector<std::vector<int>>{{8, 9}}));
  EXPECT_FALSE(loader->loadSome(4, 2, false).has_value());
}

TEST_F(DatasetLoaderTest, ZeroBatchesFillsTheBufferButReturnsNothing) {
  auto loader = makeLoader(writeRows(10, false), false);
  // A limit of 0 batches still fills the buffer but returns nullopt, so loadAll(100) afterwards
  // gets all 10 rows.
  EXPECT_FALSE(loader->loadSome(4, 0, false).has_value());
  // Everything was buffered (the file is far below min_vecs_in_buffer) and is still there.
  EXPECT_EQ(loader->loadAll(100, false).at(0)->len(), 10);
}

TEST_F(DatasetLoaderTest, RestartReadsTheFileAgainWithoutTheHeader) {
  auto loader = makeLoader(writeRows(10, true), true);
  loader->loadAll(4, false);
  loader->restart();
  auto datasets = loader->loadAll(4, false);
  EXPECT_EQ(values(*datasets[0]),
            (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
  // restart reads the file again from the start, so the header goes to processHeader a second
  // time.
  EXPECT_EQ(featurizer_->headers_seen, (std::vector<std::string>{"header", "header"}));
}

TEST_F(DatasetLoaderTest, RowsLeftInTheBufferComeFirstAfterRestart) {
  auto loader = makeLoader(writeRows(10, false), false);
  loader->loadSome(4, 1, false);  // buffers all ten rows, takes four
  loader->restart();
  // loadSome took rows 0 to 3 and left 4 to 9 in the buffer. After restart those six come first,
  // then the reread file adds 0 to 9, and the 16 rows fill two batches of 8.
  auto datasets = loader->loadAll(8, false);
  EXPECT_EQ(values(*datasets[0]),
            (std::vector<std::vector<int>>{{4, 5, 6, 7, 8, 9, 0, 1}, {2, 3, 4, 5, 6, 7, 8, 9}}));
}

TEST_F(DatasetLoaderTest, ShuffledOrderIsFixedBySeed) {
  auto loader = makeLoader(writeRows(10, false), false, /* shuffle= */ true, /* seed= */ 42);
  auto datasets = loader->loadAll(10, false);
  // Inputs and labels go through the same permutation, so each label still equals its input plus
  // 100.
  EXPECT_EQ(values(*datasets[0]), (std::vector<std::vector<int>>{{3, 8, 2, 4, 9, 0, 5, 6, 1, 7}}));
  EXPECT_EQ(values(*datasets[1]),
            (std::vector<std::vector<int>>{{103, 108, 102, 104, 109, 100, 105, 106, 101, 107}}));
}

TEST_F(DatasetLoaderTest, ReportsMissingData) {
  std::string empty = writeRows(0, false);
  // With a header expected, construction itself throws on the empty file. Without one,
  // construction succeeds and only loadAll throws.
  test::expectThrowsMessage<std::invalid_argument>([&] { makeLoader(empty, true); },
                                                   "Cannot read empty file.");
  auto loader = makeLoader(empty, false);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { loader->loadAll(4, false); }, "Did not find any data to load from the data source.");

  // A header without rows: construction succeeds, loading finds nothing.
  auto header_only = makeLoader(writeRows(0, true), true);
  EXPECT_THROW(header_only->loadAll(4, false), std::invalid_argument);
}

TEST_F(DatasetLoaderTest, ZeroBatchSizesAreRejected) {
  const std::string message = "Passed in batch size was 0, but must be greater than 0";
  std::string path = writeRows(3, false);
  auto loader = makeLoader(path, false);
  test::expectThrowsMessage<std::invalid_argument>([&] { loader->loadAll(0, false); }, message);
  test::expectThrowsMessage<std::invalid_argument>([&] { loader->loadSome(0, 1, false); }, message);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] {
        // A featurization batch size of 0 is refused when the loader is built, with the same
        // message as a zero load batch size.
        DatasetLoader(FileDataSource::make(path), std::make_shared<NumberFeaturizer>(false), false,
                      DatasetShuffleConfig(1, 1), /* featurization_batch_size= */ 0);
      },
      message);
  test::expectThrowsMessage<std::invalid_argument>([&] { loadSvmDataset(path, 0); }, message);
}

TEST_F(DatasetLoaderTest, DimensionsComeFromTheFeaturizer) {
  auto loader = makeLoader(writeRows(1, false), false);
  EXPECT_EQ(loader->getInputDim(), 1);
  EXPECT_EQ(loader->getLabelDim(), 1);
}

TEST_F(DatasetLoaderTest, InsertedRowsAreLoadedToo) {
  auto loader = makeLoader(writeRows(1, false), false);
  std::vector<TarnVector> row;
  row.push_back(TarnVector::makeDenseVector({50}));
  row.push_back(TarnVector::makeDenseVector({150}));
  // One vector per dataset: input 50 and label 150.
  loader->insertIntoBuffer(std::move(row));
  // The label dataset starts with the inserted 150, ahead of 100 from file row 0, so inserted rows
  // are loaded before rows from the file.
  EXPECT_EQ(values(*loader->loadAll(4, false)[1]), (std::vector<std::vector<int>>{{150, 100}}));
}

TEST(LoadSvmDataset, ReadsDataAndLabelsAndDrawsOneSeed) {
  test::TempDir dir;
  std::string path = dir.file("t.svm");
  // Two rows: labels 1 and 5 with sparse features 3:0.5 and 10:1.0, then label 7 with feature 2:2,
  // separated by a tab.
  std::ofstream(path) << "1,5 3:0.5 10:1.0\n7\t2:2\n";

  setGlobalSeed(11);
  // Seeded like the global seed, this generator predicts what nextRandomSeed should return next.
  std::mt19937 reference(11);
  reference();  // the draw of one call
  testing::internal::CaptureStdout();
  auto [data, labels] = loadSvmDataset(path, 4);
  testing::internal::GetCapturedStdout();
  // Matching the second draw shows that loadSvmDataset took exactly one seed from the global
  // generator.
  EXPECT_EQ(nextRandomSeed(), static_cast<uint32_t>(reference()));

  EXPECT_EQ(data->len(), 2);
  EXPECT_EQ(data->at(0)[0].toString(), "[(3, 0.5), (10, 1)]");
  // The two labels of the first row share a weight of 1, so each gets 0.5; the single label 7 of
  // the second row gets 1.
  EXPECT_EQ(labels->at(0)[0].toString(), "[(1, 0.5), (5, 0.5)]");
  EXPECT_EQ(labels->at(0)[1].toString(), "[(7, 1)]");
}

}  // namespace
}  // namespace lumora::dataset
