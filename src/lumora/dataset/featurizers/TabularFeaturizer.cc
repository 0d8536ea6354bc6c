/*
 * Turns delimited lines, or rows that are already views, into one TarnBatch per BlockGroup. Every
 * group first gets `prepareForBatch` on the calling thread. Rows are then built either straight
 * into preallocated batches, when the augmentation is a `NoOpAugmentation`, or into per-row sample
 * lists that `consolidate` moves into place in row order. Workers never throw out of the loop:
 * each catches its error and keeps only the lowest failing row's, and that error is rethrown once
 * the loop ends. `processHeader`, `load` and the constructor keep `expected_num_cols_` equal to
 * the largest column count any group needs.
 */
#include "lumora/dataset/featurizers/TabularFeaturizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <exception>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "lumora/dataset/featurizers/NoOpAugmentation.h"
#include "lumora/dataset/sources/HeaderColumnMap.h"
#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/dataset/views/ColumnarInputBatch.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/dataset/views/CsvBatchRef.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::dataset {

namespace {

// Shared by `featurize` and `featurizeBatch`, so an empty input gives the same message on both
// paths.
constexpr const char* kEmptyBatchMessage = "Cannot featurize empty batch.";

// The smallest saved BlockGroup: its u64 block count, all_dense, expected_num_columns,
// expected_dim and the hash range's presence byte.
constexpr uint64_t kMinSavedBlockGroupBytes = sizeof(uint64_t) + 1 + 4 + 4 + 1;

// Yields 0 for no groups. The constructor, `processHeader` and `load` all use it, which keeps
// `expected_num_cols_` in step with the groups.
uint32_t largestExpectedNumColumns(const std::vector<BlockGroup>& block_groups) {
  uint32_t num_columns = 0;
  for (const auto& group : block_groups) {
    num_columns = std::max(num_columns, group.expectedNumColumns());
  }
  return num_columns;
}

/**
 * Called while handling the exception of row `row`: keeps it when no earlier row failed, so the
 * first bad row of the batch is reported whichever thread meets it. A malformed row gets its
 * position, from which the dataset loader names the record.
 */
/**
 * Runs body(row) for every row, in parallel unless `parallel` is false: for blocks whose shared
 * state must see rows one at a time. The body catches its own exceptions (an exception escaping
 * a worker would terminate), keeping the first row's.
 */
template <class Body>
void forEachRow(int64_t num_rows, bool parallel, Body&& body) {
  // `body` is passed by reference to `parallelFor`, so every worker calls the same lambda. The
  // lambda must only write to per-row slots, or take a lock.
  if (parallel) {
    parallelFor(0, num_rows, body);
  } else {
    for (int64_t i = 0; i < num_rows; i++) {
      body(i);
    }
  }
}

// The bare `throw;` rethrows the exception being handled, so this must be called from inside a
// catch block. Callers hold `omp critical` around it. Example: rows 5 and 2 both fail. In either
// order `error_row` ends at 2, because row 5 arriving second returns early. A MalformedLine is
// rebuilt carrying the row index; any other exception is kept unchanged.
void keepFirstRowError(int64_t row, std::exception_ptr& error, int64_t& error_row) {
  if (row >= error_row) {
    return;
  }
  error_row = row;
  try {
    throw;
  } catch (const MalformedLine& malformed) {
    error = std::make_exception_ptr(MalformedLine(static_cast<size_t>(row), malformed.what()));
  } catch (...) {
    error = std::current_exception();
  }
}

}  // namespace

// Any block anywhere that needs ordered rows forces the serial loop for the whole batch, even when
// `parallel_` is set.
bool TabularFeaturizer::runsInParallel() const {
  if (!parallel_) {
    return false;
  }
  for (const BlockGroup& group : block_groups_) {
    for (const auto& block : group.blocks()) {
      if (block->needsOrderedRows()) {
        return false;
      }
    }
  }
  return true;
}

// Leaves no groups and an expected column count of 0 until `load` fills the featurizer in.
TabularFeaturizer::TabularFeaturizer()
    : has_header_(false),
      delimiter_(','),
      parallel_(true),
      augmentation_(std::make_shared<NoOpAugmentation>()),
      expected_num_cols_(0) {}

TabularFeaturizer::TabularFeaturizer(std::vector<BlockGroup> block_groups, bool has_header,
                                     char delimiter, bool parallel)
    : TabularFeaturizer(std::move(block_groups), std::make_shared<NoOpAugmentation>(), has_header,
                        delimiter, parallel) {}

