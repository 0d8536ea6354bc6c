/*
 * Tests FeatureComposer::makeFeatureBlocks, which turns column data types, label names, temporal
 * relationships and metadata vectors into an ordered list of feature blocks. Helpers classify each
 * block by its dynamic type and pull the hashed column specs out of the tabular block, so each
 * case compares block kinds and hashed columns. The tests also check block parameters, the
 * messages for invalid temporal setups, and how one TemporalTrackers shared by two calls hands out
 * history ids. They then check that doubled item-history blocks record each labelled row once.
 * compose builds a fresh TemporalTrackers per call, so tests that need shared tracker state call
 * makeFeatureBlocks directly.
 */
#include "lumora/automl/data/FeatureComposer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/DateDataType.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/DateBlock.h"
#include "lumora/dataset/blocks/MetadataCategoricalBlock.h"
#include "lumora/dataset/blocks/SequenceBlock.h"
#include "lumora/dataset/blocks/TabularHashFeatures.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"
#include "lumora/dataset/blocks/UserItemHistoryBlock.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/temporal/TemporalTrackers.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/dataset/views/MapSampleRef.h"

namespace lumora::automl::data {
namespace {

using dataset::UserItemHistoryBlock;
using test::expectThrowsMessage;

// The feature dimension expected of blocks built with default options, the largest uint32 value.
constexpr uint32_t kFullRange = std::numeric_limits<uint32_t>::max();

// Checks run in order and the first match wins. Anything unlisted is reported as "other", which
// makes an unexpected block show up in the kinds comparison.
std::string kindOf(const std::shared_ptr<dataset::Block>& block) {
  dataset::Block* raw = block.get();
  if (dynamic_cast<dataset::MetadataCategoricalBlock*>(raw)) return "Metadata";
  if (dynamic_cast<dataset::TextBlock*>(raw)) return "Text";
  if (dynamic_cast<dataset::DateBlock*>(raw)) return "Date";
  if (dynamic_cast<dataset::SequenceBlock*>(raw)) return "Sequence";
  if (dynamic_cast<dataset::TabularHashFeatures*>(raw)) return "THF";
  if (dynamic_cast<dataset::UserItemHistoryBlock*>(raw)) return "ItemHistory";
  if (dynamic_cast<dataset::UserCountHistoryBlock*>(raw)) return "CountHistory";
  return "other";
}

std::vector<std::string> kinds(const BlockList& blocks) {
  std::vector<std::string> result;
  for (const auto& block : blocks) {
    result.push_back(kindOf(block));
  }
  return result;
}

// Returns the first tabular block or null. specs dereferences the result without a check, so every
// case passed to it must yield a THF block.
std::shared_ptr<dataset::TabularHashFeatures> tabularBlock(const BlockList& blocks) {
  for (const auto& block : blocks) {
    if (auto tabular = std::dynamic_pointer_cast<dataset::TabularHashFeatures>(block)) {
      return tabular;
    }
  }
  return nullptr;
}

/// (column, kind) of every column of the tabular block.
std::vector<std::pair<std::string, uint32_t>> specs(const BlockList& blocks) {
  std::vector<std::pair<std::string, uint32_t>> result;
  for (const auto& hashed : tabularBlock(blocks)->columns()) {
    result.emplace_back(hashed.column.columnName(), hashed.kind);
  }
  return result;
}

std::vector<std::shared_ptr<UserItemHistoryBlock>> itemBlocks(const BlockList& blocks) {
  std::vector<std::shared_ptr<UserItemHistoryBlock>> result;
  for (const auto& block : blocks) {
    if (auto item = std::dynamic_pointer_cast<UserItemHistoryBlock>(block)) {
      result.push_back(item);
    }
  }
  return result;
}

// with_metadata attaches an empty config naming "meta.csv" with key column "key". Without it the
// metadata pointer is null.
DataTypePtr categorical(std::optional<char> delimiter = std::nullopt, bool with_metadata = false) {
  return CategoricalDataType::make(
      delimiter, with_metadata ? CategoricalMetadataConfig::make("meta.csv", "key", {}) : nullptr);
}

// One 4-wide dense vector stored under item "x", keyed by the given column.
// DoubledItemBlocksRecordEachRowOnce feeds a row whose item is "x", so the lookup has an entry to
// find.
MetadataVectors vectorsFor(const std::string& column) {
  std::unordered_map<std::string, TarnVector> vectors;
  vectors.emplace("x", TarnVector::makeDenseVector({1, 2, 3, 4}));
  return {{column, dataset::PreprocessedVectors::make(std::move(vectors), 4)}};
}

BlockList compose(const ColumnDataTypes& types, const std::set<std::string>& labels,
                  const TemporalRelationships& relationships,
                  const MetadataVectors& vectors = {}, const TabularOptions& options = {},
                  bool should_update_history = true) {
  // These trackers are dropped when compose returns, so no history state links two compose calls.
  dataset::TemporalTrackers trackers;
  return FeatureComposer::makeFeatureBlocks(types, labels, relationships, vectors, trackers,
                                            should_update_history, options);
}

// Blocks follow column name order, then the one THF block, then history blocks. A Metadata block
// needs both a metadata config and vectors for the column. Delimited categoricals add a Text block
// and are left out of the hashed specs. Date, node id, neighbors and sequence columns are never
// hashed, tracked columns are dropped from the specs unless they are also a tracking key, and
// labels are skipped. With use_metadata and vectors present, a second ItemHistory block is added.
TEST(FeatureComposer, BlockLists) {
  using Specs = std::vector<std::pair<std::string, uint32_t>>;
  constexpr uint32_t kCat = dataset::HashedColumnSpec::Categorical;
  constexpr uint32_t kNum = dataset::HashedColumnSpec::Numerical;
  struct Case {
    std::string name;
    ColumnDataTypes types;
    std::set<std::string> labels;
    TemporalRelationships relationships;
    MetadataVectors vectors;
    std::vector<std::string> blocks;
    Specs specs;
  };
  // User column "u" tracks the last 5 values of "i". The flag chooses use_metadata.
  auto tracked_i = [](bool use_metadata) {
    return TemporalRelationships{{"u", {TemporalConfig::categorical("i", 5, false, use_metadata)}}};
  };
  ColumnDataTypes uid = {{"u", categorical()}, {"i", categorical()}, {"d", DateDataType::make()}};
  ColumnDataTypes uid_meta = {
      {"u", categorical()}, {"i", categorical(std::nullopt, true)}, {"d", DateDataType::make()}};
  std::vector<Case> cases = {
      {"target alone", {{"y", categorical()}}, {"y"}, {}, {}, {"THF"}, {}},
      {"name order", {{"b", TextDataType::make()}, {"a", DateDataType::make()}}, {}, {}, {},
       {"Date", "Text", "THF"}, {}},
      {"delimited metadata", {{"c", categorical(';', true)}}, {}, {}, vectorsFor("c"),
       {"Metadata", "Text", "THF"}, {}},
      {"metadata", {{"c", categorical(std::nullopt, true)}}, {}, {}, vectorsFor("c"),
       {"Metadata", "THF"}, {{"c", kCat}}},
      {"metadata config without vectors", {{"c", categorical(std::nullopt, true)}}, {}, {}, {},
       {"THF"}, {{"c", kCat}}},
      {"vectors without metadata config", {{"c", categorical()}}, {}, {}, vectorsFor("c"),
       {"THF"}, {{"c", kCat}}},
      {"numerical", {{"n", NumericalDataType::make({0, 10}, "xs")}}, {}, {}, {}, {"THF"},
       {{"n", kNum}}},
      {"graph columns and sequence",
       {{"id", NodeIDDataType::make()}, {"nb", NeighborsDataType::make()},
        {"s", SequenceDataType::make()}},
       {}, {}, {}, {"Sequence", "THF"}, {}},
      {"dates without tracking", {{"d1", DateDataType::make()}, {"d2", DateDataType::make()}},
       {}, {}, {}, {"Date", "Date", "THF"}, {}},
      {"tracked column", uid, {}, tracked_i(false), {}, {"Date", "THF", "ItemHistory"},
       {{"u", kCat}}},
      {"tracked column that is a key", uid, {},
       {{"u", {TemporalConfig::categorical("i", 5)}}, {"i", {TemporalConfig::categorical("u", 1)}}},
       {}, {"Date", "THF", "ItemHistory", "ItemHistory"}, {{"i", kCat}, {"u", kCat}}},
      {"use_metadata with vectors", uid_meta, {}, tracked_i(true), vectorsFor("i"),
       {"Date", "THF", "ItemHistory", "ItemHistory"}, {{"u", kCat}}},
      {"use_metadata without vectors", uid_meta, {}, tracked_i(true), {},
       {"Date", "THF", "ItemHistory"}, {{"u", kCat}}},
      {"labels are skipped", uid, {"u"}, tracked_i(false), {}, {"Date", "THF", "ItemHistory"},
       {}},
  };
  for (const Case& c : cases) {
    BlockList blocks = compose(c.types, c.labels, c.relationships, c.vectors);
    EXPECT_EQ(kinds(blocks), c.blocks) << c.name;
    EXPECT_EQ(specs(blocks), c.specs) << c.name;
  }
}

TEST(FeatureComposer, BlockParameters) {
  TabularOptions options;
  BlockList delimited = compose({{"c", categorical(';', true)}}, {}, {}, vectorsFor("c"));
  // Index 1 is the Text block because the Metadata block for the same column comes first.
  auto text = std::dynamic_pointer_cast<dataset::TextBlock>(delimited[1]);
  ASSERT_NE(text, nullptr);
  auto split = std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(text->tokenizer());
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->delimiter(), ';');
  // A delimited categorical is split on its own delimiter into unigrams with case kept, so "A;a"
  // stays two tokens.
  EXPECT_EQ(std::dynamic_pointer_cast<dataset::NGramEncoder>(text->encoder())->n(), 1U);
  EXPECT_FALSE(text->lowercase());
  EXPECT_EQ(text->featureDim(), kFullRange);
  EXPECT_EQ(tabularBlock(delimited)->featureDim(), kFullRange);
  EXPECT_FALSE(tabularBlock(delimited)->withPairs());

