#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lumora/dataset/featurizers/Featurizer.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/dataset/vectors/VectorBuffer.h"

namespace lumora::dataset {

/**
 * The road from raw data to training data: pulls chunks of lines from a `DataSource`,
 * featurizes them with a `Featurizer`, passes every row through a `VectorBuffer` (which shuffles
 * when asked) and pops batches into one `InMemoryDataset` per featurizer output, the model
 * inputs first and the label last. Loads everything at once or a bounded number of batches per
 * call, so that data larger than memory can be trained in chunks.
 *
 * Memory is bounded by min_vecs_in_buffer + batch_size × num_batches rows plus one featurized
 * chunk. The buffer persists across loads and restarts. Owned by its maker (unique ownership);
 * shares its source and featurizer. All work runs on the calling thread, except the featurizer's
 * own OpenMP loops.
 */
class DatasetLoader {
 public:
  /// Lines asked from the source per featurize call.
  static constexpr uint64_t kDefaultFeaturizationBatchSize = 2048;

  /**
   * Reads the header line right away when the featurizer expects one.
   * @throws std::invalid_argument "Cannot read empty file." when a header is expected and the
   *         source has no line; "Passed in batch size was 0, but must be greater than 0" for a
   *         `featurization_batch_size` of 0
   */
  DatasetLoader(DataSourcePtr source, std::shared_ptr<Featurizer> featurizer, bool shuffle,
                DatasetShuffleConfig shuffle_config = DatasetShuffleConfig(),
                uint64_t featurization_batch_size = kDefaultFeaturizationBatchSize);

  DatasetLoader(const DatasetLoader&) = delete;
  DatasetLoader& operator=(const DatasetLoader&) = delete;

  /**
   * Reads the source to its end (plus whatever the buffer holds) into one dataset per output.
   * @throws std::invalid_argument "Did not find any data to load from the data source." when
   *         there is nothing; the zero-batch-size message for `batch_size` 0
   */
  std::vector<InMemoryDatasetPtr> loadAll(uint64_t batch_size, bool verbose = true);

  /**
   * Up to `num_batches` batches of `batch_size` rows per output (only the last may be shorter).
   * When `verbose`, prints "loaded data | source '<name>' | vectors <n> | batches <b> | time
   * <s>s | complete" and an empty line to standard output.
   * @return an empty optional when the source and the buffer are both exhausted (always for
   *         `num_batches` 0)
   * @throws std::invalid_argument for `batch_size` 0
   */
  std::optional<std::vector<InMemoryDatasetPtr>> loadSome(uint64_t batch_size, uint64_t num_batches,
                                                          bool verbose = true);

  /**
   * Rewinds the source for another pass, skipping its header line; rows still buffered stay.
   * @throws std::invalid_argument "Cannot read empty file." when a header is expected and the
   *         source has no line
   */
  void restart();

  /// Mixes an extra row (one vector per output) into the buffer.
  void insertIntoBuffer(std::vector<TarnVector> row);

  /// Dimension of the first output. @throws std::out_of_range when there is none
  uint32_t getInputDim() const;

  /// Dimension of the second output. @throws std::out_of_range when there is none
  uint32_t getLabelDim() const;

 private:
  /// Featurizes chunks into the buffer until it holds more than `target` rows or the source ends.
  void fillVectorBuffer(uint64_t target);

  /// Per output, up to `num_batches` batches taken from the front of the buffer.
  std::vector<std::vector<TarnBatch>> popFromBuffer(uint64_t batch_size, uint64_t num_batches);

  DataSourcePtr source_;
  std::shared_ptr<Featurizer> featurizer_;
  std::optional<std::string> header_;
  uint64_t min_vecs_in_buffer_;
  VectorBuffer buffer_;
  uint64_t featurization_batch_size_;
  uint64_t records_read_ = 0;  ///< records featurized since the start, after the header
};

/**
 * Loads SVM-format lines from `source` into (data, labels), without shuffling, printing the
 * loader's progress line. Draws one seed with `nextRandomSeed` per call (for the unused shuffle
 * configuration) so that the global generator advances exactly as with any default loader.
 * @throws std::invalid_argument for `batch_size` 0 (before anything is read or drawn)
 */
std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadSvmDataset(
    const DataSourcePtr& source, uint64_t batch_size, bool softmax_for_multiclass = true);

/// `loadSvmDataset` over a `FileDataSource` of `filename`.
std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadSvmDataset(
    const std::string& filename, uint64_t batch_size, bool softmax_for_multiclass = true);

/**
 * Loads click-through lines from `filename` into (dense features, categorical features,
 * labels), as `loadSvmDataset` does.
 */
std::tuple<InMemoryDatasetPtr, InMemoryDatasetPtr, InMemoryDatasetPtr> loadClickThroughDataset(
    const std::string& filename, uint64_t batch_size, uint32_t max_num_numerical_features,
    uint32_t max_categorical_features, char delimiter = '\t');

}  // namespace lumora::dataset
