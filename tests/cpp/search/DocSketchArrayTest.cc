/*
 * Checks DocSketchArray built over a FastSRP family on 16-dimensional random dense vectors.
 * Documents get consecutive ids as they are added, including empty ones, and scores come back one
 * per listed id. The tests also cover the collision-to-similarity table, the refusal of oversized
 * hash settings, and that a saved array reloads to identical scores while truncated copies fail to
 * load.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <memory>
#include <sstream>
#include <vector>

#include "TestUtils.h"
#include "lumora/hashing/FastSRP.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/archive_utils.h"
#include "lumora/search/DocSketchArray.h"

namespace lumora::search {
namespace {

constexpr uint32_t kDim = 16;

TarnBatch randomDocument(uint32_t num_vectors, uint32_t seed) {
  // The product is widened to size_t before multiplying; vector i then takes values [i*kDim,
  // (i+1)*kDim) of this one buffer.
  std::vector<float> values = test::randomFloats(size_t{num_vectors} * kDim, seed, -1, 1);
  std::vector<TarnVector> vectors;
  for (uint32_t i = 0; i < num_vectors; i++) {
    vectors.push_back(TarnVector::makeDenseVector(
        std::vector<float>(values.begin() + i * kDim, values.begin() + (i + 1) * kDim)));
  }
  return TarnBatch(std::move(vectors));
}

DocSketchArray makeArray(uint32_t hashes_per_table, uint32_t num_tables) {
  // The last argument caps how many vectors of a document are sketched: the 300-vector document
  // below keeps 255.
  return DocSketchArray(
      std::make_unique<hashing::FastSRP>(kDim, hashes_per_table, num_tables, UINT32_MAX, 42),
      hashes_per_table, 255);
}

TEST(DocSketchArray, SimilarityTable) {
  DocSketchArray array = makeArray(2, 32);
  const auto& table = array.collisionToSimilarity();
  // There is one entry per collision count from 0 to 32 tables, and the asserted values equal
  // (count/32)^(1/2) for two hashes per table: 8 collisions give sqrt(0.25)=0.5, and 16 give
  // sqrt(0.5)≈0.70710677.
  ASSERT_EQ(table.size(), 33U);
  EXPECT_EQ(table[0], 0.0F);
  EXPECT_EQ(table[8], 0.5F);
  EXPECT_EQ(table[16], 0.70710677F);
  EXPECT_EQ(table[32], 1.0F);
}

TEST(DocSketchArray, ScoresOwnVectorsEmptyDocumentsAndListOrder) {
  DocSketchArray array = makeArray(4, 16);
  TarnBatch big = randomDocument(300, 1);
  TarnBatch small = randomDocument(5, 2);
  EXPECT_EQ(array.addDocument(big), 0U);
  EXPECT_EQ(array.addDocument(TarnBatch()), 1U);
  EXPECT_EQ(array.addDocument(small), 2U);
  EXPECT_EQ(array.sketch(0).numElements(), 255);
  EXPECT_EQ(array.sketch(1).numElements(), 0);

  std::vector<TarnVector> copies = {small[0], small[3], small[3]};
  TarnBatch query(std::move(copies));
  // Ids may repeat and come in any order. The empty document 1 scores 0, and document 2, which
  // holds every query vector, scores 1 each time it is listed.
  std::vector<float> scores = array.getDocumentScores(query, {2, 1, 0, 2, 1});
  ASSERT_EQ(scores.size(), 5U);
  EXPECT_EQ(scores[0], 1.0F);
  EXPECT_EQ(scores[1], 0.0F);
  EXPECT_EQ(scores[3], 1.0F);
  EXPECT_EQ(scores[4], 0.0F);
  EXPECT_GE(scores[2], 0.0F);
  EXPECT_LE(scores[2], 1.0F);

  // The last sketched vector (number 254) is still an element.
  TarnBatch first(std::vector<TarnVector>{big[254]});
  EXPECT_EQ(array.getDocumentScores(first, {0})[0], 1.0F);
  // Id 3 was never added.
  EXPECT_THROW(array.getDocumentScores(query, {3}), std::out_of_range);
}

TEST(DocSketchArray, RejectsSketchesBeyond32Bits) {
  EXPECT_THROW(makeArray(24, 300), std::invalid_argument);
  EXPECT_NO_THROW(makeArray(24, 200));
}

TEST(DocSketchArray, SaveLoadRoundTripAndCorruption) {
  DocSketchArray array = makeArray(3, 8);
  array.addDocument(randomDocument(7, 3));
  array.addDocument(randomDocument(1, 4));
  std::stringstream out;
  {
    // The archive is scoped so it is destroyed, finishing its output, before out.str() is read.
    cereal::BinaryOutputArchive archive(out);
    array.save(archive);
  }
  const std::string bytes = out.str();
  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  auto loaded = DocSketchArray::load(archive);
  TarnBatch query = randomDocument(4, 5);
  EXPECT_EQ(loaded->getDocumentScores(query, {0, 1}), array.getDocumentScores(query, {0, 1}));

  // Every seventh prefix length, starting from the empty stream, must make load throw.
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    std::istringstream truncated(bytes.substr(0, cut));
    archive::InputScope truncated_scope(truncated);
    cereal::BinaryInputArchive truncated_archive(truncated);
    EXPECT_ANY_THROW(DocSketchArray::load(truncated_archive)) << cut;
  }
}

}  // namespace
}  // namespace lumora::search