// `expected_num_cols_` is declared after `block_groups_`, so it is initialized from the moved-in
// groups. Reordering the members would make it read an empty vector.
TabularFeaturizer::TabularFeaturizer(std::vector<BlockGroup> block_groups,
                                     std::shared_ptr<Augmentation> augmentation, bool has_header,
                                     char delimiter, bool parallel)
    : has_header_(has_header),
      delimiter_(delimiter),
      parallel_(parallel),
      block_groups_(std::move(block_groups)),
      augmentation_(std::move(augmentation)),
      expected_num_cols_(largestExpectedNumColumns(block_groups_)) {
  // Checked after the moves. Both featurizing paths dereference `augmentation_` unguarded.
  LUMORA_CHECK_ARG(augmentation_ != nullptr, "A TabularFeaturizer needs an augmentation.");
}

std::shared_ptr<TabularFeaturizer> TabularFeaturizer::make(std::vector<BlockGroup> block_groups,
                                                           bool has_header, char delimiter,
                                                           bool parallel) {
  return std::make_shared<TabularFeaturizer>(std::move(block_groups), has_header, delimiter,
                                             parallel);
}

std::shared_ptr<TabularFeaturizer> TabularFeaturizer::make(
    std::vector<BlockGroup> block_groups, std::shared_ptr<Augmentation> augmentation,
    bool has_header, char delimiter, bool parallel) {
  return std::make_shared<TabularFeaturizer>(std::move(block_groups), std::move(augmentation),
                                             has_header, delimiter, parallel);
}

std::vector<TarnBatch> TabularFeaturizer::featurize(const std::vector<std::string>& lines) {
  LUMORA_CHECK_ARG(!lines.empty(), kEmptyBatchMessage);
  // The limit exists because rows are fetched through `at(uint32_t)`; a larger batch would wrap
  // the index.
  LUMORA_CHECK_ARG(lines.size() <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("Cannot featurize {} lines at once; at most {} fit in a batch.",
                               lines.size(), std::numeric_limits<uint32_t>::max()));
  // Once a header has been processed, rows are measured against the header's column count rather
  // than against what the blocks need.
  CsvBatchRef batch(lines, delimiter_, num_cols_in_header_.value_or(expected_num_cols_));
  return featurizeBatch(batch);
}

void TabularFeaturizer::processHeader(const std::string& header) {
  HeaderColumnMap column_number_map(header, delimiter_);
  // This is set before any group resolves. A failing group therefore still leaves the header's
  // count in force for later rows.
  num_cols_in_header_ = column_number_map.size();
  try {
    for (auto& group : block_groups_) {
      group.updateColumnNumbers(column_number_map);
    }
  } catch (...) {
    // The groups resolved before the failure keep their numbers; the expected count follows
    // them so that the featurizer stays consistent (and saveable) after the error.
    expected_num_cols_ = largestExpectedNumColumns(block_groups_);
    throw;
  }
  expected_num_cols_ = largestExpectedNumColumns(block_groups_);
  // Reached only when every group resolved, so a missing column leaves the augmentation's columns
  // untouched.
  augmentation_->updateColumnNumbers(column_number_map);
}

std::vector<uint32_t> TabularFeaturizer::getDimensions() const {
  std::vector<uint32_t> dims;
  dims.reserve(block_groups_.size());
  for (const auto& group : block_groups_) {
    dims.push_back(group.expectedDim());
  }
  return dims;
}

// `prepareForBatch` runs for all groups before any row is built, serially. Per-batch state is
// therefore in place before the workers read it.
std::vector<TarnBatch> TabularFeaturizer::featurizeBatch(ColumnarInputBatch& input_batch) {
  LUMORA_CHECK_ARG(input_batch.size() > 0, kEmptyBatchMessage);
  for (auto& group : block_groups_) {
    group.prepareForBatch(input_batch);
  }
  // The cast picks the path by the augmentation's concrete type; any other type, even one that
  // yields one sample per row, takes the gathering path.
  if (dynamic_cast<const NoOpAugmentation*>(augmentation_.get()) != nullptr) {
    return featurizeInPlace(input_batch);
  }
  return featurizeAndGather(input_batch);
}

// Each group's batch holds exactly one vector per row. Worker `i` writes only index `i`, so the
// writes need no lock.
std::vector<TarnBatch> TabularFeaturizer::featurizeInPlace(ColumnarInputBatch& input_batch) const {
  int64_t num_rows = input_batch.size();
  std::vector<TarnBatch> batches;
  batches.reserve(block_groups_.size());
  for (size_t j = 0; j < block_groups_.size(); j++) {
    batches.emplace_back(std::vector<TarnVector>(num_rows));
  }
  std::exception_ptr error;
  // `num_rows` stands for "no error", because every real row index is below it.
  int64_t error_row = num_rows;

  // Vectors are built with `false` for every group. A row that fails leaves its slots
  // default-constructed, but the error is then rethrown and the batches are discarded.
  forEachRow(num_rows, runsInParallel(), [&](int64_t i) {
    try {
      ColumnarInputSample& sample = input_batch.at(static_cast<uint32_t>(i));
      for (size_t j = 0; j < block_groups_.size(); j++) {
        batches[j][i] = block_groups_[j].buildVector(sample, false)->toTarnVector();
      }
    } catch (...) {
#pragma omp critical
      keepFirstRowError(i, error, error_row);
    }
  });

  if (error) {
    std::rethrow_exception(error);
  }
  return batches;
}

