/*
 * Tests LshSearchIndex through a hand-placed hash family, a MinHash family and JSON
 * configurations. For each query row, a label scores the number of tables that put its rows in the
 * query's bucket, divided by the table count. The tests fix the tie rule at the top-k cut, zero
 * padding, and what a batch with the wrong label count leaves behind. They also cover family name
 * lookup, save/load round trips, and how make() resolves and refuses configuration values.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/hashing/MinHash.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/archive_utils.h"
#include "lumora/search/LshSearchIndex.h"

namespace lumora::search {
namespace {

using test::expectThrowsMessage;

TarnBatch sparseRows(const std::vector<std::vector<uint32_t>>& rows) {
  std::vector<TarnVector> vectors;
  for (const auto& indices : rows) {
    // Every index gets weight 1, so only the indices matter to the families used here.
    vectors.push_back(TarnVector::makeSparseVector(indices, std::vector<float>(indices.size(), 1)));
  }
  return TarnBatch(std::move(vectors));
}

/// A stand-in family whose table-t hash is the vector's t-th index, to place collisions exactly.
class IndexHash final : public hashing::HashFunction {
 public:
  explicit IndexHash(uint32_t num_tables) : HashFunction(num_tables, 100) {}
  void hashSingleSparse(const uint32_t* indices, const float*, uint32_t,
                        uint32_t* output) const override {
    // Table t hashes to the vector's t-th index, so every vector must carry at least num_tables
    // indices.
    std::copy(indices, indices + num_tables_, output);
  }
  void hashSingleDense(const float*, uint32_t, uint32_t*) const override {}
  std::unique_ptr<HashFunction> copyWithNewSeeds() const override { return nullptr; }
  std::string getName() const override { return "Index"; }
};

TEST(LshSearchIndex, ScoresTiesPaddingAndTopK) {
  LshSearchIndex index(std::make_shared<IndexHash>(4));
  // Querying {1,2,3,4} collides with label 10 in 4 tables, label 20 in 3 and label 30 in 1. Label
  // 40 collides in 4 tables for each of its two rows, 8 in all. Dividing by 4 tables gives 2.0,
  // 1.0 and 0.75, and label 30 at 0.25 falls below the cut of 3.
  index.addBatch(sparseRows({{1, 2, 3, 4}, {1, 2, 3, 9}, {1, 8, 8, 8}, {1, 2, 3, 4}}),
                 {10, 20, 30, 40});
  index.addBatch(sparseRows({{1, 2, 3, 4}}), {40});
  auto [labels, scores] = index.queryBatch(sparseRows({{1, 2, 3, 4}, {5, 5, 5, 5}}), 3, false);
  EXPECT_EQ(labels[0], (std::vector<uint32_t>{40, 10, 20}));
  EXPECT_EQ(scores[0], (std::vector<float>{2.0F, 1.0F, 0.75F}));
  // {5,5,5,5} shares no bucket with any row, so without padding the result is empty.
  EXPECT_TRUE(labels[1].empty());

  // Labels 10 and 40 tie at the cut when counted once: the larger one stays.
  LshSearchIndex tied(std::make_shared<IndexHash>(4));
  tied.addBatch(sparseRows({{1, 2, 3, 4}, {1, 2, 3, 4}}), {10, 40});
  EXPECT_EQ(tied.queryBatch(sparseRows({{1, 2, 3, 4}}), 1, false).first[0],
            std::vector<uint32_t>{40});

  auto padded = index.queryBatch(sparseRows({{5, 5, 5, 5}}), 2, true);
  // With padding, a query with no matches still returns k entries, each with label 0 and score 0.
  EXPECT_EQ(padded.first[0], (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(padded.second[0], (std::vector<float>{0.0F, 0.0F}));
  for (bool pad : {false, true}) {
    // A k of 0 yields nothing, whether or not padding is asked for.
    auto none = index.queryBatch(sparseRows({{1, 2, 3, 4}}), 0, pad);
    EXPECT_TRUE(none.first[0].empty() && none.second[0].empty());
  }
}

TEST(LshSearchIndex, MismatchedLabelsInsertNothing) {
  LshSearchIndex index(std::make_shared<IndexHash>(4));
  expectThrowsMessage<std::invalid_argument>(
      [&] { index.addBatch(sparseRows({{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}}), {1, 2}); },
      "Batch size and number of labels must match.");
  EXPECT_EQ(index.numIndexed(), 3U);
  // A row equal to every offered row in all four tables finds no label, so the refused batch put
  // nothing into the tables.
  EXPECT_TRUE(index.queryBatch(sparseRows({{1, 2, 3, 4}}), 2, false).first[0].empty());
  // The second constructor argument is bounded at both ends: 0 and 10001 are refused.
  EXPECT_THROW(LshSearchIndex(std::make_shared<IndexHash>(4), 0), std::invalid_argument);
  EXPECT_THROW(LshSearchIndex(std::make_shared<IndexHash>(4), 10001), std::invalid_argument);
}

TEST(LshSearchIndex, HashFunctionNames) {
  for (const char* name : {"MinHash", "minhash", "MINHASH"}) {
    // Family names match without regard to case; getName() reports its own spelling.
    EXPECT_EQ(LshSearchIndex::makeHashFunction(name, 4, 2, 100)->getName(), "Minhash");
  }
  EXPECT_EQ(LshSearchIndex::makeHashFunction("DensifiedMinHash", 4, 2, 100)->getName(),
            "DensifiedMinhash");
  expectThrowsMessage<NotImplemented>(
      [] { LshSearchIndex::makeHashFunction("min_hash", 4, 2, 100); },
      "Function not yet implemented: Unsupported Hash Function. Supported Hash Functions: "
      "DensifiedMinHash, MinHash.");
}

TEST(LshSearchIndex, MinHashIndexRoundTrips) {
  LshSearchIndex index(LshSearchIndex::makeHashFunction("minhash", 8, 2, 1000), 32);
  std::vector<std::vector<uint32_t>> rows;
  std::vector<uint32_t> labels;
  for (uint32_t i = 0; i < 50; i++) {
    // Neighbouring rows share two consecutive indices, so a query collides with several rows.
    rows.push_back({i, i + 1, i + 2, i * 7 + 100});
    labels.push_back(i);
  }
  index.addBatch(sparseRows(rows), labels);
  std::stringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    index.save(archive);
  }
  std::istringstream in(out.str());
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  auto loaded = LshSearchIndex::load(archive);
  EXPECT_EQ(loaded->numIndexed(), 50U);
  TarnBatch queries = sparseRows(rows);
  // Labels and scores, padded to 5 per row, must match exactly after reloading.
  EXPECT_EQ(loaded->queryBatch(queries, 5, true), index.queryBatch(queries, 5, true));
}

/// The registered name of the hash table an index saves.
bool savesTable(const LshSearchIndex& index, const std::string& table_name) {
  std::stringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    index.save(archive);
  }
  // This is a plain substring search over the saved bytes, so the table's type name must appear
  // verbatim in the archive.
  return out.str().find(table_name) != std::string::npos;
}

TEST(LshSearchIndex, MakeFromConfiguration) {
  const nlohmann::json config = {{"num_tables", 16},
                                 {"hashes_per_table", 2},
                                 {"range", 1000},
                                 {"hash_fn", "MinHash"},
                                 {"reservoir_size", 64}};
  const tarn::nn::model::ParameterMap no_options;
  auto index = LshSearchIndex::make(config, no_options);
  EXPECT_EQ(index->numTables(), 16U);
  // With reservoir_size given, the table saved is the true variant of VectorHashTable.
  EXPECT_TRUE(savesTable(*index, "VectorHashTable<uint32_t, true>"));

  // Values may name options; without "reservoir_size" buckets are unbounded.
  nlohmann::json referring = config;
  referring.erase("reservoir_size");
  // An object holding param_name is replaced by the named ParameterMap entry. The string "MINHASH"
  // then goes through the same case-insensitive name lookup.
  referring["num_tables"] = {{"param_name", "tables"}};
  referring["hash_fn"] = {{"param_name", "hash"}};
  auto unbounded = LshSearchIndex::make(
      referring, tarn::nn::model::ParameterMap{{"tables", 8U}, {"hash", std::string("MINHASH")}});
  EXPECT_EQ(unbounded->numTables(), 8U);
  EXPECT_TRUE(savesTable(*unbounded, "VectorHashTable<uint32_t, false>"));
  const std::vector<uint32_t> row = {1, 5, 9, 200};
  unbounded->addBatch(sparseRows({row}), {7});
  // A single inserted row queried against itself returns its label.
  EXPECT_EQ(unbounded->queryBatch(sparseRows({row}), 1, false).first[0], std::vector<uint32_t>{7});
}

TEST(LshSearchIndex, MakeRefusesBadConfigurations) {
  const nlohmann::json config = {
      {"num_tables", 16}, {"hashes_per_table", 2}, {"range", 1000}, {"hash_fn", "MinHash"}};
  const tarn::nn::model::ParameterMap options{{"text", std::string("x")}};
  for (const char* key : {"num_tables", "hashes_per_table", "range", "hash_fn"}) {
    nlohmann::json missing = config;
    missing.erase(key);
    // Each required key is checked on its own, and the message names the missing one.
    expectThrowsMessage<std::invalid_argument>(
        [&] { LshSearchIndex::make(missing, options); },
        std::string("Expect object to contain key '") + key + "'.");
  }
  expectThrowsMessage<std::invalid_argument>(
      [&] { LshSearchIndex::make(nlohmann::json::array({config}), options); },
      "Expect object to contain key 'num_tables'.");

  nlohmann::json srp = config;
  srp["hash_fn"] = "SRP";
  // SRP is not offered by this name lookup; the message is the same as from makeHashFunction.
  expectThrowsMessage<NotImplemented>(
      [&] { LshSearchIndex::make(srp, options); },
      "Function not yet implemented: Unsupported Hash Function. Supported Hash Functions: "
      "DensifiedMinHash, MinHash.");

  nlohmann::json wrong_kind = config;
  wrong_kind["range"] = {{"param_name", "text"}};
  // A param_name reference must name an option of the expected kind, so a string option in place
  // of an integer is refused by name.
  expectThrowsMessage<std::invalid_argument>([&] { LshSearchIndex::make(wrong_kind, options); },
                                             "Expected parameter 'text' to have type integer.");

  // Zero sizes are refused before any table is allocated.
  for (const char* key : {"num_tables", "hashes_per_table", "range", "reservoir_size"}) {
    nlohmann::json zero = config;
    zero[key] = 0;
    // A zero in any of the four size keys throws invalid_argument.
    EXPECT_THROW(LshSearchIndex::make(zero, options), std::invalid_argument) << key;
  }
}

}  // namespace
}  // namespace lumora::search
