/*
 * Hashes a row's categorical and numerical cells into one sparse segment. `columnHashes` reads
 * every non-empty cell, turns it into a code (a string hash, or a bin number from
 * `numericalCode`), and mixes in the column's salt. `indices` reduces those hashes mod
 * `output_range_`, one index per column or per column pair. `buildSegment` counts repeated
 * indices, and `explainIndex` repeats the same path to map an index back to columns. The
 * constructor draws the salts; `save` and `load` keep them, and `load` re-checks numerical columns
 * against the rules `HashedColumnSpec::numerical` enforces.
 */
#include "lumora/dataset/blocks/TabularHashFeatures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

namespace {

/// Fixed so that a column's salt, and therefore every saved model's indices, never change.
constexpr uint32_t kSaltSeed = 2948;

// This name appears in load error messages.
constexpr const char* kClassName = "TabularHashFeatures";

void checkOutputRange(uint32_t output_range) {
  // An `output_range` of 0 would make every `% output_range_` a division by zero.
  LUMORA_CHECK_ARG(output_range > 0, "TabularHashFeatures requires an output_range of at least 1.");
}

/// Optionals of this saved form use the presence byte 1 for absent and 0 for present.
template <class T, class Write>
void saveOptional(cereal::BinaryOutputArchive& archive, const std::optional<T>& value,
                  Write write) {
  // The inverted byte (1 = absent, 0 = present) is part of the saved format; flipping it would
  // misread existing files.
  uint8_t absent = value.has_value() ? 0 : 1;
  archive(absent);
  if (value) {
    write(*value);
  }
}

bool readPresence(cereal::BinaryInputArchive& archive, const char* field) {
  uint8_t absent = 0;
  archive(absent);
  // Any byte other than 0 or 1 is rejected, so corrupt data fails here rather than being read as a
  // presence flag.
  LUMORA_CHECK_STATE(absent <= 1, fmt::format("Unable to load {}: field '{}' holds presence byte "
                                              "{}, not 0 or 1.",
                                              kClassName, field, absent));
  return absent == 0;
}

/**
 * Why [min, max] cannot bin a numerical column, or nothing when it can. Binning divides
 * (value − min) by (max − min) / num_bins and rounds the quotient to an integer: a bound or a
 * width that is not finite, or an empty range, would make that quotient NaN or unbounded.
 */
std::optional<std::string> numericalRangeProblem(double min, double max) {
  // Two finite bounds can still have an infinite width; for example, [-1e308, 1e308] gives max −
  // min = 2e308, which overflows a double, and the last test catches that.
  if (!std::isfinite(min) || !std::isfinite(max) || !(min <= max) || !std::isfinite(max - min)) {
    return fmt::format("a finite range with min <= max and a finite width, got [{}, {}]", min,
                       max);
  }
  return std::nullopt;
}

/// Why a loaded numerical column cannot be binned as its constructor would, or nothing.
std::optional<std::string> numericalColumnProblem(const HashedColumnSpec& column_spec) {
  if (!column_spec.range || !column_spec.num_bins || !column_spec.bin_size) {
    return "a numerical column lacks its range, num_bins or bin_size";
  }
  const auto& [min, max] = *column_spec.range;
  if (std::optional<std::string> problem = numericalRangeProblem(min, max)) {
    return "field 'range' of a numerical column needs " + *problem;
  }
  const uint32_t num_bins = *column_spec.num_bins;
  // A zero `num_bins` would make `expected` below infinite and `num_bins - 1` in `numericalCode`
  // wrap around.
  if (num_bins == 0) {
    return "field 'num_bins' of a numerical column is 0";
  }
  // Bit for bit the width the constructor computes, so valid files read exactly as before.
  const double bin_size = *column_spec.bin_size;
  const double expected = (max - min) / num_bins;
  // The comparison is exact; a NaN `bin_size` also fails it, because NaN equals nothing. For
  // example, [0, 10] in 4 bins must store exactly 2.5.
  if (!(bin_size == expected)) {
    return fmt::format("field 'bin_size' of a numerical column is {}, but range [{}, {}] in {} "
                       "bins gives {}",
                       bin_size, min, max, num_bins, expected);
  }
  return std::nullopt;
}

uint32_t numericalCode(const HashedColumnSpec& column_spec, const std::string& cell) {
  // `strtod` returns 0 when the cell has no leading number, and NaN is mapped to 0, so both are
  // binned like the value 0.
  double value = std::strtod(cell.c_str(), nullptr);
  if (std::isnan(value)) {
    value = 0;
  }
  const auto& [min, max] = column_spec.range.value();
  // Out-of-range values clamp: anything below min goes to bin 0, and anything at or above max,
  // including +inf, goes to `num_bins - 1`.
  if (value < min) {
    return 0;
  }
  if (value >= max) {
    return column_spec.num_bins.value() - 1;
  }
  // For example, with [0, 10] in 4 bins the size is 2.5; the value 9 gives 3.6, which rounds to
  // code 4, while the value 10 clamps to code 3 above.
  double bin_size = column_spec.bin_size.value();
  // This guards the division below against a zero width.
  if (bin_size == 0) {
    return 0;
  }
  // Rounding (not flooring) is part of the saved models' indices: the upper half of the last bin
  // gets the code num_bins.
  return static_cast<uint32_t>(static_cast<int64_t>(std::round((value - min) / bin_size)));
}

}  // namespace

