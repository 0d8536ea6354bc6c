/*
 * Tests the Classifier wrapper around a single-output model: construction and model replacement,
 * threshold tuning during training, evaluation, prediction by threshold or argmax, top-k limits,
 * and its saved binary body. Small featurized data comes from RestartCountingSource through a
 * non-shuffling DatasetLoader with TinyFeaturizer, so a test can count how often training or
 * validation data is read again after training. Models are either defaultModel two-class networks
 * of a chosen embedding width or makeTinyModel networks, and every prediction is fed with
 * inputRows sparse batches. Saving goes through a shared_ptr in a cereal binary archive, and
 * loading goes through Classifier::loadShared inside an archive::InputScope.
 */
#include "lumora/automl/model/Classifier.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/TrainerTestUtils.h"
#include "lumora/automl/model/default_model.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelArchive.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::axm::utils {
namespace {

namespace nn = tarn::nn;
using lumora::test::expectThrowsMessage;
using tarn::train::test::makeTinyModel;
using tarn::train::test::TinyFeaturizer;

// Width of every model input here; inputRows wraps its neuron indices modulo this, so any row
// count stays in range.
constexpr uint32_t kInputDim = 8;

/// Lines "0" … "num_rows − 1" (rows of `TinyFeaturizer`), counting its restarts.
class RestartCountingSource final : public dataset::DataSource {
 public:
  explicit RestartCountingSource(uint32_t num_rows) : num_rows_(num_rows) {}

  // Returns up to target_batch_size lines in order, and nullopt rather than an empty batch once
  // all rows are used; a target of zero also yields nullopt because the loop never runs.
  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override {
    std::vector<std::string> lines;
    while (lines.size() < target_batch_size && next_ < num_rows_) {
      lines.push_back(std::to_string(next_++));
    }
    return lines.empty() ? std::nullopt : std::make_optional(lines);
  }
  std::optional<std::string> nextLine() override {
    return next_ < num_rows_ ? std::make_optional(std::to_string(next_++)) : std::nullopt;
  }
  std::string resourceName() const override { return "restart-counting"; }
  // Rewinding resets the cursor and bumps restarts, which the tuning test reads to see which
  // source was read a second time.
  void restart() override {
    next_ = 0;
    restarts++;
  }

  // Public so tests can read it directly; only restart() changes it.
  uint32_t restarts = 0;

