#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumora/dataset/loading/DatasetShuffleConfig.h"

namespace lumora::automl::axm {

/**
 * The settings of one AutoML training run that are not plain arguments of `train` (Python
 * `tarn.TrainOptions`). A plain value: copied when handed to a backend, so a change after the
 * call does not reach a run in progress.
 *
 * The two batch counts are kept in 64 bits as Python gives them but are narrowed to 32 bits when
 * a backend passes them on; `batchSizeOr` and `maxInMemoryBatches` check that they fit and are not
 * zero (a zero batch or chunk would divide by zero).
 */
struct TrainOptions {
  static constexpr uint32_t kDefaultBatchSize = 2048;

  /// Samples per training batch; absent means the backend's default.
  std::optional<uint64_t> batch_size;
  /// When set, each epoch streams the training data in chunks of at most this many batches.
  std::optional<uint64_t> max_in_memory_batches;
  /// When set, validation also runs after every this many training batches.
  std::optional<uint32_t> steps_per_validation;
  /// Validation uses sparse inference.
  bool sparse_validation = false;
  /// The training loop prints its progress bar and epoch lines.
  bool verbose = true;
  /// When set, the training metrics are logged whenever the train steps reach a multiple of it.
  std::optional<uint32_t> logging_interval;
  /// Shuffle buffer of the training data loader: 64000 rows and a seed drawn at construction.
  dataset::DatasetShuffleConfig shuffle_config;

  /**
   * `batch_size` narrowed to 32 bits, or `default_batch_size` when absent.
   * @throws std::invalid_argument naming "batch_size" for 0 or a value above 4294967295
   */
  uint32_t batchSizeOr(uint32_t default_batch_size = kDefaultBatchSize) const;

  /// `max_in_memory_batches` narrowed to 32 bits. @throws as `batchSizeOr`, naming the field
  std::optional<uint32_t> maxInMemoryBatches() const;

  /**
   * `value` as a 32-bit count.
   * @throws std::invalid_argument "<field> must be between 1 and 4294967295, but received
   *         <value>." for 0 or a value that does not fit
   */
  static uint32_t checkedCount(uint64_t value, const std::string& field);
};

}  // namespace lumora::automl::axm
