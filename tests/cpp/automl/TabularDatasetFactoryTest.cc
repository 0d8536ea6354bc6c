/*
 * Tests TabularDatasetFactory, which builds labelled and unlabelled featurizers from column data
 * types, temporal tracking relationships and label block groups, and featurizes map rows or CSV
 * sources with them. Helpers build a factory with a three-class y label group, write metadata
 * files into temporary folders, and save or load factories through binary string streams. The
 * tests cover the vectors for training and input rows, how tracked columns expand into history
 * blocks, and reading and updating categorical metadata. They also check that saved forms
 * round-trip byte for byte while truncated, corrupted or mismatched bytes fail with runtime_error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/CategoricalMetadataConfig.h"
#include "lumora/automl/data/DateDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"
#include "lumora/dataset/blocks/UserItemHistoryBlock.h"
#include "lumora/module/Random.h"

namespace lumora::automl::data {
namespace {

using dataset::MapInput;
using dataset::MapInputBatch;
using test::expectThrowsMessage;

// One group with a single block that turns y into a one-hot vector over n_classes, which gives the
// label tensor its dimension of 3.
std::vector<dataset::BlockGroup> labelGroups(uint32_t n_classes = 3) {
  std::vector<dataset::BlockGroup> groups;
  groups.emplace_back(
      BlockList{dataset::NumericalCategoricalBlock::make(std::string("y"), n_classes)});
  return groups;
}

/// {a: categorical, b: numerical (0, 10), y: categorical} plus `extra`.
ColumnDataTypes baseTypes(ColumnDataTypes extra = {}) {
  ColumnDataTypes types{{"a", CategoricalDataType::make()},
                        {"b", NumericalDataType::make({0, 10})},
                        {"y", CategoricalDataType::make()}};
  types.insert(extra.begin(), extra.end());
  return types;
}

TabularDatasetFactoryPtr makeFactory(ColumnDataTypes types,
                                     const UserTemporalRelationships& relationships = {},
                                     TabularOptions options = {}, bool force_parallel = false) {
  // y is named as the only label column, which keeps it out of the input data types.
  return TabularDatasetFactory::make(std::move(types), relationships, labelGroups(), {"y"}, options,
                                     force_parallel);
}

// Turns each row of a batch into a string, so whole tensors can be compared.
std::vector<std::string> rows(const tarn::nn::TensorPtr& tensor) {
  std::vector<std::string> result;
  for (uint32_t i = 0; i < tensor->batchSize(); i++) {
    result.push_back(tensor->getVector(i).toString());
  }
  return result;
}

std::string saved(const TabularDatasetFactory& factory) {
  std::ostringstream out(std::ios::binary);
  factory.save(out);
  // Moving out of the stream takes its buffer without copying the bytes.
  return std::move(out).str();
}

TabularDatasetFactoryPtr loaded(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return TabularDatasetFactory::load(in);
}

std::string writeFile(const test::TempDir& dir, const std::string& name,
                      const std::string& contents) {
  std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

/// Categorical column `c` whose metadata file has the columns key and f (categorical).
ColumnDataTypes typesWithMetadata(const std::string& path) {
  auto config = CategoricalMetadataConfig::make(path, "key", {{"f", CategoricalDataType::make()}});
  return baseTypes({{"c", CategoricalDataType::make(std::nullopt, config)}});
}

const std::vector<std::shared_ptr<dataset::Block>>& inputBlocks(
    const TabularDatasetFactory& factory) {
  return factory.labeledFeaturizer()->blockGroups().front().blocks();
}

TEST(TabularDatasetFactory, FeaturizesTrainingAndInputRows) {
  auto factory = makeFactory(baseTypes());

  // One training row gives one input tensor and one label tensor; y=1 becomes an entry at index 1
  // of 3.
  auto [inputs, labels] = factory->featurizeTrainingBatch({{{"a", "x"}, {"b", "3"}, {"y", "1"}}});
  ASSERT_EQ(inputs.size(), 1);
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(inputs[0]->dim(), 100000);
  EXPECT_EQ(labels[0]->dim(), 3);
  EXPECT_EQ(rows(labels[0]), std::vector<std::string>{"[(1, 1)]"});

  auto unlabeled = factory->featurizeInputBatch({{{"a", "x"}, {"b", "3"}}});
  ASSERT_EQ(unlabeled.size(), 1);
  EXPECT_EQ(unlabeled[0]->dim(), 100000);
  // Leaving y out gives the same input vector as in training, so y plays no part in the input.
  EXPECT_EQ(rows(unlabeled[0]), rows(inputs[0]));

  expectThrowsMessage<std::invalid_argument>([&] { factory->featurizeInputBatch({}); },
                                             "Cannot featurize empty batch.");
  // Training batches must not be empty either.
  expectThrowsMessage<std::invalid_argument>([&] { factory->featurizeTrainingBatch({}); },
                                             "Cannot featurize empty batch.");

  ColumnDataTypes input_types = factory->inputDataTypes();
  ASSERT_EQ(input_types.size(), 2);
  EXPECT_TRUE(input_types.contains("a") && input_types.contains("b"));
  EXPECT_EQ(input_types.at("a"), factory->dataTypes().at("a"));  // shared, not copied
}

TEST(TabularDatasetFactory, LoadsCsvThroughTheLabeledFeaturizer) {
  auto factory = makeFactory(baseTypes());
  // The header order y,b,a differs from the data types; the quoted fields hold a number and a
  // value that contains a comma.
  auto source =
      lumora::data::test::MemoryDataSource::make({"y,b,a", "1,3,x", "2,\"4\",\"q,r\"", "0,1,z"});
  // The label dataset holds all three rows in one batch of up to 8; the second row's y=2 is its
  // entry at 2.
  auto datasets = factory->getDatasetLoader(source, /* training= */ false)->loadAll(8, false);
  ASSERT_EQ(datasets.size(), 2);
  EXPECT_EQ(datasets[1]->at(0).getBatchSize(), 3);
  EXPECT_EQ(datasets[1]->at(0)[1].toString(), "[(2, 1)]");
  // Column order comes from the header, not the data types.
  auto direct = factory->featurizeInputBatch({{{"a", "x"}, {"b", "3"}}});
  EXPECT_EQ(datasets[0]->at(0)[0].toString(), rows(direct[0]).front());

  // Without labels: the input vectors alone, in file order.
  source->restart();
  auto inputs = factory->getUnlabeledDatasetLoader(source)->loadAll(8, false);
  ASSERT_EQ(inputs.size(), 1);
  EXPECT_EQ(inputs[0]->at(0)[0].toString(), rows(direct[0]).front());
}