HashedColumnSpec HashedColumnSpec::categorical(ColumnIdentifier column) {
  HashedColumnSpec column_spec;
  column_spec.column = std::move(column);
  column_spec.kind = Categorical;
  return column_spec;
}

HashedColumnSpec HashedColumnSpec::numerical(ColumnIdentifier column, double min, double max,
                                             uint32_t num_bins) {
  LUMORA_CHECK_ARG(num_bins > 0, "A numerical column needs at least one bin.");
  std::optional<std::string> problem = numericalRangeProblem(min, max);
  // These checks match what `load` re-verifies through `numericalColumnProblem`, so a constructed
  // column always survives a save and load.
  LUMORA_CHECK_ARG(!problem, fmt::format("A numerical column needs {}.", problem.value_or("")));
  HashedColumnSpec column_spec;
  column_spec.column = std::move(column);
  column_spec.kind = Numerical;
  column_spec.range = std::make_pair(min, max);
  column_spec.num_bins = num_bins;
  // This exact quotient is what `load` compares a saved `bin_size` against.
  column_spec.bin_size = (max - min) / num_bins;
  return column_spec;
}

TabularHashFeatures::TabularHashFeatures(std::vector<HashedColumnSpec> columns,
                                         uint32_t output_range, bool with_pairs)
    : columns_(std::move(columns)), output_range_(output_range), with_pairs_(with_pairs) {
  checkOutputRange(output_range);
  // A new generator with a fixed seed gives the i-th column the i-th draw; reordering the columns
  // therefore changes their salts and the indices.
  std::mt19937 generator(kSaltSeed);
  for (HashedColumnSpec& column_spec : columns_) {
    column_spec.salt = static_cast<uint32_t>(generator());
  }
}

std::shared_ptr<TabularHashFeatures> TabularHashFeatures::make(
    std::vector<HashedColumnSpec> columns, uint32_t output_range, bool with_pairs) {
  return std::make_shared<TabularHashFeatures>(std::move(columns), output_range, with_pairs);
}

std::vector<ColumnIdentifier*> TabularHashFeatures::columnIdentifiers() {
  std::vector<ColumnIdentifier*> identifiers;
  // The pointers point into `columns_`, so they stay valid only while that vector is not resized.
  identifiers.reserve(columns_.size());
  for (HashedColumnSpec& column_spec : columns_) {
    identifiers.push_back(&column_spec.column);
  }
  return identifiers;
}

void TabularHashFeatures::columnHashes(const ColumnarInputSample& input,
                                       std::vector<uint32_t>& hashes,
                                       std::vector<uint32_t>* sources) const {
  hashes.clear();
  if (sources != nullptr) {
    sources->clear();
  }
  for (uint32_t c = 0; c < columns_.size(); c++) {
    const HashedColumnSpec& column_spec = columns_[c];
    std::string cell = input.column(column_spec.column);
    // An empty cell adds no hash, so with pairs it also takes part in no pair.
    if (cell.empty()) {
      continue;
    }
    uint32_t code;
    if (column_spec.kind == HashedColumnSpec::Categorical) {
      code = text::hashToken(cell);
    } else if (column_spec.kind == HashedColumnSpec::Numerical) {
      code = numericalCode(column_spec, cell);
    } else {
      // `kind` may hold any `uint32_t` read from an archive; only the two known kinds are hashed.
      throw std::invalid_argument("Column type was expected to be numeric or categorical.");
    }
    // The salt makes the same code in different columns give different hashes.
    hashes.push_back(text::hashCombine(code, column_spec.salt));
    if (sources != nullptr) {
      sources->push_back(c);
    }
  }
}

void TabularHashFeatures::indices(const std::vector<uint32_t>& hashes,
                                  std::vector<uint32_t>& out) const {
  out.clear();
  // Without pairs, each non-empty column gives exactly one index.
  if (!with_pairs_) {
    for (uint32_t h : hashes) {
      out.push_back(h % output_range_);
    }
    return;
  }
  for (size_t i = 0; i < hashes.size(); i++) {
    // Since `j <= i` includes self-pairs, n hashes give n(n+1)/2 indices; for example, 3 columns
    // give 6.
    for (size_t j = 0; j <= i; j++) {
      // The argument order (`hashes[j]`, `hashes[i]`) is repeated in `explainIndex` so that it
      // recomputes the same values.
      out.push_back(text::hashCombine(hashes[j], hashes[i]) % output_range_);
    }
  }
}

