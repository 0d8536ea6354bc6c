#include "lumora/dataset/ClickThroughFeaturizer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "lumora/dataset/CsvParser.h"
#include "lumora/module/Check.h"

namespace lumora::dataset {

ClickThroughFeaturizer::ClickThroughFeaturizer(uint32_t num_dense_features,
                                               uint32_t max_categorical_features, char delimiter)
    : num_dense_features_(num_dense_features),
      expected_num_columns_(uint64_t{num_dense_features} + max_categorical_features + 1),
      delimiter_(delimiter) {}

std::shared_ptr<ClickThroughFeaturizer> ClickThroughFeaturizer::make(
    uint32_t num_dense_features, uint32_t max_categorical_features, char delimiter) {
  return std::make_shared<ClickThroughFeaturizer>(num_dense_features, max_categorical_features,
                                                  delimiter);
}

std::vector<TarnBatch> ClickThroughFeaturizer::featurize(const std::vector<std::string>& lines) {
  std::vector<TarnVector> dense(lines.size());
  std::vector<TarnVector> categorical(lines.size());
  std::vector<TarnVector> labels(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    auto [label, categories, dense_features] = parseLine(lines[i]);
    labels[i] = std::move(label);
    categorical[i] = std::move(categories);
    dense[i] = std::move(dense_features);
  }
  std::vector<TarnBatch> batches;
  batches.emplace_back(std::move(dense));
  batches.emplace_back(std::move(categorical));
  batches.emplace_back(std::move(labels));
  return batches;
}

std::tuple<TarnVector, TarnVector, TarnVector> ClickThroughFeaturizer::parseLine(
    const std::string& line) const {
  std::vector<std::string> cells = parseCsvLine(line, delimiter_);
  LUMORA_CHECK_ARG(cells.size() > uint64_t{num_dense_features_} + 1,
                   fmt::format("Expected at least {} columns in click through dataset, received "
                               "line with {} columns.",
                               expected_num_columns_, cells.size()));

  auto label = static_cast<int32_t>(std::strtol(cells[0].c_str(), nullptr, 10));

  std::vector<float> dense_values(num_dense_features_);
  for (uint32_t i = 0; i < num_dense_features_; i++) {
    const std::string& cell = cells[i + 1];
    dense_values[i] = cell.empty() ? 0.0F : std::log(std::strtof(cell.c_str(), nullptr) + 1.0F);
  }

  size_t first_categorical = size_t{num_dense_features_} + 1;
  std::vector<uint32_t> category_ids;
  std::vector<float> category_values;
  category_ids.reserve(cells.size() - first_categorical);
  category_values.reserve(cells.size() - first_categorical);
  for (size_t i = first_categorical; i < cells.size(); i++) {
    const std::string& cell = cells[i];
    if (cell.empty()) {
      category_ids.push_back(0);
      category_values.push_back(0.0F);
    } else {
      category_ids.push_back(static_cast<uint32_t>(std::strtoul(cell.c_str(), nullptr, 10)));
      category_values.push_back(1.0F);
    }
  }

  return {TarnVector::singleElementSparseVector(static_cast<uint32_t>(label), 1.0F),
          TarnVector::makeSparseVector(category_ids, category_values),
          TarnVector::makeDenseVector(dense_values)};
}

}  // namespace lumora::dataset
