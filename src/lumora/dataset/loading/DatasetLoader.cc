/*
 * Turns a line source into batched datasets. Lines are pulled in chunks and featurized into one
 * batch per output. Each batch is split into rows of one vector per output, and the rows are
 * pushed into the VectorBuffer. Rows are then popped out column by column into one InMemoryDataset
 * per output. The constructor consumes the header line, loadSome hands it to the featurizer on
 * every call, and restart skips it again after rewinding. The buffer and records_read_ carry over
 * between loadSome calls.
 */
#include "lumora/dataset/loading/DatasetLoader.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "lumora/dataset/featurizers/ClickThroughFeaturizer.h"
#include "lumora/dataset/featurizers/SvmFeaturizer.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/module/Check.h"
#include "lumora/module/logging.h"
#include "lumora/module/parallel.h"

namespace lumora::dataset {

namespace {

constexpr const char* kEmptyFileMessage = "Cannot read empty file.";

// The default DatasetShuffleConfig built below draws a seed even though shuffling is off, so each
// call advances the global seed generator once.
std::vector<InMemoryDatasetPtr> loadWithoutShuffling(const DataSourcePtr& source,
                                                     std::shared_ptr<Featurizer> featurizer,
                                                     uint64_t batch_size) {
  DatasetLoader loader(source, std::move(featurizer), /* shuffle= */ false, DatasetShuffleConfig());
  return loader.loadAll(batch_size, /* verbose= */ true);
}

}  // namespace

// featurizer_ is declared before buffer_, so it is already set when buffer_ asks it for
// getNumDatasets(); reordering the members would break this.
DatasetLoader::DatasetLoader(DataSourcePtr source, std::shared_ptr<Featurizer> featurizer,
                             bool shuffle, DatasetShuffleConfig shuffle_config,
                             uint64_t featurization_batch_size)
    : source_(std::move(source)),
      featurizer_(std::move(featurizer)),
      min_vecs_in_buffer_(shuffle_config.min_vecs_in_buffer),
      buffer_(shuffle, shuffle_config.seed, featurizer_->getNumDatasets()),
      featurization_batch_size_(featurization_batch_size) {
  // Checked before the header read, so a zero size fails without consuming a line.
  checkBatchSizeNotZero(featurization_batch_size);
  if (featurizer_->expectsHeader()) {
    // Kept rather than passed on now, because loadSome gives it to the featurizer on every call.
    header_ = source_->nextLine();
    LUMORA_CHECK_ARG(header_.has_value(), kEmptyFileMessage);
  }
}

std::vector<InMemoryDatasetPtr> DatasetLoader::loadAll(uint64_t batch_size, bool verbose) {
  // A num_batches of the u64 maximum saturates loadSome's target, so the buffer fills until the
  // source ends and every row is popped.
  auto datasets = loadSome(batch_size, std::numeric_limits<uint64_t>::max(), verbose);
  LUMORA_CHECK_ARG(datasets.has_value(), "Did not find any data to load from the data source.");
  return std::move(*datasets);
}

std::optional<std::vector<InMemoryDatasetPtr>> DatasetLoader::loadSome(uint64_t batch_size,
                                                                       uint64_t num_batches,
                                                                       bool verbose) {
  checkBatchSizeNotZero(batch_size);
  if (header_) {
    featurizer_->processHeader(*header_);
  }
  auto start = std::chrono::steady_clock::now();

  // Saturates instead of wrapping: a huge request simply means "everything".
  uint64_t requested = 0;
  uint64_t target = 0;
  // For example, with min_vecs_in_buffer_ 64000, batch_size 256 and num_batches 10, target = 64000
  // + 2560 = 66560. The buffer is filled past that, so at least 64000 rows stay after a full load.
  // loadAll's maximum batch count overflows the product and takes the saturated branch.
  if (__builtin_mul_overflow(batch_size, num_batches, &requested) ||
      __builtin_add_overflow(min_vecs_in_buffer_, requested, &target)) {
    target = std::numeric_limits<uint64_t>::max();
  }
  // One team for the whole load: featurization's loops hand out their rows as tasks, so that on
  // a busy machine a thread that has lost its core holds up only the rows it has started.
  std::vector<std::vector<TarnBatch>> lists;
  runWithTeam([&] {
    fillVectorBuffer(target);
    lists = popFromBuffer(batch_size, num_batches);
  });
  auto end = std::chrono::steady_clock::now();

  // All outputs are popped in step, so an empty first list means no row was available at all.
  if (lists.front().empty()) {
    return std::nullopt;
  }
  std::vector<InMemoryDatasetPtr> datasets;
  datasets.reserve(lists.size());
  for (std::vector<TarnBatch>& list : lists) {
    datasets.push_back(std::make_shared<InMemoryDataset>(std::move(list)));
  }

  if (logging::infoEnabled()) {
    logging::info(fmt::format("load | source '{}' | vectors {} | batches {} | time {:.3f}s",
                              source_->resourceName(), datasets.front()->len(),
                              datasets.front()->numBatches(),
                              std::chrono::duration<double>(end - start).count()));
  }
  if (verbose) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
    // The loader's progress line is console output, not a log message.
    std::cout << "loaded data | source '" << source_->resourceName() << "' | vectors "
              << datasets.front()->len() << " | batches " << datasets.front()->numBatches()
              << " | time " << seconds << "s | complete\n"
              << std::endl;
  }
  return datasets;
}

