/*
 * Tests RecurrentDatasetFactory, which expands a target sequence column into one training sample
 * per step and lets prediction build the sequence one element at a time. Element ids carry both
 * the step and the vocabulary slot. With kClasses 3, each step spans 4 ids, with slot 0 marking
 * the end, so outputDim is 4 times max_length. The tests load small CSVs through the labelled
 * loader, which also grows the vocabulary. They check that prediction inputs rebuilt by
 * addPredictionToSample or grown by addPredictionToInput equal the training inputs at every step.
 * They also check that saving and loading keeps one shared augmentation and that corrupted records
 * are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/CategoricalMetadataConfig.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/RecurrentDatasetFactory.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace lumora::automl::data {
namespace {

using Features = std::vector<std::pair<uint32_t, float>>;

// Each step takes kClasses + 1 ids: slot 0 ends a sequence and slots 1 to 3 name vocabulary
// entries, so step k owns ids 4k to 4k+3.
constexpr uint32_t kClasses = 3;  // V = 4

// Sequence cells are split on spaces; max_length bounds the number of steps and defaults to 5.
ColumnDataTypes dataTypes(std::optional<uint32_t> max_length = 5) {
  return {{"x", std::make_shared<CategoricalDataType>()},
          {"s", SequenceDataType::make(' ', max_length)}};
}

std::shared_ptr<RecurrentDatasetFactory> makeFactory(std::optional<uint32_t> max_length = 5,
                                                     TabularOptions options = {}) {
  ColumnDataTypes types = dataTypes(max_length);
  return RecurrentDatasetFactory::make(types, "s", asSequence(types.at("s")), kClasses, options);
}

Features features(const TarnVector& vector) {
  Features result;
  for (uint32_t i = 0; i < vector.len; i++) {
    result.emplace_back(vector.active_neurons[i], vector.activations[i]);
  }
  std::sort(result.begin(), result.end());
  return result;
}

/// Every dataset of loading `contents` through the factory's labelled loader, unshuffled.
std::vector<dataset::InMemoryDatasetPtr> loadLabelled(RecurrentDatasetFactory& factory,
                                                      const std::string& contents) {
  test::TempDir dir;
  std::string path = dir.file("data.csv");
  std::ofstream(path, std::ios::binary) << contents;
  // Shuffling is off, so index k of each dataset is step k of the row.
  auto loader = factory.getDatasetLoader(dataset::FileDataSource::make(path), /* shuffle= */ false,
                                         dataset::DatasetShuffleConfig(64000, 0));
  return loader->loadAll(100, /* verbose= */ false);
}

// Reads the single active index of every row in the first batch and expects each label vector to
// be one-hot.
std::vector<uint32_t> labels(const dataset::InMemoryDataset& dataset) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < dataset[0].getBatchSize(); i++) {
    EXPECT_EQ(dataset[0][i].len, 1U);
    ids.push_back(dataset[0][i].active_neurons[0]);
  }
  return ids;
}

std::string saveFactory(const std::shared_ptr<RecurrentDatasetFactory>& factory) {
  return test::archiveBytes([&](cereal::BinaryOutputArchive& archive) { archive(factory); });
}

std::shared_ptr<RecurrentDatasetFactory> loadFactory(const std::string& bytes) {
  std::shared_ptr<RecurrentDatasetFactory> factory;
  test::readArchive(bytes, [&](cereal::BinaryInputArchive& archive) { archive(factory); });
  return factory;
}

/**
 * Bytes of the record's first three fields with `target_type` in place of the factory's, as
 * long as the real ones when the types are alike (its pointer id differs, but ids are u32).
 */
std::string headerBytes(const DataTypePtr& target_type) {
  return test::archiveBytes([&](cereal::BinaryOutputArchive& archive) {
    // The shared-pointer id of the factory itself comes first.
    archive(uint32_t{0x80000001}, ',', std::string("s"), target_type);
  });
}

