/*
 * Tests the recurrent classifier, which predicts a sequence one element per step. They check that
 * it stops at end-of-sequence or max length, and that its batch path, which drops rows as they
 * end, gives what allRowsLoop gives by running every row each step. They also cover save/load
 * round trips and bodies whose parts disagree. A model trained once per process on four keyed
 * patterns is shared by the prediction tests. bodyOf rebuilds the save layout from chosen parts,
 * so the load tests can mix pieces of two models.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/automl/model/AXMRecurrentClassifier.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/module/VersionStamp.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectPrefixesThrow;
using lumora::test::expectThrowsMessage;
using lumora::test::saveBackend;

// Loads a saved body as this backend type.
constexpr auto loadBackend = &lumora::test::loadBackend<AXMRecurrentClassifier>;

// The target sequence's max_length, and the step count allRowsLoop runs; the two must agree.
constexpr uint32_t kMaxLength = 3;

// Feature "x" is categorical, and target "s" is a space-separated sequence capped at max_length
// elements.
std::unique_ptr<AXMRecurrentClassifier> makeRecurrent(uint32_t max_length = kMaxLength) {
  DataTypeMap types = {{"x", data::CategoricalDataType::make()},
                       {"s", data::SequenceDataType::make(' ', max_length)}};
  data::TabularOptions tabular;
  tabular.input_dim = 1000;
  return std::make_unique<AXMRecurrentClassifier>(
      TabularBackendArgs{types, data::UserTemporalRelationships{}, "s", tabular, std::nullopt,
                         ParameterMap{{"embedding_dimension", 16U}}},
      data::asSequence(types["s"]), 4);
}

/// The loop without compaction: every row runs every step until all have ended.
std::vector<std::string> allRowsLoop(AXMRecurrentClassifier& backend,
                                     const dataset::MapInputBatch& samples) {
  // Each step featurizes every running row, ended ones included, and the outputs of ended rows are
  // skipped. A surviving row gets its predicted id added to its sample, so the next step's
  // featurization sees it. Its element name is appended to the string after a space, except for
  // the first element.
  auto& factory = *backend.datasetFactory();
  dataset::MapInputBatch running = samples;
  std::vector<std::string> sequences(samples.size());
  std::vector<bool> ended(samples.size(), false);
  for (uint32_t step = 0; step < kMaxLength; step++) {
    // Featurizes every row again each step, so the output row index always equals the sample
    // index.
    auto output = backend.getModel()->forward(factory.featurizeInputBatch(running), false).at(0);
    for (size_t row = 0; row < samples.size(); row++) {
      if (ended[row]) {
        continue;
      }
      // Takes this step's element id from the row's output vector.
      const uint32_t id = factory.elementIdAtStep(output->getVector(row), step);
      if (factory.isEndOfSequence(id)) {
        ended[row] = true;
        continue;
      }
      factory.addPredictionToSample(running[row], id);
      sequences[row] += (sequences[row].empty() ? "" : " ") + factory.elementName(id);
    }
  }
  return sequences;
}

/// A model trained on sequences that end at every step: "e" none, "m" one element, "k" the
/// full three (its five are cut to max_length, so no "$EOS$" follows them). Trained once per
/// process, in few batches.
AXMRecurrentClassifier& trainedModel() {
  // The static is built on the first call only, so later tests reuse the same trained model.
  static std::unique_ptr<AXMRecurrentClassifier> trained = [] {
    test::TempDir dir;
    const std::string path = dir.file("train.csv");
    {
      std::ofstream out(path);
      out << "x,s\n";
      for (int i = 0; i < 60; i++) {
        // Each repeat adds four rows: "k" with five elements, "m" with one, "e" with none and "j"
        // with two. That makes 240 rows in all.
        out << "k,a b c d a\nm,a\ne,\nj,c b\n";
      }
    }
    auto backend = makeRecurrent();
    TrainOptions options;
    // At 64 rows a batch, the 240 rows make four batches a pass.
    options.batch_size = 64;
    options.verbose = false;
    backend->train(dataset::FileDataSource::make(path), 0.02F, 10, {}, nullptr, {}, {}, options,
                   nullptr, nullptr);
    return backend;
  }();
  return *trained;
}

std::string predictOne(AXMBackend& backend, const dataset::MapInput& sample) {
  return std::get<std::string>(backend.predict(sample, false, false, std::nullopt));
}

TEST(AXMRecurrentClassifier, StopsAtEndOfSequenceOrMaxLength) {
  AXMRecurrentClassifier& trained = trainedModel();
  const dataset::MapInputBatch samples = {{{"x", "k"}}, {{"x", "e"}}, {{"x", "m"}}, {{"x", "j"}}};
  // "k" is cut to three elements, "e" ends at once, "m" after one element and "j" after two.
  const std::vector<std::string> expected = {"a b c", "", "a", "c b"};
  // The batch path and the single-sample path must give the same strings.
  EXPECT_EQ(trained.predictSequences(samples), expected);
  for (size_t row = 0; row < samples.size(); row++) {
    EXPECT_EQ(predictOne(trained, samples[row]), expected[row]);
  }
}

// Rows leave the batch as they end; the survivors must keep their own rows and inputs. Unseen
// keys add more assorted outputs.
TEST(AXMRecurrentClassifier, CompactionEqualsTheAllRowsLoop) {
  AXMRecurrentClassifier& trained = trainedModel();
  dataset::MapInputBatch samples;
  const std::vector<std::string> keys = {"k", "e", "m", "j"};
  for (int row = 0; row < 300; row++) {
    // Every third row gets its own unseen key. The rest cycle through k, e, m and j by row % 4.
    samples.push_back({{"x", row % 3 == 0 ? "unseen" + std::to_string(row) : keys[row % 4]}});
  }
  const std::vector<std::string> sequences = trained.predictSequences(samples);
  EXPECT_EQ(sequences, allRowsLoop(trained, samples));
  std::set<size_t> lengths;
  for (const std::string& sequence : sequences) {
    lengths.insert(sequence.size());
  }
  // At least three distinct lengths show that rows leave the batch at different steps, so the
  // compaction really ran.
  EXPECT_GE(lengths.size(), 3U);
  // Spot-checks every 37th row (0, 37, 74, ...) against single-sample prediction.
  for (size_t row = 0; row < samples.size(); row += 37) {
    EXPECT_EQ(predictOne(trained, samples[row]), sequences[row]) << row;
  }

  // Cells that already hold ids take the road of featurizing them again, with the same result.
  for (size_t row = 0; row < samples.size(); row += 2) {
    // Even rows get a preset target cell, which sends them down the re-featurizing path.
    samples[row]["s"] = "1";
  }
  EXPECT_EQ(trained.predictSequences(samples), allRowsLoop(trained, samples));
  // An empty batch gives an empty result.
  EXPECT_TRUE(trained.predictSequences({}).empty());
}

/// A body laid out as `save` writes it, from parts that need not agree.
std::string bodyOf(const std::shared_ptr<data::DataType>& target_type,
                   const std::shared_ptr<tarn::nn::model::Model>& model,
                   const std::shared_ptr<data::RecurrentDatasetFactory>& factory,
                   uint8_t threshold_absent = 1) {
  // The layout is the version stamp, then target type, model, factory, a true flag and the
  // threshold flag. The default flag of 1 is what save writes, as the check in
  // LoadRefusesPartsThatDisagree confirms.
  return test::archiveBytes([&](cereal::BinaryOutputArchive& archive) {
    versionStamp(archive, 1, 1, "test");
    archive(target_type, model, factory, true, threshold_absent);
  });
}

TEST(AXMRecurrentClassifier, SaveLoadRoundTripPredictsTheSameStrings) {
  // An untrained model is enough here: only agreement between the two copies is checked.
  auto backend = makeRecurrent();
  const std::string bytes = saveBackend(*backend);
  auto loaded = loadBackend(bytes);
  const dataset::MapInputBatch samples = {{{"x", "j"}}, {{"x", "k"}}, {{"x", "e"}}};
  EXPECT_EQ(loaded->predictSequences(samples), backend->predictSequences(samples));

  AXM model(makeRecurrent());
  std::ostringstream out;
  model.saveStream(out);
  const std::string archive = out.str();
  // Truncated copies of the full archive must each make loading throw.
  expectPrefixesThrow(archive, 50, [](const std::string& prefix) {
    std::istringstream in(prefix);
    AXM::loadStream(in);
  });
}

TEST(AXMRecurrentClassifier, LoadRefusesPartsThatDisagree) {
  auto own = makeRecurrent();
  // With max_length 4, both the target type and the factory differ from those of own.
  auto other = makeRecurrent(/* max_length= */ 4);
  const std::shared_ptr<data::DataType> own_type = own->datasetFactory()->targetType();
  // The layout itself is the one save writes.
  ASSERT_TRUE(bodyOf(own_type, own->getModel(), own->datasetFactory()) ==
              saveBackend(*own));

  const std::string mismatch =
      "Unable to load AXMRecurrentClassifier: the dataset factory, the target type and the model "
      "do not match.";
  // A target type from the four-step model, with own model and factory.
  expectThrowsMessage<std::runtime_error>(
      [&] {
        loadBackend(bodyOf(other->datasetFactory()->targetType(), own->getModel(),
                           own->datasetFactory()));
      },
      mismatch);
  // Output windows of four steps on a model with three.
  expectThrowsMessage<std::runtime_error>(
      [&] { loadBackend(bodyOf(own_type, own->getModel(), other->datasetFactory())); },
      mismatch);
  // A categorical target is not a sequence, so it is refused before any matching check.
  expectThrowsMessage<std::runtime_error>(
      [&] {
        loadBackend(bodyOf(data::CategoricalDataType::make(), own->getModel(),
                           own->datasetFactory()));
      },
      "Unable to load AXMRecurrentClassifier: the target type is not a sequence with a "
      "max_length.");
  // A threshold flag of 2 is outside the allowed 0 and 1.
  expectThrowsMessage<std::runtime_error>(
      [&] {
        loadBackend(bodyOf(own_type, own->getModel(), own->datasetFactory(), 2));
      },
      "Unable to load AXMRecurrentClassifier: the decision threshold flag is neither 0 nor 1.");
}

}  // namespace
}  // namespace lumora::automl::axm