TEST(TabularDatasetFactory, GivenShuffleConfigDrawsNoSeed) {
  // The first draw after seeding with 5489; it is still the next draw only if the loader took
  // nothing from the global generator.
  constexpr uint32_t kFirstDrawAfter5489 = 3499211612U;
  auto factory = makeFactory(baseTypes());
  auto source = [] { return lumora::data::test::MemoryDataSource::make({"a,b,y", "x,1,0"}); };

  setGlobalSeed(5489);
  factory->getDatasetLoader(source(), true, dataset::DatasetShuffleConfig(10, 7));
  // With a shuffle config given, the loader draws no seed of its own.
  EXPECT_EQ(nextRandomSeed(), kFirstDrawAfter5489);

  setGlobalSeed(5489);
  factory->getDatasetLoader(source(), true);
  // Without a config the loader draws a seed, which moves the generator past the first value.
  EXPECT_NE(nextRandomSeed(), kFirstDrawAfter5489);
}

TEST(TabularDatasetFactory, FeaturizesInParallelUnlessTracking) {
  ColumnDataTypes types = baseTypes({{"d", DateDataType::make()}});
  // Key a tracks the history of b; the date column d is part of these types.
  UserTemporalRelationships tracking{{"a", {std::string("b")}}};
  auto untracked = makeFactory(types);
  auto tracked = makeFactory(types, tracking);
  auto forced = makeFactory(types, tracking, {}, /* force_parallel= */ true);

  for (const auto& [factory, parallel] :
       {std::pair{untracked, true}, std::pair{tracked, false}, std::pair{forced, true}}) {
    EXPECT_EQ(factory->labeledFeaturizer()->parallel(), parallel);
    EXPECT_EQ(factory->unlabeledFeaturizer()->parallel(), parallel);
  }

  // The count history needs rows in order, so forcing changes nothing in the results.
  MapInputBatch batch;
  for (int i = 0; i < 300; i++) {
    batch.push_back({{"a", std::to_string(i % 7)},
                     {"b", std::to_string(i % 10)},
                     {"d", "2024-01-" + std::to_string(10 + i % 20)},
                     {"y", std::to_string(i % 3)}});
  }
  // Forcing parallel work on a tracked factory must give the same training inputs as the
  // sequential one.
  EXPECT_EQ(rows(tracked->featurizeTrainingBatch(batch).first[0]),
            rows(forced->featurizeTrainingBatch(batch).first[0]));
}