TEST(RecurrentDatasetFactory, ExpandsARowIntoOneSamplePerStep) {
  struct Case {
    uint32_t max_length;
    std::vector<uint32_t> labels;
  };
  // With max_length 5, a b c gives ids 1, 4+2=6 and 8+3=11, then 12, which is step 3's end slot.
  // With max_length 3 the three elements fill every step, so no end id follows.
  for (const Case& c : {Case{5, {1, 6, 11, 12}}, Case{3, {1, 6, 11}}}) {
    SCOPED_TRACE(c.max_length);
    auto factory = makeFactory(c.max_length);
    // 4 ids per step times max_length: 20 for 5 and 12 for 3.
    EXPECT_EQ(factory->outputDim(), 4 * c.max_length);
    auto datasets = loadLabelled(*factory, "x,s\nq,a b c\n");
    // Two datasets: inputs first, labels second.
    ASSERT_EQ(datasets.size(), 2U);
    EXPECT_EQ(labels(*datasets[1]), c.labels);
  }
}

// Training sees step k's input with the k elements before it; prediction must give exactly that
// input after k predictions, step 0 (an empty target cell) included.
TEST(RecurrentDatasetFactory, PredictionInputMatchesTrainingInputAtEveryStep) {
  auto factory = makeFactory();
  auto datasets = loadLabelled(*factory, "x,s\nq,a b c\n");
  const TarnBatch& inputs = (*datasets[0])[0];
  // Three elements plus the end id give four step samples.
  ASSERT_EQ(inputs.getBatchSize(), 4U);

  dataset::MapInputBatch samples;
  dataset::MapInput sample = {{"x", "q"}};
  // Each sample is pushed before its prediction is added, so samples[k] holds exactly the first k
  // ids.
  for (uint32_t element_id : {1U, 6U, 11U, 12U}) {
    samples.push_back(sample);
    factory->addPredictionToSample(sample, element_id);
  }
  // The cell keeps raw element ids, not names. Id 12 was added after the last push, so it appears
  // in no stored sample.
  ASSERT_EQ(samples[3].at("s"), "1 6 11");

  tarn::nn::TensorList batch = factory->featurizeInputBatch(samples);
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0]->dim(), 100000U);
  for (uint32_t k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    tarn::nn::TensorList single = factory->featurizeInput(samples[k]);
    ASSERT_EQ(single.size(), 1U);
    // The single and batched prediction inputs must both equal training step k entry for entry,
    // after sorting.
    EXPECT_EQ(features(single[0]->getVector(0)), features(inputs[k]));
    EXPECT_EQ(features(batch[0]->getVector(k)), features(inputs[k]));
  }
}

/// A vector's entries in their order (summing a model's input follows that order).
Features orderedFeatures(const TarnVector& vector) {
  // Unlike features, entries are not sorted, so the comparison below also checks the order of
  // entries.
  Features result;
  for (uint32_t i = 0; i < vector.len; i++) {
    result.emplace_back(vector.active_neurons[i], vector.activations[i]);
  }
  return result;
}