  BlockList numerical = compose({{"n", NumericalDataType::make({0, 10}, "xs")}}, {}, {});
  const dataset::HashedColumnSpec& hashed = tabularBlock(numerical)->columns().at(0);
  EXPECT_EQ(hashed.range, std::make_pair(0.0, 10.0));
  // The range 0 to 10 at granularity "xs" gives 10 bins, each (10 - 0) / 10 = 1.0 wide.
  EXPECT_EQ(hashed.num_bins, 10U);
  EXPECT_EQ(hashed.bin_size, 1.0);

  options.contextual_columns = true;
  // contextual_columns turns on pair features in the tabular block.
  EXPECT_TRUE(tabularBlock(compose({{"c", categorical()}}, {}, {}, {}, options))->withPairs());

  auto word_text = TextDataType::make("char-3", "local", false);
  BlockList texts = compose({{"t", word_text}}, {}, {});
  auto text_block = std::dynamic_pointer_cast<dataset::TextBlock>(texts[0]);
  // The text block holds the same tokenizer and encoder objects as the data type (pointer
  // equality), not rebuilt copies.
  EXPECT_EQ(text_block->tokenizer(), word_text->tokenizer());
  EXPECT_EQ(text_block->encoder(), word_text->encoder());
  EXPECT_FALSE(text_block->lowercase());