std::vector<TarnBatch> TabularFeaturizer::featurizeAndGather(
    ColumnarInputBatch& input_batch) const {
  int64_t num_rows = input_batch.size();
  std::vector<RowSamples> results(num_rows);
  std::vector<TarnBatch> batches;
  std::vector<uint64_t> offsets;
  std::exception_ptr error;
  int64_t error_row = num_rows;

  // Computed once so that the row loop and the moves in `consolidate` run the same way.
  const bool parallel = runsInParallel();
  forEachRow(num_rows, parallel, [&](int64_t i) {
    try {
      results[i] = featurizeRow(input_batch.at(static_cast<uint32_t>(i)));
    } catch (...) {
#pragma omp critical
      keepFirstRowError(i, error, error_row);
    }
  });
  // Skipped after a row error, since later rows' results may be missing.
  if (!error) {
    consolidate(results, batches, offsets, error, parallel);
  }

  if (error) {
    std::rethrow_exception(error);
  }
  return batches;
}

TabularFeaturizer::RowSamples TabularFeaturizer::featurizeRow(
    ColumnarInputSample& input_sample) const {
  // One vector per group, in group order, is the shape that `augment` receives.
  std::vector<std::shared_ptr<SegmentedFeatureVector>> segmented_vectors;
  segmented_vectors.reserve(block_groups_.size());
  for (const auto& group : block_groups_) {
    segmented_vectors.push_back(group.buildVector(input_sample, false));
  }
  return augmentation_->augment(segmented_vectors, input_sample);
}

void TabularFeaturizer::consolidate(std::vector<RowSamples>& results,
                                    std::vector<TarnBatch>& batches, std::vector<uint64_t>& offsets,
                                    std::exception_ptr& error, bool parallel) const {
  size_t num_groups = block_groups_.size();
  size_t num_rows = results.size();

  try {
    // `offsets[i]` is where row `i`'s samples start. Example: rows yielding 2, 0 and 3 samples
    // give offsets 0, 2, 2, 5 and a total of 5, so the last row fills positions 2 to 4 of every
    // batch.
    offsets.assign(num_rows + 1, 0);
    for (size_t i = 0; i < num_rows; i++) {
      const RowSamples& row = results[i];
      LUMORA_CHECK_ARG(row.size() == num_groups,
                       fmt::format("The augmentation returned {} lists of vectors for a row, "
                                   "but the featurizer has {} block groups.",
                                   row.size(), num_groups));
      // With no groups a row counts as 0 samples, and the batches stay empty.
      size_t num_samples = num_groups == 0 ? 0 : row[0].size();
      for (size_t j = 1; j < num_groups; j++) {
        LUMORA_CHECK_ARG(row[j].size() == num_samples,
                         fmt::format("The augmentation returned lists of unequal length for "
                                     "a row: {} vectors for dataset 0 but {} for dataset {}.",
                                     num_samples, row[j].size(), j));
      }
      offsets[i + 1] = offsets[i] + num_samples;
    }
    uint64_t total = offsets[num_rows];
    // The total is summed in 64 bits so that it can be compared with the 32-bit limit before it is
    // allocated.
    LUMORA_CHECK_ARG(total <= std::numeric_limits<uint32_t>::max(),
                     fmt::format("The augmentation produced {} samples for one batch, more "
                                 "than the {} a batch can hold.",
                                 total, std::numeric_limits<uint32_t>::max()));
    batches.clear();
    batches.reserve(num_groups);
    for (size_t j = 0; j < num_groups; j++) {
      batches.emplace_back(std::vector<TarnVector>(total));
    }
  } catch (...) {
    error = std::current_exception();
    return;
  }

  // Moves cannot throw, so nothing below needs capturing.
  forEachRow(static_cast<int64_t>(num_rows), parallel, [&](int64_t i) {
    RowSamples& row = results[i];
    for (size_t j = 0; j < num_groups; j++) {
      // `position` restarts at the row's offset for every group. That is what keeps sample k of a
      // row at the same index in every batch.
      uint64_t position = offsets[i];
      for (TarnVector& vector : row[j]) {
        batches[j][position++] = std::move(vector);
      }
    }
    // Freed here so that the row lists are released in parallel, not by the caller.
    RowSamples().swap(row);
  });
}