TEST(TabularDatasetFactory, ExpandsTrackedColumnNames) {
  test::TempDir dir;
  std::string path = writeFile(dir, "meta.csv", "key,f\nred,1\n");
  ColumnDataTypes types = typesWithMetadata(path);
  types["d"] = DateDataType::make();
  types["t"] = TextDataType::make();

  auto itemBlocks = [](const TabularDatasetFactory& factory) {
    std::vector<std::pair<uint32_t, bool>> found;  // (track_last_n, with metadata)
    for (const auto& block : inputBlocks(factory)) {
      if (auto items = std::dynamic_pointer_cast<dataset::UserItemHistoryBlock>(block)) {
        found.emplace_back(items->trackLastN(), items->metadata() != nullptr);
      }
    }
    return found;
  };
  using Found = std::vector<std::pair<uint32_t, bool>>;
  // Tracking categorical a under key b adds histories of the last 1, 2, 5, 10 and 25 items, none
  // of them with metadata.
  EXPECT_EQ(itemBlocks(*makeFactory(types, {{"b", {std::string("a")}}})),
            (Found{{1, false}, {2, false}, {5, false}, {10, false}, {25, false}}));
  // Tracking c, which has metadata, adds one more history of the last 5 that also reads c's
  // metadata.
  EXPECT_EQ(itemBlocks(*makeFactory(types, {{"b", {std::string("c")}}})),
            (Found{{1, false}, {2, false}, {5, false}, {5, true}, {10, false}, {25, false}}));

  struct Case {
    uint32_t lookahead;
    uint32_t history_length;
  };
  // Tracking numerical b adds a single count history whose length depends on the lookahead: 4 for
  // lookahead 0 and 1, and 12 for lookahead 3.
  for (const Case& c : std::vector<Case>{{0, 4}, {1, 4}, {3, 12}}) {
    TabularOptions options;
    options.lookahead = c.lookahead;
    auto factory = makeFactory(types, {{"a", {std::string("b")}}}, options);
    std::vector<uint32_t> lengths;
    for (const auto& block : inputBlocks(*factory)) {
      if (auto counts = std::dynamic_pointer_cast<dataset::UserCountHistoryBlock>(block)) {
        lengths.push_back(counts->tracker()->historyLength());
      }
    }
    EXPECT_EQ(lengths, std::vector<uint32_t>{c.history_length}) << "lookahead " << c.lookahead;
  }

  // Configs are taken as they are, and a key with nothing to track adds nothing.
  auto configured = makeFactory(types, {{"a", {TemporalConfig::categorical("c", 7)}}, {"b", {}}});
  // The categorical config with 7 gives exactly one history, of the last 7, and no history for the
  // given c metadata.
  EXPECT_EQ(itemBlocks(*configured), (Found{{7, false}}));

  // A text column cannot be tracked.
  expectThrowsMessage<std::invalid_argument>(
      [&] { makeFactory(types, {{"a", {std::string("t")}}}); },
      "t is neither numerical nor categorical. Only numerical and categorical columns can be "
      "tracked temporally.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { makeFactory(types, {{"a", {std::string("zz")}}}); },
      "The tracked column 'zz' is not found in data_types.");
}