 private:
  uint32_t num_rows_;
  uint32_t next_ = 0;
};

// Shuffling is off so rows arrive in source order; num_classes sets TinyFeaturizer's label width,
// and tests pass 4 only for the four-class model.
std::unique_ptr<dataset::DatasetLoader> makeLoader(const dataset::DataSourcePtr& source,
                                                   uint32_t num_classes = 2) {
  return std::make_unique<dataset::DatasetLoader>(
      source, std::make_shared<TinyFeaturizer>(kInputDim, num_classes), /* shuffle= */ false);
}

// With batch size 8, a 16-row source gives two batches per epoch and a 64-row source gives eight.
TrainOptions quietOptions() {
  TrainOptions options;
  options.batch_size = 8;
  options.verbose = false;
  return options;
}

/// One-row (or `rows`-row) model input: sample s has input neurons s and s + 1.
nn::TensorList inputRows(uint32_t rows = 1) {
  std::vector<TarnVector> vectors;
  for (uint32_t s = 0; s < rows; s++) {
    // For example, row 7 gets neurons 7 and 0, since (7 + 1) % 8 wraps; each sample has exactly
    // two nonzeros of value 1.
    vectors.push_back(TarnVector::makeSparseVector({s % kInputDim, (s + 1) % kInputDim},
                                                   {1.0F, 1.0F}));
  }
  // One tensor whose batch size is rows and whose dimension is kInputDim, matching the model's
  // single input.
  return {nn::Tensor::convert(TarnBatch(std::move(vectors)), kInputDim)};
}

// Two output classes with the given embedding width; the embedding tests read this width back as
// the embedding's shape.
ModelPtr twoClassModel(uint32_t embedding_dimension = 16) {
  return defaultModel(kInputDim, embedding_dimension, 2, false, false, true, true, false);
}

// Two softmax heads on one input, each with its own loss, so the model has two outputs, which
// Classifier refuses.
ModelPtr twoOutputModel() {
  auto input = nn::ops::Input::make(kInputDim);
  auto first = nn::ops::FullyConnected::make(2, kInputDim, 1.0F, "softmax")->apply(input);
  auto second = nn::ops::FullyConnected::make(2, kInputDim, 1.0F, "softmax")->apply(input);
  return nn::model::Model::make(
      {input}, {first, second},
      {nn::loss::CategoricalCrossEntropy::make(first, nn::ops::Input::make(2)),
       nn::loss::CategoricalCrossEntropy::make(second, nn::ops::Input::make(2))});
}

// Both construction and setModel reject multi-output models, and a rejected setModel leaves the
// current model and the threshold in place.
TEST(Classifier, TakesSingleOutputModelsAndTheirEmbeddingComputation) {
  expectThrowsMessage<std::invalid_argument>(
      [] { Classifier(twoOutputModel(), false); },
      "Classifier utility is intended for single output models.");

  // Width 512 here and 128 for the twin make it visible which model an embedding came from.
  Classifier classifier(twoClassModel(512), /* freeze_hash_tables= */ true);
  EXPECT_EQ(classifier.embedding(inputRows()).shape, std::vector<uint64_t>{512});
  classifier.setDecisionThreshold(0.3F);

  // The replacement's own embedding is read: the old model's would be stale.
  ModelPtr twin = twoClassModel(128);
  // Checked against the current model before the replacement is swapped in.
  verifyCanSetModel(classifier.model(), twin);
  classifier.setModel(twin);
  EXPECT_EQ(classifier.embedding(inputRows()).shape, std::vector<uint64_t>{128});
  EXPECT_EQ(classifier.decisionThreshold(), 0.3F);
  expectThrowsMessage<std::invalid_argument>(
      [&] { classifier.setModel(twoOutputModel()); },
      "Classifier utility is intended for single output models.");
  EXPECT_EQ(classifier.model(), twin);
}

// Each case shows where tuning reads data: validation metrics with a validation loader re-read the
// validation source once; without a validation loader, or with training metrics only, the training
// source is re-read once; with no metrics neither is re-read and the threshold stays.
TEST(Classifier, TunesTheThresholdOnTheSourceItsMetricsName) {
  struct Case {
    std::string name;
    bool with_val_loader;
    std::vector<std::string> train_metrics;
    std::vector<std::string> val_metrics;
    uint32_t train_restarts;
    uint32_t val_restarts;
    bool tuned;
  };
  const std::vector<Case> cases = {
      {"validation metrics", true, {"loss"}, {"categorical_accuracy"}, 0, 1, true},
      {"validation metrics, no validation data", false, {}, {"categorical_accuracy"}, 1, 0, true},
      {"training metrics only", true, {"categorical_accuracy"}, {}, 1, 0, true},
      {"no metrics", true, {}, {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto train_source = std::make_shared<RestartCountingSource>(64);
    auto val_source = std::make_shared<RestartCountingSource>(32);
    auto train_loader = makeLoader(train_source);
    auto val_loader = makeLoader(val_source);
    Classifier classifier(twoClassModel(), false);
    classifier.setDecisionThreshold(2.0F);  // no candidate: shows whether tuning replaced it

    tarn::train::History history =
        classifier.train(*train_loader, 0.01F, 2, c.train_metrics,
                         c.with_val_loader ? val_loader.get() : nullptr, c.val_metrics, {},
                         quietOptions(), nullptr);
    // Two epochs are recorded in every case, tuned or not.
    EXPECT_EQ(history.at("epoch_times").size(), 2);
    EXPECT_EQ(train_source->restarts, c.train_restarts);
    EXPECT_EQ(val_source->restarts, c.val_restarts);
    if (c.tuned) {
      ASSERT_TRUE(classifier.decisionThreshold().has_value());
      // A tuned threshold is at most 0.999, well below the 2.0 sentinel, so any value passing here
      // proves it was replaced.
      EXPECT_LE(*classifier.decisionThreshold(), 0.999F);
    } else {
      EXPECT_EQ(classifier.decisionThreshold(), 2.0F);
    }
  }
}

// Tuning runs after training: 'loss' fails as a tuning metric only once the model has taken steps,
// and a source with no rows fails tuning outright.
TEST(Classifier, TuningFailsForSecondGenerationMetricsAndWithoutData) {
  auto train_loader = makeLoader(std::make_shared<RestartCountingSource>(16));
  Classifier classifier(twoClassModel(), false);
  expectThrowsMessage<std::invalid_argument>(
      [&] {
        classifier.train(*train_loader, 0.01F, 1, {"loss"}, nullptr, {}, {}, quietOptions(),
                         nullptr);
      },
      "'loss' is not a valid metric.");
  EXPECT_GT(classifier.model()->trainSteps(), 0);  // trained before the tuning failed

  // Zero rows: the first nextBatch returns nullopt.
  auto empty_loader = makeLoader(std::make_shared<RestartCountingSource>(0));
  expectThrowsMessage<std::invalid_argument>(
      [&] { classifier.tuneBinaryClassificationThreshold(*empty_loader, "categorical_accuracy"); },
      "No data found for training.");

  // Models of other widths train without any tuning.
  Classifier four_classes(makeTinyModel(kInputDim, 4).model, false);
  // Label width 4 matches the four-class model, which trains with 'loss' without error because no
  // threshold is tuned for it.
  auto four_class_loader = makeLoader(std::make_shared<RestartCountingSource>(16), 4);
  four_classes.train(*four_class_loader, 0.01F, 1, {"loss"}, nullptr, {}, {}, quietOptions(),
                     nullptr);
  EXPECT_EQ(four_classes.decisionThreshold(), std::nullopt);
}

// Evaluation reports each metric under a val_ prefix, with one value per call.
TEST(Classifier, EvaluatesWithValidationPrefixedMetrics) {
  auto loader = makeLoader(std::make_shared<RestartCountingSource>(16));
  Classifier classifier(twoClassModel(), false);
  tarn::train::History history =
      classifier.evaluate(*loader, {"categorical_accuracy"}, false, /* verbose= */ false);
  EXPECT_EQ(history.at("val_categorical_accuracy").size(), 1);
}

// With no threshold the class is the argmax; with a threshold the second class's activation
// decides: class 1 when it is at least the threshold, class 0 otherwise.
TEST(Classifier, PredictsClassesByTheThresholdOrTheHighestActivation) {
  Classifier classifier(makeTinyModel(kInputDim, 2).model, false);
  auto activations = std::get<nn::TensorArrays>(
      classifier.predict(inputRows(), false, false, /* single= */ true, std::nullopt));
  ASSERT_EQ(activations.shape, std::vector<uint64_t>{2});
  // Using exactly this activation as the threshold must give class 1, and the next float above it
  // must give 0, which pins the comparison as greater-or-equal.
  const float class1 = activations.activations[1];
  const uint32_t argmax = activations.activations[1] > activations.activations[0] ? 1 : 0;
  EXPECT_EQ(std::get<uint32_t>(classifier.predict(inputRows(), false, true, true, std::nullopt)),
            argmax);

  classifier.setDecisionThreshold(class1);
  EXPECT_EQ(std::get<uint32_t>(classifier.predict(inputRows(), false, true, true, std::nullopt)),
            1);
  classifier.setDecisionThreshold(std::nextafter(class1, 1.0F));
  EXPECT_EQ(std::get<uint32_t>(classifier.predict(inputRows(), false, true, true, std::nullopt)),
            0);
  // A zero threshold is met by every activation, so all three rows predict class 1.
  classifier.setDecisionThreshold(0.0F);
  EXPECT_EQ(std::get<std::vector<uint32_t>>(
                classifier.predict(inputRows(3), false, true, /* single= */ false, std::nullopt)),
            (std::vector<uint32_t>{1, 1, 1}));
  // A batch call of one row still answers with an array.
  EXPECT_EQ(std::get<std::vector<uint32_t>>(
                classifier.predict(inputRows(1), false, true, /* single= */ false, std::nullopt)),
            std::vector<uint32_t>{1});
}

// top_k must be between 1 and the number of classes for dense output, and for sparse output at
// most classes times sparsity: here 200 × 0.05 = 10.
TEST(Classifier, TopKMustLieWithinTheOutputsNonzeros) {
  Classifier dense(makeTinyModel(kInputDim, 4).model, false);
  // Top 4 of 4 classes for two rows gives shape [2, 4] with the active neurons listed.
  auto top = std::get<nn::TensorArrays>(dense.predict(inputRows(2), false, false, false, 4U));
  EXPECT_TRUE(top.has_active_neurons);
  EXPECT_EQ(top.shape, (std::vector<uint64_t>{2, 4}));
  for (uint32_t bad : {0U, 5U}) {
    expectThrowsMessage<std::runtime_error>(
        [&] { dense.predict(inputRows(), false, false, true, bad); },
        "top_k value is invalid. top_k > 0 and top_k <= number of target classes");
  }

  // 0.05 is the output sparsity, so 10 of the 200 neurons are active and 10 is the largest allowed
  // top_k.
  Classifier sparse(makeTinyModel(kInputDim, 200, 0.05F).model, false);
  auto sparse_top =
      std::get<nn::TensorArrays>(sparse.predict(inputRows(), true, false, true, 10U));
  EXPECT_EQ(sparse_top.shape, std::vector<uint64_t>{10});
  expectThrowsMessage<std::runtime_error>(
      [&] { sparse.predict(inputRows(), true, false, true, 11U); },
      "top_k value is invalid.  top_k <= number of target classes * sparsity");
}

// The inner scope destroys the archive before str() is taken, so the bytes are complete.
std::string saved(const std::shared_ptr<Classifier>& classifier) {
  std::stringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    archive(classifier);
  }
  return stream.str();
}

// InputScope makes the stream's bounds known to the loaders before the archive reads from it.
std::shared_ptr<Classifier> loaded(const std::string& bytes) {
  std::istringstream stream(bytes);
  archive::InputScope scope(stream);
  cereal::BinaryInputArchive archive(stream);
  return Classifier::loadShared(archive);
}

// The body ends with the threshold: a lone flag byte 1 when unset, or flag byte 0 followed by the
// four raw float bytes when set, hence 4 bytes more.
TEST(Classifier, SavedBodyEndsWithTheThresholdAndRoundTrips) {
  auto classifier = Classifier::make(twoClassModel(4), /* freeze_hash_tables= */ true);
  const std::string without = saved(classifier);
  EXPECT_EQ(without.back(), '\x01');

  classifier->setDecisionThreshold(0.25F);
  const std::string with = saved(classifier);
  ASSERT_EQ(with.size(), without.size() + 4);
  const float threshold = 0.25F;
  std::string tail(1, '\0');
  tail.append(reinterpret_cast<const char*>(&threshold), sizeof(threshold));
  EXPECT_EQ(with.substr(with.size() - 5), tail);

  // Both forms load back with the same threshold and freeze flag, save again to identical bytes,
  // and predict and embed exactly as the original does.
  for (const std::string& bytes : {with, without}) {
    auto copy = loaded(bytes);
    EXPECT_EQ(copy->decisionThreshold(), bytes == with ? std::optional<float>(0.25F)
                                                        : std::nullopt);
    EXPECT_TRUE(copy->freezeHashTables());
    EXPECT_EQ(saved(copy), bytes);
    auto original = std::get<nn::TensorArrays>(
        classifier->predict(inputRows(), false, false, true, std::nullopt));
    auto restored =
        std::get<nn::TensorArrays>(copy->predict(inputRows(), false, false, true, std::nullopt));
    EXPECT_EQ(restored.activations, original.activations);
    EXPECT_EQ(copy->embedding(inputRows()).activations,
              classifier->embedding(inputRows()).activations);
  }
}

TEST(Classifier, BadSavedBodiesAreRefused) {
  auto classifier = Classifier::make(twoClassModel(4), false);
  classifier->setDecisionThreshold(0.5F);
  const std::string bytes = saved(classifier);
  // Every proper prefix, from empty up to one byte short, must fail to load.
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_ANY_THROW(loaded(bytes.substr(0, length))) << length;
  }

  // A body that the constructor would refuse, written field by field.
  ModelPtr two_outputs = twoOutputModel();
  std::stringstream forged;
  {
    cereal::BinaryOutputArchive archive(forged);
    // Written in the field order the loader reads: a leading uint32 word, the model, the embedding
    // computation, the freeze flag and the threshold flag 1.
    archive(uint32_t{0x80000007U}, two_outputs, two_outputs->inputs()[0], true, uint8_t{1});
  }
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(forged.str()); },
      "Unable to load Classifier: the model does not have exactly one output.");

  // The embedding computation must belong to the model.
  ModelPtr other = twoClassModel(4);
  std::stringstream foreign;
  {
    cereal::BinaryOutputArchive archive(foreign);
    // The model and the embedding computation come from two different models here.
    archive(uint32_t{0x80000007U}, classifier->model(), other->inputs()[0], true, uint8_t{1});
  }
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(foreign.str()); },
      "Unable to load Classifier: the embedding computation is not a computation of the model.");

  // A bare id would name whatever object the archive registered under it.
  std::string back_reference = bytes;
  back_reference[7] = '\0';  // the model id's first-occurrence bit
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(back_reference); },
      "Unable to load Classifier: the model must be saved in full at this place.");

  // Index size − 5 is the flag byte just before the four threshold bytes; 2 lies outside the
  // allowed 0 and 1.
  std::string bad_flag = bytes;
  bad_flag[bad_flag.size() - 5] = '\x02';
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(bad_flag); },
      "Unable to load Classifier: the decision threshold flag is neither 0 nor 1.");
}

}  // namespace
}  // namespace lumora::automl::axm::utils
