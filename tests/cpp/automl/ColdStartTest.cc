/*
 * Tests cold-start preprocessing: the check that a model has one text input, joining chosen
 * columns into that text column, augmenting documents into labelled phrases, the CSV lines
 * ColdStartDataSource builds from columns, and ColdStartMetaData's binary form. makeFactory builds
 * a tabular factory whose target 'id' uses a string vocabulary, so the labels read back can be
 * listed afterwards. MemoryDataSource supplies raw CSV lines and readAll drains a source line by
 * line; a drained source must be restarted before it is read again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/ColdStartDataSource.h"
#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/automl/data/cold_start_preprocessing.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/module/Random.h"

namespace lumora::automl::cold_start {
namespace {

using data::TabularDatasetFactory;
using dataset::cold_start::ColdStartDataSource;
using lumora::data::test::MemoryDataSource;
using test::expectThrowsMessage;
using Lines = std::vector<std::string>;

/// A model's factory: target `id` (a string label vocabulary) plus the given input columns.
std::shared_ptr<TabularDatasetFactory> makeFactory(data::ColumnDataTypes inputs,
                                                   char delimiter = ',') {
  // The target is added to the column types as categorical, and its label block is built on a
  // fresh vocabulary.
  inputs["id"] = data::CategoricalDataType::make();
  std::vector<dataset::BlockGroup> labels;
  labels.emplace_back(data::BlockList{dataset::StringLookupCategoricalBlock::make(
      std::string("id"), dataset::ThreadSafeVocabulary::make())});
  data::TabularOptions options;
  options.delimiter = delimiter;
  return TabularDatasetFactory::make(std::move(inputs), {}, std::move(labels), {"id"}, options,
                                     false);
}

std::shared_ptr<TabularDatasetFactory> queryFactory(char delimiter = ',') {
  return makeFactory({{"query", data::TextDataType::make()}}, delimiter);
}

// Stops at the first nullopt; the header line is included.
Lines readAll(dataset::DataSource& source) {
  Lines lines;
  while (auto line = source.nextLine()) {
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::shared_ptr<ColdStartDataSource> sourceOf(const Lines& labels, const Lines& texts,
                                              const std::string& text_column = "query",
                                              const std::string& label_column = "id") {
  lumora::data::ColumnMap columns(lumora::data::ColumnMap::ColumnTable{
      {label_column, lumora::data::ValueColumn<std::string>::make(labels)},
      {text_column, lumora::data::ValueColumn<std::string>::make(texts)}});
  // ',' is the delimiter and 'docs' the resource name.
  return ColdStartDataSource::make(columns, text_column, label_column, ',', "docs");
}

// Input columns are counted without the target: two text columns report 2, one categorical column
// reports 1.
TEST(ColdStart, NeedsASingleTextInputColumn) {
  const std::string prefix =
      "This function can only be used on datasets with a single text input column and target "
      "column. The current model is configured with ";
  auto two_texts =
      makeFactory({{"title", data::TextDataType::make()}, {"body", data::TextDataType::make()}});
  auto categorical = makeFactory({{"query", data::CategoricalDataType::make()}});
  expectThrowsMessage<std::invalid_argument>([&] { verifySingleTextColumn(two_texts); },
                                             prefix + "2 input columns.");
  expectThrowsMessage<std::invalid_argument>([&] { verifySingleTextColumn(categorical); },
                                             prefix + "1 input columns.");
  verifySingleTextColumn(queryFactory());

  // The check comes before the data is read.
  auto data = MemoryDataSource::make({"id,title", "1,a"});
  auto metadata = ColdStartMetaData::make(std::nullopt, "id");
  EXPECT_THROW(concatColumnsDataSource(data, {"title"}, {}, two_texts, metadata),
               std::invalid_argument);
  // The header is still the next line, so the failed call consumed nothing.
  EXPECT_EQ(data->nextLine(), "id,title");
}

TEST(ColdStart, ConcatenatesWeakThenStrongColumns) {
  auto metadata = ColdStartMetaData::make(std::nullopt, "id");
  // The second row's title holds a comma inside quotes.
  auto data = MemoryDataSource::make({"id,title,body", "7,Title,Body text", "8,\"A, b\",c"});
  auto source = concatColumnsDataSource(data, {"title"}, {"body"}, queryFactory(), metadata);
  EXPECT_EQ(source->resourceName(), "memory");
  // Each column's text is followed by one space, body before title, and a result holding the
  // delimiter is quoted.
  EXPECT_EQ(readAll(*source), (Lines{"id,query", "7,Body text Title ", "8,\"c A, b \""}));

  // A header alone gives only the new header.
  auto header_only = concatColumnsDataSource(MemoryDataSource::make({"id,title,body"}), {"title"},
                                             {"body"}, queryFactory(), metadata);
  EXPECT_EQ(readAll(*header_only), Lines{"id,query"});

  // The factory's delimiter is used both to split the input and to join the output.
  auto semicolons = concatColumnsDataSource(MemoryDataSource::make({"id;body", "1;x y"}), {},
                                            {"body"}, queryFactory(';'), metadata);
  EXPECT_EQ(readAll(*semicolons), (Lines{"id;query", "1;x y "}));

  // Naming a column that the data lacks throws.
  EXPECT_THROW(concatColumnsDataSource(MemoryDataSource::make({"id,body", "1,x"}), {"title"},
                                       {"body"}, queryFactory(), metadata),
               std::invalid_argument);
}

TEST(ColdStart, AugmentsDocumentsIntoLabelledPhrases) {
  auto metadata = ColdStartMetaData::make(std::nullopt, "id");
  std::string body;
  // 60 words with a full stop after every 20th, giving one long document of three sentences.
  for (int i = 0; i < 60; i++) {
    body += "word" + std::to_string(i) + (i % 20 == 19 ? ". " : " ");
  }
  Lines table{"id,title,body", "1,Red car," + body, "2,Blue bike,A light blue bike"};

  auto prepare = [&] {
    return preprocessColdStartTrainSource(MemoryDataSource::make(table), {"title"}, {"body"},
                                          queryFactory(), metadata);
  };
  // The same seed before each run makes the augmentation repeatable.
  setGlobalSeed(11);
  Lines lines = readAll(*prepare());
  ASSERT_GT(lines.size(), 3);
  EXPECT_EQ(lines.front(), "id,query");
  size_t first = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    ASSERT_TRUE(lines[i].starts_with("1,") || lines[i].starts_with("2,")) << lines[i];
    first += lines[i].starts_with("1,") ? 1 : 0;
  }
  EXPECT_GT(first, 1);  // the long document gives several phrases

  setGlobalSeed(11);
  EXPECT_EQ(readAll(*prepare()), lines);  // one seed drawn per call
}

// A field is quoted when it holds the delimiter, a newline or a carriage return, or begins with a
// quote, and its inner quotes are then doubled; a quote inside a field without these stays bare,
// and two empty fields give just the delimiter.
TEST(ColdStartDataSource, QuotesFieldsThatWouldNotReadBack) {
  struct Case {
    std::string label;
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases{
      {"7", "red car", "7,red car"},           {"7", "a,b", "7,\"a,b\""},
      {"7", "say \"hi\"", "7,say \"hi\""},     {"7", "\"hi\" x", "7,\"\"\"hi\"\" x\""},
      {"7", "two\nlines", "7,\"two\nlines\""}, {"7", "ends in cr\r", "7,\"ends in cr\r\""},
      {"x,y", "red car", "\"x,y\",red car"},   {"", "", ","},
  };
  Lines labels;
  Lines texts;
  Lines expected{"id,query"};
  for (const Case& c : cases) {
    labels.push_back(c.label);
    texts.push_back(c.text);
    expected.push_back(c.line);
  }
  auto source = sourceOf(labels, texts);
  EXPECT_EQ(readAll(*source), expected);
  // A header column name holding the delimiter is quoted too.
  EXPECT_EQ(readAll(*sourceOf({}, {}, "q,1")), Lines{"id,\"q,1\""});

  // Read back through a model's loader, every line is one intact sample.
  auto factory = queryFactory();
  // Rewind, since the first readAll drained the source.
  source->restart();
  auto datasets = factory->getDatasetLoader(source, false)->loadAll(64, false);
  EXPECT_EQ(datasets[0]->len(), cases.size());
  // The label vocabulary sits in the second block group; its strings show that each label arrived
  // whole.
  auto vocabulary = std::dynamic_pointer_cast<dataset::StringLookupCategoricalBlock>(
                        factory->labeledFeaturizer()->blockGroups()[1].blocks()[0])
                        ->vocabulary();
  std::set<std::string> labels_read;
  for (uint32_t id = 0; id < vocabulary->size(); id++) {
    labels_read.insert(vocabulary->getString(id, "?"));
  }
  // The repeated 7s share one entry, leaving three distinct labels.
  EXPECT_EQ(labels_read, (std::set<std::string>{"7", "x,y", ""}));
}

// The header counts toward a batch's target size, and restart makes the header come first again.
TEST(ColdStartDataSource, BatchesCountTheHeaderAndRestart) {
  auto source = sourceOf({"1", "2"}, {"a", "b"});
  EXPECT_EQ(source->nextBatch(3), (Lines{"id,query", "1,a", "2,b"}));
  EXPECT_EQ(source->nextBatch(3), std::nullopt);
  source->restart();
  EXPECT_EQ(source->nextBatch(1), Lines{"id,query"});
  EXPECT_EQ(source->nextBatch(5), (Lines{"1,a", "2,b"}));

  // A numeric label column is refused.
  lumora::data::ColumnMap tokens(lumora::data::ColumnMap::ColumnTable{
      {"id", lumora::data::ValueColumn<uint32_t>::make({1})},
      {"query", lumora::data::ValueColumn<std::string>::make({"a"})}});
  expectThrowsMessage<std::invalid_argument>(
      [&] { ColdStartDataSource(tokens, "query", "id", ',', "x"); },
      "Column 'id' cannot be converted to ValueColumn.");
}

std::string savedMetaData(const ColdStartMetaData& metadata) {
  std::ostringstream out(std::ios::binary);
  metadata.save(out);
  return std::move(out).str();
}

std::shared_ptr<ColdStartMetaData> loadedMetaData(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return ColdStartMetaData::load(in);
}

TEST(ColdStartMetaData, SavedFormRoundTrips) {
  // Expected saved bytes for both forms, compared whole.
  const std::string with_delimiter("\x00;\x06\0\0\0\0\0\0\0labels", 16);
  const std::string without("\x01\x06\0\0\0\0\0\0\0labels", 15);
  EXPECT_EQ(savedMetaData(*ColdStartMetaData::make(';', "labels")), with_delimiter);
  EXPECT_EQ(savedMetaData(*ColdStartMetaData::make(std::nullopt, "labels")), without);

  auto loaded = loadedMetaData(with_delimiter);
  EXPECT_EQ(loaded->labelDelimiter(), ';');
  EXPECT_EQ(loaded->labelColumnName(), "labels");
  EXPECT_EQ(loadedMetaData(without)->labelDelimiter(), std::nullopt);

  // Every proper prefix must throw runtime_error.
  for (size_t length = 0; length < with_delimiter.size(); length++) {
    EXPECT_THROW(loadedMetaData(with_delimiter.substr(0, length)), std::runtime_error);
  }
  // A leading byte other than the two used above is refused.
  EXPECT_THROW(loadedMetaData(std::string("\x02\x06\0\0\0\0\0\0\0labels", 15)), std::runtime_error);
  EXPECT_THROW(loadedMetaData(std::string("\x01\0\0\0\0\0\x01\0\0labels", 15)),
               std::runtime_error);  // a name of 2^40 bytes
}

}  // namespace
}  // namespace lumora::automl::cold_start