TEST(TabularDatasetFactory, ReadsAndUpdatesMetadata) {
  test::TempDir dir;
  // red appears twice, so the map keeps two entries, red and blue.
  std::string path = writeFile(dir, "meta.csv", "key,f\nred,1\nblue,2\nred,3\n");
  auto factory = makeFactory(typesWithMetadata(path));

  // Featurizes one metadata row with c's metadata featurizer; the result is the vector expected
  // for that key.
  auto metadataVector = [&](const std::string& key, const std::string& f) {
    MapInput row{{"key", key}, {"f", f}};
    dataset::MapSampleRef sample(row);
    return factory->metadataFeaturizers().at("c")->featurizeSample(sample).front().toString();
  };
  const auto& vectors = factory->metadataVectors().at("c")->vectors;
  ASSERT_EQ(vectors.size(), 2);
  EXPECT_EQ(vectors.at("red").toString(), metadataVector("red", "3"));  // the last row wins
  EXPECT_NE(vectors.at("red").toString(), metadataVector("red", "1"));
  EXPECT_EQ(vectors.at("blue").toString(), metadataVector("blue", "2"));

  auto green = [&] { return rows(factory->featurizeInputBatch({{{"c", "green"}}})[0]); };
  auto before = green();
  // An update for a key not in the file adds its vector, and inputs with that value change from
  // then on.
  factory->updateMetadata("c", {{"key", "green"}, {"f", "4"}});
  EXPECT_NE(green(), before);
  EXPECT_EQ(vectors.at("green").toString(), metadataVector("green", "4"));

  // Within a batch, later rows for the same key overwrite earlier ones, so 6 is what remains.
  factory->updateMetadataBatch("c",
                               {{{"key", "green"}, {"f", "5"}}, {{"key", "green"}, {"f", "6"}}});
  EXPECT_EQ(vectors.at("green").toString(), metadataVector("green", "6"));

  // b is numerical, a is categorical without metadata, and zz does not exist; single and batch
  // updates give the same message for each.
  for (const std::string column : {"b", "a", "zz"}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { factory->updateMetadata(column, {{"key", "red"}}); },
        "'" + column + "' is an invalid column.");
    expectThrowsMessage<std::invalid_argument>(
        [&] { factory->updateMetadataBatch(column, {{{"key", "red"}}}); },
        "'" + column + "' is an invalid column.");
  }
  // A row without the key column used to fail with the map lookup's out_of_range; in a batch,
  // the rows before it are stored.
  expectThrowsMessage<std::invalid_argument>(
      [&] { factory->updateMetadata("c", {{"f", "1"}}); },
      "The metadata update of column 'c' has no value for its key column 'key'.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { factory->updateMetadataBatch("c", {{{"key", "black"}, {"f", "1"}}, {{"f", "1"}}}); },
      "The metadata update in row 1 of column 'c' has no value for its key column 'key'.");
  EXPECT_EQ(vectors.at("black").toString(), metadataVector("black", "1"));
}

TEST(TabularDatasetFactory, MetadataFileErrors) {
  test::TempDir dir;
  // A missing file fails at construction, and the message includes its path.
  expectThrowsMessage<std::runtime_error>([&] { makeFactory(typesWithMetadata(dir.file("x"))); },
                                          "Unable to open input file '" + dir.file("x") + "'");
  // An empty file and a file holding only a header fail with different messages.
  expectThrowsMessage<std::invalid_argument>(
      [&] { makeFactory(typesWithMetadata(writeFile(dir, "empty.csv", ""))); },
      "Cannot read empty file.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { makeFactory(typesWithMetadata(writeFile(dir, "header.csv", "key,f\n"))); },
      "Did not find any data to load from the data source.");
}

/**
 * A factory with metadata of c and the item history of a; with `count_history` also a count
 * history (whose sketches take 168 MB saved), so that every saved map has one entry.
 */