void DatasetLoader::restart() {
  source_->restart();
  // Error record numbers count from the top of the source again; header_ keeps the constructor's
  // value.
  records_read_ = 0;
  if (featurizer_->expectsHeader()) {
    LUMORA_CHECK_ARG(source_->nextLine().has_value(), kEmptyFileMessage);
  }
}

void DatasetLoader::insertIntoBuffer(std::vector<TarnVector> row) {
  buffer_.insert(std::move(row));
}

// at(0) and at(1) throw std::out_of_range when the featurizer reports fewer dimensions.
uint32_t DatasetLoader::getInputDim() const { return featurizer_->getDimensions().at(0); }

uint32_t DatasetLoader::getLabelDim() const { return featurizer_->getDimensions().at(1); }

void DatasetLoader::fillVectorBuffer(uint64_t target) {
  // Uses <= so that the buffer ends with more than target rows; a target of the u64 maximum ends
  // only when the source does.
  while (buffer_.size() <= target) {
    std::optional<std::vector<std::string>> lines = source_->nextBatch(featurization_batch_size_);
    // An absent or empty chunk is taken as the end of the source.
    if (!lines || lines->empty()) {
      return;
    }
    std::vector<TarnBatch> batches;
    try {
      batches = featurizer_->featurize(*lines);
    } catch (const MalformedLine& error) {
      // For example, with 2048 records read before this chunk, the bad line at index 5 and a
      // header: 2048 + 5 + 1 + 1 = 2055.
      throw std::invalid_argument(fmt::format("Record {} of '{}': {}",
                                              records_read_ + error.index() + 1 + (header_ ? 1 : 0),
                                              source_->resourceName(), error.what()));
    }
    // Advanced only after a successful featurize.
    records_read_ += lines->size();
    // The row split below indexes every output batch by row, so the output and row counts must
    // agree before any vector is moved.
    LUMORA_CHECK_STATE(batches.size() == featurizer_->getNumDatasets(),
                       fmt::format("The featurizer returned {} batches but reports {} datasets.",
                                   batches.size(), featurizer_->getNumDatasets()));
    uint32_t num_rows = batches.front().getBatchSize();
    for (const TarnBatch& batch : batches) {
      LUMORA_CHECK_STATE(batch.getBatchSize() == num_rows,
                         "The featurizer returned batches of different lengths.");
    }
    // Transposes the per-output batches into rows, so all outputs of a record travel together
    // through the buffer.
    for (uint32_t i = 0; i < num_rows; i++) {
      std::vector<TarnVector> row;
      row.reserve(batches.size());
      for (TarnBatch& batch : batches) {
        row.push_back(std::move(batch[i]));
      }
      buffer_.insert(std::move(row));
    }
  }
}

std::vector<std::vector<TarnBatch>> DatasetLoader::popFromBuffer(uint64_t batch_size,
                                                                 uint64_t num_batches) {
  size_t num_datasets = featurizer_->getNumDatasets();
  std::vector<std::vector<TarnBatch>> lists(num_datasets);
  // For example, with a buffer of 600, batch_size 256 and num_batches 5, the batches are 256, 256
  // and 88, and then rows reaches 0 and the loop stops.
  for (uint64_t b = 0; b < num_batches; b++) {
    // The buffer's size bounds the reservation when the batch size is huge.
    uint64_t rows = std::min<uint64_t>(batch_size, buffer_.size());
    if (rows == 0) {
      break;
    }
    std::vector<std::vector<TarnVector>> columns(num_datasets);
    for (std::vector<TarnVector>& column : columns) {
      column.reserve(rows);
    }
    for (uint64_t r = 0; r < rows; r++) {
      std::optional<std::vector<TarnVector>> row = buffer_.pop();
      for (size_t d = 0; d < num_datasets; d++) {
        columns[d].push_back(std::move((*row)[d]));
      }
    }
    for (size_t d = 0; d < num_datasets; d++) {
      lists[d].emplace_back(std::move(columns[d]));
    }
  }
  return lists;
}

std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadSvmDataset(const DataSourcePtr& source,
                                                                 uint64_t batch_size,
                                                                 bool softmax_for_multiclass) {
  // Checked before loadWithoutShuffling builds its DatasetShuffleConfig, whose default constructor
  // draws a seed.
  checkBatchSizeNotZero(batch_size);
  auto datasets =
      loadWithoutShuffling(source, SvmFeaturizer::make(softmax_for_multiclass), batch_size);
  // The at calls throw std::out_of_range if the featurizer made fewer outputs.
  return {datasets.at(0), datasets.at(1)};
}

std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadSvmDataset(const std::string& filename,
                                                                 uint64_t batch_size,
                                                                 bool softmax_for_multiclass) {
  checkBatchSizeNotZero(batch_size);
  return loadSvmDataset(FileDataSource::make(filename), batch_size, softmax_for_multiclass);
}

std::tuple<InMemoryDatasetPtr, InMemoryDatasetPtr, InMemoryDatasetPtr> loadClickThroughDataset(
    const std::string& filename, uint64_t batch_size, uint32_t max_num_numerical_features,
    uint32_t max_categorical_features, char delimiter) {
  checkBatchSizeNotZero(batch_size);
  auto source = FileDataSource::make(filename);
  auto featurizer =
      ClickThroughFeaturizer::make(max_num_numerical_features, max_categorical_features, delimiter);
  auto datasets = loadWithoutShuffling(source, featurizer, batch_size);
  return {datasets.at(0), datasets.at(1), datasets.at(2)};
}

}  // namespace lumora::dataset