// Prediction extends each row's input in place of featurizing the filled cell again; the two
// must agree entry for entry, also for rows without the other columns.
TEST(RecurrentDatasetFactory, GrowingInputsEqualFeaturizingTheFilledCells) {
  auto factory = makeFactory();
  // Rows without s, with an empty s, and with no columns at all; each counts as a cell without
  // text of its own.
  dataset::MapInputBatch samples = {{{"x", "q"}}, {{"x", "r"}, {"s", ""}}, {}};
  // Here it holds one growable input per row, in sample order.
  auto growing = factory->growingInputs(samples);
  ASSERT_TRUE(growing.has_value());
  ASSERT_EQ(growing->size(), 3U);
  for (uint32_t step = 0; step < 3; step++) {
    SCOPED_TRACE(step);
    std::vector<TarnVector> vectors;
    for (const auto& input : *growing) {
      vectors.push_back(input->toTarnVector());
    }
    tarn::nn::TensorList grown = factory->growingInputBatch(std::move(vectors));
    tarn::nn::TensorList featurized = factory->featurizeInputBatch(samples);
    ASSERT_EQ(grown.size(), 1U);
    // The grown and freshly featurized batches must have the same dimension at every step.
    EXPECT_EQ(grown[0]->dim(), featurized[0]->dim());
    for (uint32_t row = 0; row < 3; row++) {
      EXPECT_EQ(orderedFeatures(grown[0]->getVector(row)),
                orderedFeatures(featurized[0]->getVector(row)));
      // Row r gets slot r+1 at each step; for example, step 2, row 1 gives 2*4+1+1=10.
      const uint32_t element_id = step * 4 + 1 + row;
      factory->addPredictionToInput(*(*growing)[row], element_id);
      // The same id goes to the growing input and to the sample, so the next step compares equal
      // histories.
      factory->addPredictionToSample(samples[row], element_id);
    }
  }
  // Five steps give ids 0 to 19, so 20 is out of range when an input is extended.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { factory->addPredictionToInput(*(*growing)[0], 20); },
      "Received label 20 larger than or equal to n_classes");
  // An empty vector list cannot form a batch.
  test::expectThrowsMessage<std::invalid_argument>([&] { factory->growingInputBatch({}); },
                                                   "Cannot featurize empty batch.");

  // A cell with text of its own is featurized again at every step instead.
  EXPECT_FALSE(factory->growingInputs({{{"x", "q"}}, {{"x", "q"}, {"s", "1"}}}).has_value());
}

TEST(RecurrentDatasetFactory, DecodesPredictions) {
  auto factory = makeFactory();
  // Loading a b puts a and b into vocabulary slots 1 and 2, which elementName reads below.
  loadLabelled(*factory, "x,s\nq,a b\n");

  dataset::MapInput sample;
  // Ids are appended to the cell as decimal text separated by spaces.
  factory->addPredictionToSample(sample, 5);
  EXPECT_EQ(sample.at("s"), "5");
  factory->addPredictionToSample(sample, 9);
  EXPECT_EQ(sample.at("s"), "5 9");

  // 5 is step 1, slot 1, named a; 7 is step 1, slot 3, which no loaded row filled, so it gets the
  // placeholder name.
  EXPECT_EQ(factory->elementName(5), "a");
  EXPECT_EQ(factory->elementName(7), "[UNSEEN CLASS]");
  // 8 is step 2's slot 0, the end slot; 9 is slot 1 of the same step.
  EXPECT_TRUE(factory->isEndOfSequence(8));
  EXPECT_FALSE(factory->isEndOfSequence(9));

  std::vector<float> activations(20, 0.0F);
  activations[9] = 1.0F;
  // The only active id, 9, lies in step 2's range 8 to 11 and comes back unchanged.
  EXPECT_EQ(factory->elementIdAtStep(TarnVector::makeDenseVector(activations), 2), 9U);
  activations.resize(19);
  // 19 activations are one fewer than the factory's 20 ids, so reading step 4, ids 16 to 19, is
  // refused.
  EXPECT_THROW(factory->elementIdAtStep(TarnVector::makeDenseVector(activations), 4),
               std::invalid_argument);
}