TabularDatasetFactoryPtr factoryWithEveryMap(const test::TempDir& dir, bool count_history) {
  // Key a tracks the last 3 values of item and, with count_history, numerical b with 2.
  ColumnDataTypes types = typesWithMetadata(writeFile(dir, "meta.csv", "key,f\nred,1\n"));
  types["d"] = DateDataType::make();
  types["item"] = CategoricalDataType::make();
  std::vector<TemporalRelationshipEntry> tracked{TemporalConfig::categorical("item", 3)};
  if (count_history) {
    tracked.push_back(TemporalConfig::numerical("b", 2));
  }
  return makeFactory(types, {{"a", tracked}});
}

// Two rows for user u on consecutive dates, so the trackers record a history for u.
MapInputBatch trackedRows() {
  return {{{"a", "u"}, {"b", "2"}, {"c", "red"}, {"d", "2024-01-01"}, {"item", "i1"}, {"y", "1"}},
          {{"a", "u"}, {"b", "5"}, {"c", "red"}, {"d", "2024-01-02"}, {"item", "i2"}, {"y", "0"}}};
}

TEST(TabularDatasetFactory, SavedFormRoundTripsWithSharedHistory) {
  test::TempDir dir;
  auto factory = factoryWithEveryMap(dir, /* count_history= */ true);
  // Training records u's history before the factory is saved.
  factory->featurizeTrainingBatch(trackedRows());

  std::string bytes = saved(*factory);
  auto copy = loaded(bytes);
  // Saving the loaded copy gives the same bytes, so loading loses and reorders nothing.
  EXPECT_EQ(saved(*copy), bytes);
  EXPECT_EQ(copy->numLabelGroups(), 1);
  EXPECT_EQ(copy->options().input_dim, 100000);
  EXPECT_EQ(copy->temporalState().numTrackers(), 1);
  EXPECT_EQ(copy->temporalState().numCollections(), 1);

  // The history recorded before saving is in the copy, shared by both of its featurizers.
  MapInputBatch query{{{"a", "u"}, {"c", "red"}, {"d", "2024-01-03"}}};
  auto fresh = factoryWithEveryMap(dir, /* count_history= */ false);
  EXPECT_EQ(rows(copy->featurizeInputBatch(query)[0]),
            rows(factory->featurizeInputBatch(query)[0]));
  // A factory that never trained gives different inputs, so the equality above comes from the
  // loaded history.
  EXPECT_NE(rows(copy->featurizeInputBatch(query)[0]), rows(fresh->featurizeInputBatch(query)[0]));

  // Training only the copy makes its inputs differ from the original's, so the two share no
  // trackers.
  copy->featurizeTrainingBatch(
      {{{"a", "u"}, {"b", "1"}, {"d", "2024-01-02"}, {"item", "i3"}, {"y", "2"}}});
  EXPECT_NE(rows(copy->featurizeInputBatch(query)[0]),
            rows(factory->featurizeInputBatch(query)[0]));

  // A metadata update of the copy reaches its featurizers.
  copy->updateMetadata("c", {{"key", "red"}, {"f", "9"}});
  EXPECT_NE(rows(copy->featurizeInputBatch(query)[0]),
            rows(factory->featurizeInputBatch(query)[0]));
}