void TabularHashFeatures::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  // Per-thread scratch keeps the row loop free of allocations once the buffers have grown.
  thread_local std::vector<uint32_t> hashes;
  thread_local std::vector<uint32_t> row_indices;
  columnHashes(input, hashes, nullptr);
  indices(hashes, row_indices);
  // Sorting groups duplicate indices so each one is added once with its count.
  std::sort(row_indices.begin(), row_indices.end());
  for (size_t i = 0; i < row_indices.size();) {
    size_t end = i + 1;
    while (end < row_indices.size() && row_indices[end] == row_indices[i]) {
      ++end;
    }
    vec.addSparseFeatureToSegment(row_indices[i], static_cast<float>(end - i));
    i = end;
  }
}

Explanation TabularHashFeatures::explainIndex(uint32_t index_within_block,
                                              ColumnarInputSample& input) {
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> sources;
  columnHashes(input, hashes, &sources);

  // A later column with the same hash replaces the earlier one.
  std::unordered_map<uint32_t, uint32_t> column_of_hash;
  for (size_t i = 0; i < hashes.size(); i++) {
    column_of_hash[hashes[i]] = sources[i];
  }

  ColumnIdentifier first;
  ColumnIdentifier second;
  // Each match overwrites the previous one, so the last matching column or pair wins. When nothing
  // matches, `first` and `second` stay default-constructed and equal.
  for (size_t i = 0; i < hashes.size(); i++) {
    if (!with_pairs_) {
      if (hashes[i] % output_range_ == index_within_block) {
        first = columns_[column_of_hash[hashes[i]]].column;
        second = first;
      }
      continue;
    }
    for (size_t j = 0; j <= i; j++) {
      if (text::hashCombine(hashes[j], hashes[i]) % output_range_ == index_within_block) {
        first = columns_[column_of_hash[hashes[j]]].column;
        second = columns_[column_of_hash[hashes[i]]].column;
      }
    }
  }

  // An unpaired column and a self-pair both end up here with equal identifiers, so they are
  // explained as a single column.
  if (first == second) {
    std::string name = first.columnName();
    return Explanation(0, 0, input.column(first), std::move(name));
  }
  std::string name = first.columnName() + "," + second.columnName();
  return Explanation(0, 0, input.column(first) + "," + input.column(second), std::move(name));
}

void TabularHashFeatures::save(cereal::BinaryOutputArchive& archive) const {
  // The count is written as a u64 size tag, which `load` reads back with `make_size_tag`.
  archive(cereal::make_size_tag(static_cast<uint64_t>(columns_.size())));
  for (const HashedColumnSpec& column_spec : columns_) {
    archive(column_spec.column, column_spec.kind);
    saveOptional(archive, column_spec.range, [&](const std::pair<double, double>& range) {
      archive(range.first, range.second);
    });
    saveOptional(archive, column_spec.num_bins, [&](uint32_t bins) { archive(bins); });
    saveOptional(archive, column_spec.bin_size, [&](double size) { archive(size); });
    // Salts are stored and reloaded as they are, not redrawn, so a loaded block produces the same
    // indices as the saved one.
    archive(column_spec.salt);
  }
  archive(output_range_, with_pairs_);
}

void TabularHashFeatures::load(cereal::BinaryInputArchive& archive) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // The smallest column: two absent identifier parts, kind, three absent optionals, salt.
  constexpr uint64_t kMinColumnBytes = 2 + 4 + 3 + 4;
  archive::checkCount(count, kMinColumnBytes, kClassName, "columns");
  std::vector<HashedColumnSpec> columns(count);
  for (HashedColumnSpec& column_spec : columns) {
    archive(column_spec.column, column_spec.kind);
    if (readPresence(archive, "range")) {
      std::pair<double, double> range;
      archive(range.first, range.second);
      column_spec.range = range;
    }
    if (readPresence(archive, "num_bins")) {
      uint32_t bins = 0;
      archive(bins);
      column_spec.num_bins = bins;
    }
    if (readPresence(archive, "bin_size")) {
      double size = 0;
      archive(size);
      column_spec.bin_size = size;
    }
    archive(column_spec.salt);
    // Only numerical columns are validated here; a column of unknown kind loads, and fails later
    // in `columnHashes`.
    if (column_spec.kind == HashedColumnSpec::Numerical) {
      std::optional<std::string> problem = numericalColumnProblem(column_spec);
      LUMORA_CHECK_STATE(!problem,
                         fmt::format("Unable to load {}: {}.", kClassName, problem.value_or("")));
    }
  }
  uint32_t output_range = 0;
  archive(output_range);
  bool with_pairs = archive::loadBool(archive, kClassName, "with_pairs");
  // The range is checked before any member is assigned, so a failed load leaves the block
  // unchanged.
  checkOutputRange(output_range);
  columns_ = std::move(columns);
  output_range_ = output_range;
  with_pairs_ = with_pairs;
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::TabularHashFeatures)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::TabularHashFeatures)
