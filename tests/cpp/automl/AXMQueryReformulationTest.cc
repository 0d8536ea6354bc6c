/*
 * Tests the query-reformulation backend: its index presets by dataset size, its saved byte layout,
 * and how loading refuses truncated or altered bytes. trainedModel trains a backend on a three-row
 * CSV written into a temporary directory. It uses a small index config so the saved form stays a
 * few kilobytes. saved() captures the bytes saveStream writes, and the load tests cut or patch
 * those bytes at offsets found from the class name.
 */
#include "lumora/automl/model/AXMQueryReformulation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/module/Version.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectThrowsMessage;
using lumora::test::TempDir;

// The class name as it appears in the saved bytes. The tests search for it to reach the backend's
// fields right after it.
constexpr const char* kName = "lumora::automl::axm::AXMQueryReformulation";

/// A small index, so that saved models stay a few kilobytes.
std::string smallIndexConfig(const TempDir& dir) {
  const std::string path = dir.file("index.cfg");
  // Eight tables of one hash each over a range of 64 keep the index, and so the saved model,
  // small.
  std::ofstream(path, std::ios::binary) << tarn::nn::model::unscrambleModelConfig(
      R"({"num_tables": 8, "hashes_per_table": 1, "range": 64, "hash_fn": "minhash",
          "reservoir_size": 8})");
  return path;
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  std::ofstream(path) << text;
  return path;
}

std::string saved(AXM& model) {
  std::ostringstream out;
  model.saveStream(out);
  return out.str();
}

/// A model with a source column, n-grams [5] and delimiter ';', trained on three phrases.
std::shared_ptr<AXM> trainedModel(const TempDir& dir) {
  // Source column "bad", target column "good", size "small", delimiter ';', and n-grams of size 5
  // only. The saved-form tests check that these come back after loading.
  auto backend =
      std::make_unique<AXMQueryReformulation>("bad", "good", "small", ';', smallIndexConfig(dir),
                                              ParameterMap{{"n_grams", std::vector<int32_t>{5}}});
  const std::string data = writeFile(
      dir, "data.csv", "bad;good\nhelo wrld;hello world\nbig cta;big cat\nrde car;red car\n");
  TrainOptions options;
  options.verbose = false;
  backend->train(std::make_shared<dataset::FileDataSource>(data), 0.1F, 1, {}, nullptr, {}, {},
                 options, nullptr, nullptr);
  return AXM::make(std::move(backend));
}

// Size names match regardless of case ("MEDIUM", "Large"). Any other text throws, including the
// empty string and "small" with a trailing space.
TEST(AXMQueryReformulation, DatasetSizePresets) {
  struct Case {
    std::string size;
    uint32_t hashes_per_table, num_tables, range, reservoir_size;
  };
  // The medium and large indexes take gigabytes: only their presets are checked.
  for (const Case& c : std::vector<Case>{{"small", 2, 64, 10000, 128},
                                         {"MEDIUM", 3, 128, 100000, 256},
                                         {"Large", 4, 256, 1000000, 512}}) {
    const auto preset = AXMQueryReformulation::indexPreset(c.size);
    EXPECT_EQ(preset.hashes_per_table, c.hashes_per_table) << c.size;
    EXPECT_EQ(preset.num_tables, c.num_tables) << c.size;
    EXPECT_EQ(preset.range, c.range) << c.size;
    EXPECT_EQ(preset.reservoir_size, c.reservoir_size) << c.size;
  }
  for (const char* size : {"huge", "", "small "}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { AXMQueryReformulation::indexPreset(size); },
        "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'.");
  }
}

TEST(AXMQueryReformulation, SavedFormCarriesNoVersion) {
  TempDir dir;
  auto model = trainedModel(dir);
  const std::string bytes = saved(*model);
  // The backend's own fields follow this name, so it must be found before their bytes can be
  // checked.
  const size_t name_at = bytes.find(kName);
  ASSERT_NE(name_at, std::string::npos);
  // The presence byte of the backend, then that of the index: no class version between.
  EXPECT_EQ(bytes.substr(name_at + std::strlen(kName), 2), std::string("\x01\x01", 2));
  // The library version is the front's alone.
  const std::string version = libraryVersion;
  // First and last matches coincide, so the version string appears at most once in the whole
  // archive.
  EXPECT_EQ(bytes.find(version), bytes.rfind(version));

  model->save(dir.file("q.axm"));  // no model, so no optimizer switch to set
  auto loaded = AXM::load(dir.file("q.axm"));
  // The loaded backend must keep the configuration given in trainedModel.
  auto& backend = dynamic_cast<AXMQueryReformulation&>(loaded->backend());
  EXPECT_EQ(backend.nGrams(), std::vector<uint32_t>{5});
  EXPECT_EQ(backend.delimiter(), ';');
  EXPECT_EQ(backend.sourceColumn(), std::optional<std::string>("bad"));
  EXPECT_EQ(backend.targetColumn(), "good");
  // Queries use a "phrase" column, with two answers asked for each.
  const dataset::MapInputBatch queries = {{{"phrase", "helo wrld"}}, {{"phrase", "big cta"}}};
  const auto answers = std::get<RankedPhrases>(model->predictBatch(queries, false, false, 2));
  const auto reloaded = std::get<RankedPhrases>(loaded->predictBatch(queries, false, false, 2));
  EXPECT_EQ(reloaded.phrases, answers.phrases);
  EXPECT_EQ(reloaded.scores, answers.scores);
  // The misspelt training phrase must rank its trained correction first.
  EXPECT_EQ(answers.phrases[0].front(), "hello world");
}

TEST(AXMQueryReformulation, CorruptedBodiesAreRefused) {
  TempDir dir;
  const std::string bytes = saved(*trainedModel(dir));
  // Every cut in the header and the tail, a sample of those in the index's tables between.
  for (size_t length = 0; length < bytes.size();
       length += (length < 256 || bytes.size() - length < 64) ? 1 : 17) {
    std::istringstream in(bytes.substr(0, length));
    // Every cut must make loading throw, whichever field it lands in.
    EXPECT_THROW(AXM::loadStream(in), std::exception) << "cut at " << length;
  }

  std::string no_index = bytes;
  // The second byte after the name is the index's presence byte, checked in the previous test.
  // Zeroing it marks the index as absent, which loading must refuse by name.
  no_index[no_index.find(kName) + std::strlen(kName) + 1] = 0;
  std::istringstream no_index_in(no_index);
  expectThrowsMessage<std::runtime_error>(
      [&] { AXM::loadStream(no_index_in); },
      "Unable to load AXMQueryReformulation: the index is missing.");

  // The last u32 is the n-gram size 5.
  std::string zero_gram = bytes;
  // Zeroing the n-gram size leaves the featurizer saved earlier disagreeing with the sizes, so
  // loading refuses the body.
  std::memset(zero_gram.data() + zero_gram.size() - 4, 0, 4);
  std::istringstream zero_gram_in(zero_gram);
  expectThrowsMessage<std::runtime_error>(
      [&] { AXM::loadStream(zero_gram_in); },
      "Unable to load AXMQueryReformulation: the inference featurizer and the n-gram sizes do "
      "not match.");
}

}  // namespace
}  // namespace lumora::automl::axm