TEST(TabularDatasetFactory, CorruptedSavedFormsFailCleanly) {
  test::TempDir dir;
  // Built without the count history, so the byte-by-byte loops below run over the small form.
  std::string bytes = saved(*factoryWithEveryMap(dir, /* count_history= */ false));
  for (size_t length = 0; length < bytes.size(); length++) {
    // Every strict prefix must fail with a runtime_error specifically, not just any exception.
    EXPECT_THROW(loaded(bytes.substr(0, length)), std::runtime_error) << "prefix " << length;
  }

  // Every byte set to 0 or 255 in turn: the state loads or fails with a runtime_error.
  for (size_t i = 0; i < bytes.size(); i++) {
    for (char value : {'\x00', '\xff'}) {
      std::string corrupted = bytes;
      corrupted[i] = value;
      try {
        loaded(corrupted);
      } catch (const std::runtime_error&) {
      } catch (const std::exception& e) {
        // Loading may succeed, but any exception other than runtime_error is a failure.
        ADD_FAILURE() << "byte " << i << ": " << typeid(e).name() << ": " << e.what();
      }
    }
  }

  // The options take the last 23 bytes; before them the label columns: a count and "y".
  constexpr uint64_t kHugeCount = uint64_t{1} << 40;
  std::string huge = bytes;
  // Counting back from the end: 23 option bytes, 1 byte for y, 8 for the string length and 8 for
  // the count, so the count starts 40 bytes before the end.
  size_t label_count = bytes.size() - 23 - (8 + 8 + 1);
  ASSERT_EQ(bytes.substr(label_count, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  // A count of 2^40, far more than the bytes that remain, must be refused.
  huge.replace(label_count, 8, reinterpret_cast<const char*>(&kHugeCount), 8);
  EXPECT_THROW(loaded(huge), std::runtime_error);

  // A corrupted type name reaches the message escaped (Python raises only UTF-8 messages).
  std::string bad_name = bytes;
  // Finds the first copy of the type name that cereal writes for the polymorphic pointer and
  // breaks its first byte.
  size_t name = bad_name.find("lumora::automl::data::CategoricalDataType");
  ASSERT_NE(name, std::string::npos);
  bad_name[name] = '\xff';
  try {
    loaded(bad_name);
    ADD_FAILURE() << "loaded a factory with an unknown type";
  } catch (const std::runtime_error& e) {
    // The byte 0xff must appear as the four characters \xff inside the quoted name.
    EXPECT_NE(std::string(e.what()).find("'\\xffumora::automl::data::CategoricalDataType'"),
              std::string::npos)
        << e.what();
  }

  // A factory saved without label groups cannot serve training.
  auto unlabeled = TabularDatasetFactory::make(baseTypes(), {}, {}, {"y"}, {}, false);
  // make accepts empty label groups, but load refuses them.
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(saved(*unlabeled)); },
      "Unable to load TabularDatasetFactory: the labeled featurizer has no label groups.");
}

// The metadata vectors are saved as a reference to those of the metadata block read before; one
// naming an object of another class was taken as the vectors.
TEST(TabularDatasetFactory, MetadataVectorsReferringToAnotherObjectAreRefused) {
  test::TempDir dir;
  std::string bytes = saved(*factoryWithEveryMap(dir, /* count_history= */ false));
  // One entry, the column name "c", as in the metadata featurizers before; then the vectors' id.
  const std::string entry = std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0c", 17);
  // Searching from one byte past the first match lands on the entry that the metadata vectors
  // follow.
  const size_t position = bytes.find(entry, bytes.find(entry) + 1);
  ASSERT_NE(position, std::string::npos);
  uint32_t id = 0;
  std::memcpy(&id, bytes.data() + position + entry.size(), sizeof(id));
  ASSERT_LT(id, 0x80000000U);  // a reference
  // cereal numbers shared objects from 1, so id 1 refers to the first one written, an object of
  // another class.
  const uint32_t labeled_featurizer = 1;
  std::memcpy(bytes.data() + position + entry.size(), &labeled_featurizer, sizeof(id));
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(bytes); },
      "Unable to load TabularDatasetFactory: field 'metadata_vectors' refers to an object of "
      "another class.");
}

TEST(TabularDatasetFactory, RefusesZeroAndOverflowingSizes) {
  TabularOptions no_dim;
  no_dim.input_dim = 0;
  // A zero input dimension is refused.
  EXPECT_THROW(makeFactory(baseTypes(), {}, no_dim), std::invalid_argument);

  TabularOptions far;
  // With a lookahead of 2^30, the count history of numerical b would be too long, so construction
  // throws.
  far.lookahead = uint32_t{1} << 30;
  ColumnDataTypes types = baseTypes({{"d", DateDataType::make()}});
  EXPECT_THROW(makeFactory(types, {{"a", {std::string("b")}}}, far), std::invalid_argument);
  types["item"] = CategoricalDataType::make();
  EXPECT_NO_THROW(makeFactory(types, {{"a", {std::string("item")}}}, far))
      << "only the history of numerical tracking grows with the lookahead";
}

}  // namespace
}  // namespace lumora::automl::data
