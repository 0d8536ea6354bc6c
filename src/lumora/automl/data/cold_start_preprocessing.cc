/*
 * Turns a cold-start CSV source into a ColdStartDataSource for a model whose only input is one
 * text column. Both public entry points start with readTable. It checks the arguments, verifies
 * the factory's single text input and parses the whole source into an in-memory ColumnMap. One
 * path then cuts documents into phrases using fixed ColdStartConfig settings and a fresh random
 * seed. The other joins the chosen text columns into one string per row. Each result carries the
 * metadata's label column name, the factory's text column name, the factory's delimiter and the
 * source's resource name.
 */
#include "lumora/automl/data/cold_start_preprocessing.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "lumora/automl/data/TextDataType.h"
#include "lumora/data/ColdStartConfig.h"
#include "lumora/data/ColdStartTextAugmentation.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"

namespace lumora::automl::cold_start {

namespace {

/// What every preparation needs: the checked arguments and the table read whole.
struct ColdStartTable {
  // The whole source parsed in memory, keyed by column name.
  lumora::data::ColumnMap columns;
  std::string text_column_name;
  std::string label_column_name;
  char delimiter;
  std::string resource_name;
};

// All checks run before the source is touched: null data, null metadata and a factory without a
// single text input each fail before any read.
ColdStartTable readTable(const dataset::DataSourcePtr& data,
                         const std::shared_ptr<data::TabularDatasetFactory>& dataset_factory,
                         const std::shared_ptr<ColdStartMetaData>& metadata) {
  LUMORA_CHECK_ARG(data != nullptr, "Cold start needs a data source, not None.");
  LUMORA_CHECK_ARG(metadata != nullptr,
                   "Cold start needs the model's ColdStartMetaData, not None.");
  verifySingleTextColumn(dataset_factory);

  const char delimiter = dataset_factory->delimiter();
  // Taking begin() is sound only because verifySingleTextColumn has just guaranteed exactly one
  // input column; its name becomes the output's text column.
  std::string text_column_name = dataset_factory->inputDataTypes().begin()->first;
  auto csv_source = dataset::CsvDataSource::make(data, delimiter);
  return ColdStartTable{lumora::data::ColumnMap::fromCsvSource(csv_source, delimiter),
                        std::move(text_column_name), metadata->labelColumnName(), delimiter,
                        data->resourceName()};
}

// The same fixed settings are used for every augmentation call: weak min 10, max 50, chunk 25, one
// sampling repetition, weak word sampling unset; strong max length unset, strong word sampling 3.
lumora::data::ColdStartConfig preprocessingConfig() {
  lumora::data::ColdStartConfig config;
  config.weak_min_len = 10;
  config.weak_max_len = 50;
  config.weak_chunk_len = 25;
  config.weak_sample_num_words = std::nullopt;
  config.weak_sample_reps = 1;
  config.strong_max_len = std::nullopt;
  config.strong_sample_num_words = 3;
  return config;
}

}  // namespace

void verifySingleTextColumn(const std::shared_ptr<data::TabularDatasetFactory>& dataset_factory) {
  LUMORA_CHECK_ARG(dataset_factory != nullptr, "Cold start needs a dataset factory, not None.");
  data::ColumnDataTypes input_types = dataset_factory->inputDataTypes();
  // Zero inputs, two or more inputs, and a single input that is not text all fall through to the
  // throw, whose message reports the input count.
  if (input_types.size() == 1 && data::asText(input_types.begin()->second) != nullptr) {
    return;
  }
  throw std::invalid_argument(
      "This function can only be used on datasets with a single text input column and target "
      "column. The current model is configured with " +
      std::to_string(input_types.size()) + " input columns.");
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> preprocessColdStartTrainSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<data::TabularDatasetFactory>& dataset_factory,
    const std::shared_ptr<ColdStartMetaData>& metadata) {
  ColdStartTable table = readTable(data, dataset_factory, metadata);

  lumora::data::ColdStartTextAugmentation augmentation(
      strong_column_names, weak_column_names, table.label_column_name, table.text_column_name,
      preprocessingConfig(), nextRandomSeed());
  // The parsed table is moved into the augmentation; table.columns is not read again afterwards.
  lumora::data::ColumnMap phrases = augmentation.applyStateless(std::move(table.columns));

  return dataset::cold_start::ColdStartDataSource::make(
      phrases, std::move(table.text_column_name), std::move(table.label_column_name),
      table.delimiter, std::move(table.resource_name));
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> concatColumnsDataSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<data::TabularDatasetFactory>& dataset_factory,
    const std::shared_ptr<ColdStartMetaData>& metadata) {
  ColdStartTable table = readTable(data, dataset_factory, metadata);

  std::vector<std::shared_ptr<lumora::data::ValueColumnBase<std::string>>> text_columns;
  text_columns.reserve(weak_column_names.size() + strong_column_names.size());
  // Weak columns come before strong ones, and names keep their given order; each column is looked
  // up once here rather than once per row.
  for (const auto* names : {&weak_column_names, &strong_column_names}) {
    for (const std::string& name : *names) {
      text_columns.push_back(table.columns.getValueColumn<std::string>(name));
    }
  }
  auto label_column = table.columns.getValueColumn<std::string>(table.label_column_name);

  // The label column's row count bounds the loop, and every text column is read at each of those
  // rows.
  const uint64_t num_rows = label_column->numRows();
  std::vector<std::string> texts(num_rows);
  for (uint64_t row = 0; row < num_rows; row++) {
    std::string& text = texts[row];
    // Pre-sizes the string as each value plus its trailing blank; for example, "Red" and "Shoe"
    // give 4 + 5 = 9 characters, so the appends below do not regrow it.
    size_t length = 0;
    for (const auto& column : text_columns) {
      length += column->value(row).size() + 1;
    }
    text.reserve(length);
    for (const auto& column : text_columns) {
      text.append(column->value(row));
      text.push_back(' ');
    }
  }

  // The output holds only two columns: the original label column, shared unchanged, and the joined
  // texts under the factory's text column name. Every other source column is dropped.
  lumora::data::ColumnMap concatenated(lumora::data::ColumnMap::ColumnTable{
      {table.label_column_name, label_column},
      {table.text_column_name, lumora::data::ValueColumn<std::string>::make(std::move(texts))}});
  return dataset::cold_start::ColdStartDataSource::make(
      concatenated, std::move(table.text_column_name), std::move(table.label_column_name),
      table.delimiter, std::move(table.resource_name));
}

}  // namespace lumora::automl::cold_start
