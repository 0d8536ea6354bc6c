/*
 * Parses delimited click-through lines into three vectors per row: a one-hot sparse label, sparse
 * categorical ids and log-transformed dense features. featurize parses the lines in order through
 * parseLineAt, which rethrows a MalformedLine with the row's index. It then returns the batches as
 * dense, categorical, labels, which is a different order from the tuple parseLine builds.
 */
#include "lumora/dataset/ClickThroughFeaturizer.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "lumora/dataset/CsvParser.h"
#include "lumora/dataset/MalformedLine.h"
#include "lumora/module/Check.h"

namespace lumora::dataset {

namespace {

/// Labels and categorical ids both end up as sparse indices.
constexpr int64_t kMaxId = std::numeric_limits<uint32_t>::max();

/**
 * A cell read as a decimal integer, leniently (leading white space skipped, digits up to the
 * first other character, text without digits giving 0). A number outside [min, max] would wrap
 * into another id, so it is refused.
 */
int64_t parseNumber(const std::string& line, const std::string& cell, const char* field,
                    int64_t min, int64_t max) {
  char* stop = nullptr;
  // strtoll sets errno only on overflow, so it is cleared first or an older ERANGE would reject a
  // valid cell.
  errno = 0;
  const long long value = std::strtoll(cell.c_str(), &stop, 10);
  if (errno == ERANGE || value < min || value > max) {
    // The quoted text starts after leading white space and ends where strtoll stopped, so it shows
    // only what was read as the number.
    const char* begin = cell.c_str();
    while (begin < stop && std::isspace(static_cast<unsigned char>(*begin)) != 0) {
      begin++;
    }
    // The line index is 0 here; parseLineAt catches this and rethrows it with the row's position.
    throw MalformedLine(0,
                        fmt::format("The click-through line '{}' has the {} '{}', which is "
                                    "not an integer from {} to {}.",
                                    line, field, std::string_view(begin, stop - begin), min, max));
  }
  return value;
}

}  // namespace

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
    // Lines are parsed one after another, so the first malformed line is the one reported.
    auto [label, categories, dense_features] = parseLineAt(lines[i], i);
    labels[i] = std::move(label);
    categorical[i] = std::move(categories);
    dense[i] = std::move(dense_features);
  }
  std::vector<TarnBatch> batches;
  // Batch order is dense, categorical, labels; consumers index the returned vector by this
  // position.
  batches.emplace_back(std::move(dense));
  batches.emplace_back(std::move(categorical));
  batches.emplace_back(std::move(labels));
  return batches;
}

std::tuple<TarnVector, TarnVector, TarnVector> ClickThroughFeaturizer::parseLineAt(
    const std::string& line, size_t index) const {
  try {
    return parseLine(line);
  } catch (const MalformedLine& error) {
    throw MalformedLine(index, error.what());
  }
}

std::tuple<TarnVector, TarnVector, TarnVector> ClickThroughFeaturizer::parseLine(
    const std::string& line) const {
  std::vector<std::string> cells = parseCsvLine(line, delimiter_);
  // At least one categorical cell is required beyond the label and the dense cells: with 13 dense
  // features a line needs 15 or more cells.
  LUMORA_CHECK_ARG(cells.size() > uint64_t{num_dense_features_} + 1,
                   fmt::format("Expected at least {} columns in click through dataset, received "
                               "line with {} columns.",
                               expected_num_columns_, cells.size()));

  // The label must fit a uint32 because it becomes the index of a one-element sparse vector.
  const int64_t label = parseNumber(line, cells[0], "label", 0, kMaxId);

  std::vector<float> dense_values(num_dense_features_);
  for (uint32_t i = 0; i < num_dense_features_; i++) {
    const std::string& cell = cells[i + 1];
    // An empty cell gives 0; otherwise the value is log(x + 1), so "3" gives log 4 ≈ 1.386. Text
    // strtof cannot read is taken as 0, which gives log 1 = 0.
    dense_values[i] = cell.empty() ? 0.0F : std::log(std::strtof(cell.c_str(), nullptr) + 1.0F);
  }

  // The reserve sizes are positive because the column check above guarantees at least one
  // categorical cell.
  size_t first_categorical = size_t{num_dense_features_} + 1;
  std::vector<uint32_t> category_ids;
  std::vector<float> category_values;
  category_ids.reserve(cells.size() - first_categorical);
  category_values.reserve(cells.size() - first_categorical);
  for (size_t i = first_categorical; i < cells.size(); i++) {
    const std::string& cell = cells[i];
    // An empty cell still adds an entry, id 0 with value 0. This keeps one entry per categorical
    // column.
    if (cell.empty()) {
      category_ids.push_back(0);
      category_values.push_back(0.0F);
    } else {
      category_ids.push_back(
          static_cast<uint32_t>(parseNumber(line, cell, "categorical id", 0, kMaxId)));
      category_values.push_back(1.0F);
    }
  }

  // The tuple is ordered label, categories, dense; featurize unpacks it by structured binding in
  // that order.
  return {TarnVector::singleElementSparseVector(static_cast<uint32_t>(label), 1.0F),
          TarnVector::makeSparseVector(category_ids, category_values),
          TarnVector::makeDenseVector(dense_values)};
}

}  // namespace lumora::dataset
