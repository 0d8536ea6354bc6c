/*
 * Turns click-through lines into three parallel datasets. `featurize` walks the lines in order,
 * `parseLineAt` wraps `parseLine` so that a malformed line is reported with its position, and
 * `parseLine` splits the line with the CSV parser and reads the label, dense and categorical cells
 * through the helpers below. The helpers throw `MalformedLine` with index 0, which `parseLineAt`
 * replaces. Every parsing method is const, so lines do not affect one another.
 */
#include "lumora/dataset/featurizers/ClickThroughFeaturizer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/dataset/sources/number_text.h"
#include "lumora/module/Check.h"

namespace lumora::dataset {

namespace {

/// Labels and categorical ids both end up as sparse indices.
constexpr uint64_t kMaxId = std::numeric_limits<uint32_t>::max();

// Both the line and the cell pass through `printableText` before they enter the message.
[[noreturn]] void refuse(const std::string& line, const char* field, const std::string& cell,
                         const std::string& expected) {
  throw MalformedLine(0, fmt::format("The click-through line '{}' has the {} '{}', which is {}.",
                                     printableText(line), field, printableText(cell), expected));
}

/**
 * A cell read as a whole decimal integer from 0 to 4294967295 (blanks around it allowed). Text
 * that is no number, or a number out of range that would wrap into another id, is refused.
 */
uint32_t parseId(const std::string& line, const std::string& cell, const char* field) {
  // The bound kMaxId makes `parseWholeNumber` return nothing for values above 4294967295, so the
  // cast below cannot truncate: "4294967296" is refused rather than becoming id 0.
  std::optional<uint64_t> value = parseWholeNumber(cell, kMaxId);
  if (!value) {
    refuse(line, field, cell, fmt::format("not an integer from 0 to {}", kMaxId));
  }
  return static_cast<uint32_t>(*value);
}

/// ln(x + 1) of a dense cell, refused unless it is a finite number (x above -1).
float parseDense(const std::string& line, const std::string& cell) {
  std::optional<float> value = parseFiniteFloat(cell);
  // The logarithm is taken only when parsing succeeded. For "3" it is ln 4 ≈ 1.386; "-1" gives ln
  // 0 = -inf and anything below -1 gives NaN, and the finiteness check refuses both.
  float logarithm = value ? std::log(*value + 1.0F) : 0.0F;
  if (!value || !std::isfinite(logarithm)) {
    refuse(line, "dense feature", cell, "not a finite number greater than -1");
  }
  return logarithm;
}

}  // namespace

// The column count is summed in 64 bits so that two large u32 counts plus one cannot wrap; it only
// appears in the error message of `parseLine`.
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

// Each vector is sized to the line count and filled by index, so row i of every batch comes from
// line i. Any throwing line aborts the whole chunk.
std::vector<TarnBatch> ClickThroughFeaturizer::featurize(const std::vector<std::string>& lines) {
  std::vector<TarnVector> dense(lines.size());
  std::vector<TarnVector> categorical(lines.size());
  std::vector<TarnVector> labels(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    auto [label, categories, dense_features] = parseLineAt(lines[i], i);
    labels[i] = std::move(label);
    categorical[i] = std::move(categories);
    dense[i] = std::move(dense_features);
  }
  std::vector<TarnBatch> batches;
  // The batch order (dense, categorical, label) differs from the tuple order of `parseLine`
  // (label, categorical, dense).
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
    // Rethrows with the line's position in `lines`, keeping the message built by `refuse`.
    throw MalformedLine(index, error.what());
  }
}

std::tuple<TarnVector, TarnVector, TarnVector> ClickThroughFeaturizer::parseLine(
    const std::string& line) const {
  std::vector<std::string> cells = parseCsvLine(line, delimiter_);
  // At least one categorical cell is required: with 13 dense features a line needs 15 cells or
  // more. This guarantees that `cells[0]` and the dense cells exist, and that the reserve size
  // below is at least 1.
  LUMORA_CHECK_ARG(cells.size() > uint64_t{num_dense_features_} + 1,
                   fmt::format("Expected at least {} columns in click through dataset, received "
                               "line with {} columns.",
                               expected_num_columns_, cells.size()));

  const uint32_t label = parseId(line, cells[0], "label");

  std::vector<float> dense_values(num_dense_features_);
  for (uint32_t i = 0; i < num_dense_features_; i++) {
    const std::string& cell = cells[i + 1];
    // An empty dense cell gives 0, which equals ln(0 + 1), so it reads as x = 0.
    dense_values[i] = cell.empty() ? 0.0F : parseDense(line, cell);
  }

  size_t first_categorical = size_t{num_dense_features_} + 1;
  std::vector<uint32_t> category_ids;
  std::vector<float> category_values;
  category_ids.reserve(cells.size() - first_categorical);
  category_values.reserve(cells.size() - first_categorical);
  for (size_t i = first_categorical; i < cells.size(); i++) {
    const std::string& cell = cells[i];
    // An empty categorical cell still takes a slot, as id 0 with value 0. For cells "" and "7" the
    // ids are [0, 7] and the values [0, 1].
    if (cell.empty()) {
      category_ids.push_back(0);
      category_values.push_back(0.0F);
    } else {
      category_ids.push_back(parseId(line, cell, "categorical id"));
      category_values.push_back(1.0F);
    }
  }

  // The categorical ids are handed over in cell order, duplicates included.
  return {TarnVector::singleElementSparseVector(label, 1.0F),
          TarnVector::makeSparseVector(category_ids, category_values),
          TarnVector::makeDenseVector(dense_values)};
}

}  // namespace lumora::dataset