  // NumericalDataType::make accepted "tiny". The granularity is checked only when blocks are
  // composed.
  expectThrowsMessage<std::invalid_argument>(
      [] { compose({{"n", NumericalDataType::make({0, 1}, "tiny")}}, {}, {}); },
      "Invalid numerical granularity \"tiny\". Choose one of \"extrasmall\"/\"xs\", "
      "\"small\"/\"s\", \"medium\"/\"m\", \"large\"/\"l\", or \"extralarge\"/\"xl\".");
  // A non-finite range would make every bin number NaN.
  for (auto range : {std::make_pair(0.0, std::numeric_limits<double>::infinity()),
                     std::make_pair(std::numeric_limits<double>::quiet_NaN(), 1.0),
                     std::make_pair(-1e308, 1e308)}) {
    // The last pair is finite, but its width 1e308 - (-1e308) = 2e308 exceeds the largest double
    // and overflows to infinity, so it is refused like the others.
    EXPECT_THROW(compose({{"n", NumericalDataType::make(range)}}, {}, {}), std::invalid_argument);
  }
}

// Each case breaks one rule and must raise exactly its message. The last case has valid
// relationships and fails only on the "hourly" granularity. Every other case keeps the default
// "d".
TEST(FeatureComposer, TemporalFailures) {
  ColumnDataTypes types = {{"u", categorical()},
                           {"i", categorical()},
                           {"n", NumericalDataType::make({0, 1})},
                           {"d", DateDataType::make()}};
  ColumnDataTypes two_dates = types;
  two_dates["d2"] = DateDataType::make();
  ColumnDataTypes no_date = types;
  no_date.erase("d");
  struct Case {
    ColumnDataTypes types;
    TemporalRelationships relationships;
    std::string message;
    std::string granularity = "d";
  };
  std::vector<Case> cases = {
      {two_dates, {{"u", {TemporalConfig::categorical("i", 1)}}},
       "There can only be one timestamp column."},
      {no_date, {{"u", {TemporalConfig::categorical("i", 1)}}},
       "There has to be a timestamp column in order to use temporal tracking relationships."},
      {types, {{"k", {TemporalConfig::categorical("i", 1)}}},
       "The tracking key 'k' is not found in data_types."},
      {types, {{"u", {TemporalConfig::categorical("zz", 1)}}},
       "The tracked column 'zz' is not found in data_types."},
      {types, {{"u", {TemporalConfig::numerical("zz", 3)}}},
       "The tracked column 'zz' is not found in data_types."},
      {types, {{"u", {TemporalConfig::categorical("n", 1)}}},
       "temporal.categorical can only be used with categorical columns."},
      {types, {{"u", {TemporalConfig::numerical("i", 3)}}},
       "temporal.numerical can only be used with numerical columns."},
      {types, {{"u", {TemporalConfig::categorical("i", 1)}}},
       "hourly is not a valid granularity option. The options are 'daily' / 'd', 'weekly' / "
       "'w', 'biweekly' / 'b', and 'monthly' / 'm',",
       "hourly"},
  };
  for (const Case& c : cases) {
    TabularOptions options;
    options.time_granularity = c.granularity;
    expectThrowsMessage<std::invalid_argument>(
        [&] { compose(c.types, {}, c.relationships, {}, options); }, c.message);
  }
}

// Two calls share one TemporalTrackers: the first updates histories, the second only reads them.
// The assertions require that both calls get the same collections and tracker rather than new
// ones.
TEST(FeatureComposer, TrackingIdsShareHistories) {
  ColumnDataTypes types = {{"a", categorical()},
                           {"b", categorical()},
                           {"x", categorical('|')},
                           {"n", NumericalDataType::make({0, 100})},
                           {"d", DateDataType::make()}};
  TemporalRelationships relationships = {
      {"b", {TemporalConfig::categorical("x", 2)}},
      {"a", {TemporalConfig::categorical("x", 1, true), TemporalConfig::numerical("n", 3)}}};
  TabularOptions options;
  options.time_granularity = "w";
  options.lookahead = 2;
  dataset::TemporalTrackers trackers;
  BlockList labelled = FeatureComposer::makeFeatureBlocks(types, {}, relationships, {}, trackers,
                                                          true, options);
  BlockList unlabelled = FeatureComposer::makeFeatureBlocks(types, {}, relationships, {},
                                                            trackers, false, options);
  ASSERT_EQ(kinds(labelled), (std::vector<std::string>{"Date", "THF", "ItemHistory",
                                                        "CountHistory", "ItemHistory"}));
  // a and b each track "x" categorically, giving two item-history collections. a's numerical
  // config on "n" gives the single quantity tracker.
  EXPECT_EQ(trackers.numCollections(), 2U);
  EXPECT_EQ(trackers.numTrackers(), 1U);

  // Keys in name order: a's two configs take ids 0 and 1, b's config id 2.
  for (const BlockList* blocks : {&labelled, &unlabelled}) {
    auto first = std::dynamic_pointer_cast<UserItemHistoryBlock>((*blocks)[2]);
    auto count = std::dynamic_pointer_cast<dataset::UserCountHistoryBlock>((*blocks)[3]);
    auto last = std::dynamic_pointer_cast<UserItemHistoryBlock>((*blocks)[4]);
    EXPECT_EQ(first->collection(), trackers.itemHistoryCollection(0));
    EXPECT_EQ(count->tracker(), trackers.quantityHistoryTracker(1, 0, 0, 1));
    EXPECT_EQ(last->collection(), trackers.itemHistoryCollection(2));
    EXPECT_EQ(first->trackLastN(), 1U);
    EXPECT_TRUE(first->columnKnownDuringInference());
    EXPECT_EQ(last->trackLastN(), 2U);
    // With weekly granularity and lookahead 2, the lag is 2 × 7 × 86400 = 1209600 seconds. With no
    // lookahead it is 0, as checked at the end.
    EXPECT_EQ(first->timeLag(), 1209600U);
    // Only the call made with should_update_history true records rows.
    EXPECT_EQ(first->shouldUpdateHistory(), blocks == &labelled);
  }
  const auto& tracker = trackers.quantityHistoryTracker(1, 0, 0, 1);
  EXPECT_EQ(tracker->granularity(), 1U);
  EXPECT_EQ(tracker->lag(), 2U);
  EXPECT_EQ(tracker->historyLength(), 3U);
  // Still two after both calls, so the second call reused the collections of the first.
  EXPECT_EQ(trackers.numCollections(), 2U);

  BlockList no_lookahead = compose(types, {}, {{"a", {TemporalConfig::categorical("x", 1)}}});
  EXPECT_EQ(itemBlocks(no_lookahead).at(0)->timeLag(), 0U);
}

// With use_metadata, two blocks read one history. If both recorded labelled rows, each row
// would be stored twice and the metadata block would read the row's own item in training only.
TEST(FeatureComposer, DoubledItemBlocksRecordEachRowOnce) {
  // Runs with the tracked column both unknown and known at inference. Neither setting may record a
  // row twice.
  for (bool known : {false, true}) {
    ColumnDataTypes types = {
        {"u", categorical()}, {"i", categorical(std::nullopt, true)}, {"d", DateDataType::make()}};
    TemporalRelationships relationships = {
        {"u", {TemporalConfig::categorical("i", 5, known, /* use_metadata= */ true)}}};
    MetadataVectors vectors = vectorsFor("i");
    dataset::TemporalTrackers trackers;
    TabularOptions options;
    BlockList labelled = FeatureComposer::makeFeatureBlocks(types, {}, relationships, vectors,
                                                            trackers, true, options);
    BlockList unlabelled = FeatureComposer::makeFeatureBlocks(types, {}, relationships, vectors,
                                                              trackers, false, options);
    auto trained = itemBlocks(labelled);
    auto predicted = itemBlocks(unlabelled);
    ASSERT_EQ(trained.size(), 2U);
    ASSERT_EQ(predicted.size(), 2U);
    // In training only the second block, the one carrying the metadata vectors, records rows. The
    // plain item block reads the same history without writing to it.
    EXPECT_FALSE(trained[0]->shouldUpdateHistory());
    EXPECT_TRUE(trained[1]->shouldUpdateHistory());
    EXPECT_FALSE(predicted[0]->shouldUpdateHistory());
    EXPECT_FALSE(predicted[1]->shouldUpdateHistory());
    EXPECT_EQ(trained[1]->metadata(), vectors.at("i"));

    dataset::TabularFeaturizer training({dataset::BlockGroup(labelled, 100000)});
    dataset::TabularFeaturizer inference({dataset::BlockGroup(unlabelled, 100000)});
    dataset::MapInput row = {{"u", "alice"}, {"i", "x"}, {"d", "2024-01-01"}};
    dataset::MapSampleRef sample(row);
    // Inference runs first. If training ran first, the row it records would already be in the
    // history when inference reads it, and the two outputs could differ for that reason alone.
    TarnVector predicted_input = std::move(inference.featurizeSample(sample).at(0));
    TarnVector trained_input = std::move(training.featurizeSample(sample).at(0));
    ASSERT_EQ(predicted_input.len, trained_input.len) << "known " << known;
    std::vector<std::pair<uint32_t, float>> a;
    std::vector<std::pair<uint32_t, float>> b;
    for (uint32_t j = 0; j < predicted_input.len; j++) {
      a.emplace_back(predicted_input.active_neurons[j], predicted_input.activations[j]);
      b.emplace_back(trained_input.active_neurons[j], trained_input.activations[j]);
    }
    // Both sides are sorted before comparison, so only the set of index and value pairs must
    // match, not their order.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "known " << known;
    // One entry after both calls: the training call recorded the row once and the inference call
    // recorded nothing.
    EXPECT_EQ(trackers.itemHistoryCollection(0)->historyOf("alice").size(), 1U);
  }
}

}  // namespace
}  // namespace lumora::automl::data
