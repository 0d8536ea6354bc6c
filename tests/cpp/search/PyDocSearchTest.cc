/*
 * Tests PyDocSearch and its helper topKIndices on small dense vectors whose dot products and
 * overlaps can be worked by hand. Documents are added under explicit centroid ids, and queries
 * pick nearest centroids by dot product. Candidates are gathered by how many probed centroids list
 * them, and the answer is document ids. The tests fix the tie rule at each step and the argument
 * checks on construction, adding and querying. They also check that a file from serializeToFile
 * reads back to identical answers while truncated copies are refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/search/python/PyDocSearch.h"

namespace lumora::search::python {
namespace {

using test::expectThrowsMessage;

TarnBatch rows(const std::vector<std::vector<float>>& values) {
  std::vector<TarnVector> vectors;
  for (const auto& row : values) {
    vectors.push_back(TarnVector::makeDenseVector(row));
  }
  return TarnBatch(std::move(vectors));
}

TEST(PyDocSearch, TopKIndicesOrdersTiesBySmallerPosition) {
  std::vector<float> values = {1, 3, 3, 2, 3};
  // Three values tie at 3, and positions 1, 2 and 4 come out in that order, before the 2 at
  // position 3.
  EXPECT_EQ(topKIndices(values.data(), 5, 2), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(topKIndices(values.data(), 5, 4), (std::vector<uint32_t>{1, 2, 4, 3}));
  // Only the first two values are read, so asking for 5 returns both positions, best first.
  EXPECT_EQ(topKIndices(values.data(), 2, 5), (std::vector<uint32_t>{1, 0}));
}

TEST(PyDocSearch, OneCentroidProbesOne) {
  // As the error messages below show, the arguments run: hashes per table, number of tables, dense
  // dimension, then the centroids.
  PyDocSearch one(4, 8, 2, {{1, 0}});
  EXPECT_EQ(one.numProbedCentroids(), 1U);
  PyDocSearch three(4, 8, 2, {{1, 0}, {0, 1}, {-1, 0}});
  EXPECT_EQ(three.numProbedCentroids(), 2U);
  // Dot products pick centroid 0 for {1,0.1} and centroid 2 for {-1,0}. With one centroid per row,
  // the ids are concatenated in row order.
  EXPECT_EQ(three.getNearestCentroids(rows({{1, .1F}, {-1, 0}}), 1), (std::vector<uint32_t>{0, 2}));
  // Equal dot products choose the smaller centroid id.
  PyDocSearch tied(4, 8, 2, {{0, 1}, {1, 0}, {1, 0}});
  EXPECT_EQ(tied.getNearestCentroids(rows({{1, 0}}), 1), (std::vector<uint32_t>{1}));
}

// Candidates go by count, then smaller id; at the cut a larger id with the smallest count leaves.
TEST(PyDocSearch, CandidateTiesAndCut) {
  PyDocSearch index(2, 4, 2, {{1, 0}, {0, 1}});
  TarnBatch doc = rows({{1, 0}});
  // d2 lists centroid 1 twice and is counted twice for it.
  index.addDocument(doc, {0}, "d0", "");
  index.addDocument(doc, {0, 1}, "d1", "");
  index.addDocument(doc, {0, 1, 1}, "d2", "");
  index.addDocument(doc, {1}, "d3", "");
  // For centroids {0,1}, d2 counts 3, d1 counts 2, and d0 and d3 count 1 each, so d0 precedes d3
  // by id.
  EXPECT_EQ(index.topCandidatesFromCentroids({0, 1}, 10), (std::vector<uint32_t>{2, 1, 0, 3}));
  EXPECT_EQ(index.topCandidatesFromCentroids({0, 1}, 3), (std::vector<uint32_t>{2, 1, 0}));
  // For centroid 1 alone, d2 counts 2 and d1 and d3 count 1 each, so d2 is the single candidate.
  EXPECT_EQ(index.topCandidatesFromCentroids({1}, 1), (std::vector<uint32_t>{2}));
  // Counters are shared across queries and must come back clean.
  EXPECT_EQ(index.topCandidatesFromCentroids({0, 1}, 10), (std::vector<uint32_t>{2, 1, 0, 3}));
  // An empty centroid list gathers no candidate.
  EXPECT_TRUE(index.topCandidatesFromCentroids({}, 10).empty());
}

TEST(PyDocSearch, AddAndQueryChecks) {
  PyDocSearch index(4, 16, 2, {{1, 0}, {0, 1}, {-1, 0}});
  EXPECT_TRUE(index.addDocument(rows({{1, .1F}, {.9F, 0}}), {0}, "a", "text a"));
  expectThrowsMessage<NotImplemented>(
      [&] { index.addDocument(rows({{1, 0}}), {0}, "a", "x"); },
      "Function not yet implemented: Deleting documents is not yet implemented.");
  // Centroid 99 does not exist, and the failed add stores no text for "c".
  EXPECT_THROW(index.addDocument(rows({{1, 0}}), {99}, "c", ""), std::out_of_range);
  EXPECT_FALSE(index.getDocument("c").has_value());
  EXPECT_EQ(index.getDocument("a"), "text a");

  TarnBatch q = rows({{1, 0}});
  expectThrowsMessage<std::invalid_argument>([&] { index.query(TarnBatch(), 1, 8); },
                                             "Need at least one query vector but found 0");
  expectThrowsMessage<std::invalid_argument>([&] { index.query(q, 0, 8); },
                                             "The passed in top_k must be at least 1, was 0");
  expectThrowsMessage<std::invalid_argument>(
      [&] { index.query(q, 5, 4); }, "The passed in top_k must be <= the passed in num_to_rerank");
  expectThrowsMessage<std::invalid_argument>(
      [&] { index.query(rows({{1, 0}, {1, 0, 0}}), 1, 8); },
      "Embedding 1 has dimension 3 but should have dimension equal to the original passed in "
      "dense dimension, 2");
  std::vector<TarnVector> sparse;
  sparse.push_back(TarnVector::makeSparseVector({0, 1}, {1, 1}));
  expectThrowsMessage<std::invalid_argument>(
      [&] { index.query(TarnBatch(std::move(sparse)), 1, 8); },
      "Embedding 0 is sparse but should be dense");
  // A top_k of 3 with one stored document yields one result.
  auto result = index.query(q, 3, 8);
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].first, "a");
  // Document a was added under centroid 0 only, so probing centroid 1 finds nothing.
  EXPECT_TRUE(index.queryWithCentroids(q, {1}, 1, 1).empty());
}

TEST(PyDocSearch, ConstructorErrors) {
  expectThrowsMessage<std::invalid_argument>([] { PyDocSearch(4, 16, 2, {}); },
                                             "Must pass in at least one centroid, found 0.");
  expectThrowsMessage<std::invalid_argument>(
      [] { PyDocSearch(4, 16, 2, {{1, 0}, {1, 0, 0}}); },
      "Every centroids must have dimension equal to dense_dim. Instead found centroid 1 with "
      "dimension of 3 and passed in dense_dim of 2");
  expectThrowsMessage<std::invalid_argument>(
      [] { PyDocSearch(0, 16, 2, {{1, 0}}); },
      "The passed in dense dimension, number of tables, and hashes per table must all be greater "
      "than 0.");
  expectThrowsMessage<std::invalid_argument>([] { PyDocSearch(32, 1, 2, {{1, 0}}); },
                                             "For now, we require <31 SRP per hash");
  // This pair of hashes per table and table count is the one DocSketchArray also refuses.
  EXPECT_THROW(PyDocSearch(24, 300, 2, {{1, 0}}), std::invalid_argument);
}

TEST(PyDocSearch, FileRoundTripAndDamagedFiles) {
  test::TempDir dir;
  PyDocSearch index(4, 16, 8,
                    {test::randomFloats(8, 1, -1, 1), test::randomFloats(8, 2, -1, 1),
                     test::randomFloats(8, 3, -1, 1)});
  std::vector<std::vector<float>> queries;
  for (uint32_t d = 0; d < 20; d++) {
    std::vector<std::vector<float>> doc;
    for (uint32_t v = 0; v < 5; v++) {
      // Seeds 100*d+v give each of the 20 documents five distinct vectors.
      doc.push_back(test::randomFloats(8, 100 * d + v, -1, 1));
    }
    queries.push_back(doc[2]);
    TarnBatch batch = rows(doc);
    // Each document goes under its single nearest centroid, the one a query by the same vectors
    // would probe first.
    index.addDocument(batch, index.getNearestCentroids(batch, 1), "doc" + std::to_string(d),
                      "text" + std::to_string(d));
  }
  const std::string path = dir.file("index.bin");
  index.serializeToFile(path);
  auto loaded = PyDocSearch::deserializeFromFile(path);
  for (const auto& q : queries) {
    // Each query is the third vector of one stored document, and the loaded and original indexes
    // must answer it the same way.
    EXPECT_EQ(loaded->query(rows({q}), 3, 8), index.query(rows({q}), 3, 8));
  }
  expectThrowsMessage<std::runtime_error>(
      [&] { PyDocSearch::deserializeFromFile(dir.file("missing")); },
      "Unable to open input file '" + dir.file("missing") + "'");

  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    // Each prefix of the file, at every seventh length from empty up, is written out and must fail
    // to load with runtime_error.
    std::ofstream(dir.file("cut"), std::ios::binary) << bytes.substr(0, cut);
    EXPECT_THROW(PyDocSearch::deserializeFromFile(dir.file("cut")), std::runtime_error) << cut;
  }
}

}  // namespace
}  // namespace lumora::search::python