// Uses no augmentation and no `prepareForBatch`, so it yields one vector per group, even from a
// featurizer whose augmentation expands rows.
std::vector<TarnVector> TabularFeaturizer::featurizeSample(ColumnarInputSample& input_sample) {
  std::vector<TarnVector> vectors;
  vectors.reserve(block_groups_.size());
  for (const auto& group : block_groups_) {
    vectors.push_back(group.buildVector(input_sample, false)->toTarnVector());
  }
  return vectors;
}

void TabularFeaturizer::checkExplainable() const {
  LUMORA_CHECK_STATE(block_groups_.size() == 1 || block_groups_.size() == 2,
                     "Explanations are not supported by this type of featurization.");
}

SegmentFeatureMap TabularFeaturizer::getSegmentFeatureMap(ColumnarInputSample& input_sample) {
  checkExplainable();
  // The map comes from the first group only, which is assumed to be the input.
  return block_groups_.front().buildVector(input_sample, true)->getSegmentFeatureMap();
}

Explanation TabularFeaturizer::explainFeature(ColumnarInputSample& input_sample,
                                              SegmentFeature segment_feature) {
  checkExplainable();
  const auto& blocks = block_groups_.front().blocks();
  // Guards the vector index below. `feature_idx` is left to the block to check.
  LUMORA_CHECK_ARG(segment_feature.segment_idx < blocks.size(),
                   fmt::format("Cannot explain segment {}: the input group has {} blocks.",
                               segment_feature.segment_idx, blocks.size()));
  return blocks[segment_feature.segment_idx]->explainIndex(segment_feature.feature_idx,
                                                           input_sample);
}

void TabularFeaturizer::save(cereal::BinaryOutputArchive& archive) const {
  // The field order here is the order `load` reads back, and the two must change together.
  archive(has_header_, delimiter_, parallel_, num_cols_in_header_, expected_num_cols_,
          block_groups_, augmentation_);
}

void TabularFeaturizer::load(cereal::BinaryInputArchive& archive) {
  // Every field is read into a local first, and the members are assigned only after the last
  // check. A throw anywhere leaves the featurizer as it was.
  bool has_header = archive::loadBool(archive, "TabularFeaturizer", "has_header");
  char delimiter = 0;
  archive(delimiter);
  bool parallel = archive::loadBool(archive, "TabularFeaturizer", "parallel");
  std::optional<uint32_t> num_cols_in_header;
  // A true byte marks the optional as absent; otherwise a u32 follows.
  if (!archive::loadBool(archive, "TabularFeaturizer", "num_cols_in_header")) {
    uint32_t num_cols = 0;
    archive(num_cols);
    num_cols_in_header = num_cols;
  }
  uint32_t expected_num_cols = 0;
  archive(expected_num_cols);

  uint64_t num_groups = 0;
  // Reads the u64 count that cereal's vector format writes. `checkCount` compares it with the
  // bytes left, at least `kMinSavedBlockGroupBytes` per group, before the vector is sized.
  archive(cereal::make_size_tag(num_groups));
  archive::checkCount(num_groups, kMinSavedBlockGroupBytes, "TabularFeaturizer", "block_groups");
  std::vector<BlockGroup> block_groups(num_groups);
  for (auto& group : block_groups) {
    group.load(archive);
  }
  std::shared_ptr<Augmentation> augmentation =
      archive::loadPolymorphic<Augmentation>(archive, "TabularFeaturizer", "augmentation");

  uint32_t groups_num_cols = largestExpectedNumColumns(block_groups);
  // A stored count that disagrees with what the loaded groups need is refused rather than used to
  // size rows.
  LUMORA_CHECK_STATE(expected_num_cols == groups_num_cols,
                     fmt::format("Unable to load TabularFeaturizer: expected_num_cols is {} but "
                                 "the block groups need {} columns.",
                                 expected_num_cols, groups_num_cols));

  has_header_ = has_header;
  delimiter_ = delimiter;
  parallel_ = parallel;
  num_cols_in_header_ = num_cols_in_header;
  block_groups_ = std::move(block_groups);
  augmentation_ = std::move(augmentation);
  expected_num_cols_ = expected_num_cols;
}

}  // namespace lumora::dataset

// The registration name and the `Featurizer` relation are what let a polymorphic Featurizer
// pointer save and load this type.
CEREAL_REGISTER_TYPE(lumora::dataset::TabularFeaturizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Featurizer,
                                     lumora::dataset::TabularFeaturizer)