TEST(RecurrentDatasetFactory, RefusesBadConfigurationsAndData) {
  auto metadata = CategoricalMetadataConfig::make("meta.csv", "key", {});
  ColumnDataTypes with_metadata = dataTypes();
  with_metadata["m"] = std::make_shared<CategoricalDataType>(std::nullopt, metadata);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] {
        RecurrentDatasetFactory(with_metadata, "s", asSequence(with_metadata.at("s")), kClasses,
                                {});
      },
      "AXM does not support categorical metadata when doing recurrent classification.");
  // A target sequence with no max_length would leave outputDim unbounded, so it is refused.
  test::expectThrowsMessage<std::invalid_argument>([&] { makeFactory(std::nullopt); },
                                                   "Must provide max_length for target sequence.");

  // Sizes whose element ids would not fit in 32 bits, and an empty input range.
  ColumnDataTypes types = dataTypes();
  // With the maximum uint32 class count, classes + 1 already wraps a uint32 before it is
  // multiplied by the max_length of 5.
  EXPECT_THROW(RecurrentDatasetFactory(types, "s", asSequence(types.at("s")),
                                       std::numeric_limits<uint32_t>::max(), {}),
               std::invalid_argument);
  TabularOptions no_input;
  no_input.input_dim = 0;
  EXPECT_THROW(makeFactory(5, no_input), std::invalid_argument);

  auto factory = makeFactory();
  // The missing header column raises a runtime_error, unlike the invalid_argument of the
  // constructor checks.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { loadLabelled(*factory, "x,t\nq,a\n"); },
      "Expected a column named 's' in header but could not find it.");
  // Id 21 lies past the 20 ids, so an input cell that already holds it is refused.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { factory->featurizeInput({{"x", "q"}, {"s", "21"}}); },
      "Received label 21 larger than or equal to n_classes");
}

TEST(RecurrentDatasetFactory, SaveWritesTheAugmentationFirstAndLoadSharesIt) {
  auto factory = makeFactory();
  loadLabelled(*factory, "x,s\nq,a b\n");
  std::string bytes = saveFactory(factory);

  // Size of the first three fields, so field4 is the offset where the augmentation pointer begins.
  size_t field4 = headerBytes(factory->targetType()).size();
  uint32_t tag = 0;
  uint32_t id = 0;
  std::memcpy(&tag, bytes.data() + field4, 4);
  std::memcpy(&id, bytes.data() + field4 + 4, 4);
  // cereal writes this polymorphic tag when the object's dynamic type equals its declared type, so
  // no type name follows.
  EXPECT_EQ(tag, 0x40000000U);
  // cereal sets the high bit on an id the first time it writes that object, so the augmentation is
  // written in full here and later fields only refer to it.
  EXPECT_NE(id & 0x80000000U, 0U);

  auto loaded = loadFactory(bytes);
  // Both must be one object after loading, so that vocabulary learned by the labelled featurizer
  // is what prediction decodes.
  EXPECT_EQ(loaded->labelledFeaturizer()->augmentation(), loaded->augmentation());
  // All 20 ids, end slots and unseen slots included, decode to the same names as before saving.
  for (uint32_t element_id = 0; element_id < 20; element_id++) {
    EXPECT_EQ(loaded->elementName(element_id), factory->elementName(element_id));
  }

  // Training after loading grows the vocabulary that prediction reads.
  EXPECT_EQ(loaded->elementName(7), "[UNSEEN CLASS]");
  // d fills the third vocabulary slot, so step 1's id 7 now names it.
  loadLabelled(*loaded, "x,s\nq,d\n");
  EXPECT_EQ(loaded->elementName(7), "d");
}

TEST(RecurrentDatasetFactory, LoadRefusesCorruptedRecords) {
  auto factory = makeFactory();
  std::string bytes = saveFactory(factory);
  const size_t header_size = headerBytes(factory->targetType()).size();
  // Everything after the target type, reused unchanged behind each forged header.
  std::string rest = bytes.substr(header_size);

  // A numerical target and a sequence target without max_length replace the real target type; both
  // must be refused on load.
  std::vector<std::string> corrupted = {
      headerBytes(NumericalDataType::make({0, 1})) + rest,
      headerBytes(SequenceDataType::make(' ')) + rest,
  };
  // max_length 0 in place of 5: the last four bytes of the target type's body.
  std::string zero_length = bytes;
  std::memset(zero_length.data() + header_size - 4, 0, 4);
  corrupted.push_back(zero_length);
  for (const std::string& record : corrupted) {
    // Each forged record must fail with a runtime_error specifically.
    EXPECT_THROW(loadFactory(record), std::runtime_error);
  }

  // Every strict prefix of the valid bytes must throw, with any exception type.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(loadFactory(bytes.substr(0, size))) << "cut at " << size;
  }
}

}  // namespace
}  // namespace lumora::automl::data
