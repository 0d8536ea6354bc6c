#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumora/data/ColumnMap.h"
#include "lumora/data/ColumnMapIterator.h"
#include "lumora/data/State.h"
#include "lumora/data/TensorColumnPair.h"
#include "lumora/data/Transformation.h"
#include "lumora/engine/nn/Tensor.h"

namespace lumora::data {

/**
 * The training-data feed of the column pipeline: reads chunks from a `ColumnMapIterator`, passes
 * each through a transformation, keeps the rows in a shuffle buffer and hands out batches of
 * tensors for a model's inputs and labels.
 *
 * Each `next` reads ahead until the buffer holds `shuffle_buffer_size` more rows than it hands
 * out (or the source ends), shuffles the buffer with a fresh seed from the loader's generator
 * when `shuffle` is set, and emits up to `max_batches` batches of `batch_size` rows; only the
 * last batch of the source may be shorter. A loader cannot be rewound. Used from one thread; the
 * parallel work happens in the iterator, the transformation, the shuffle and `toTensors`.
 */
class Loader {
 public:
  /// Tensor batches: one entry per batch, each holding one tensor per column pair, in order.
  using TensorBatches = std::vector<tarn::nn::TensorList>;
  using InputsAndLabels = std::pair<TensorBatches, TensorBatches>;

  /**
   * `state` may be null (the loader makes its own); `verbose` is kept for the interface only.
   * @throws std::invalid_argument when `transformation` is null, `batch_size` is 0 or both lists
   *         of column pairs are empty
   */
  Loader(ColumnMapIterator data_iterator, TransformationPtr transformation, StatePtr state,
         std::vector<TensorColumnPair> input_columns,
         std::vector<TensorColumnPair> output_columns, uint64_t batch_size, bool shuffle,
         bool verbose, uint64_t shuffle_buffer_size, uint32_t shuffle_seed);

  /**
   * Up to `max_batches` further batches of inputs and labels, or an empty optional when no row is
   * left. Errors of the iterator, the transformation and the conversion pass through; a chunk
   * whose transformation failed is lost, rows already buffered stay.
   * @throws std::invalid_argument with the column map's message when a column named by a pair is
   *         missing from a transformed chunk
   */
  std::optional<InputsAndLabels> next(uint64_t max_batches = UINT64_MAX);

  /**
   * Every row left.
   * @throws std::invalid_argument "Could not load data from '<source name>'." when none is left
   */
  InputsAndLabels all();

  /**
   * Converts `columns` into ⌈rows ÷ batch_size⌉ batches of one tensor per pair: the ids of a row
   * from the pair's token (array) column, whose dimension becomes the tensor's dim, and its values
   * from the decimal (array) column or 1.0 each. Batches are built in parallel.
   * @throws std::invalid_argument for a batch_size of 0, an indices column without a dimension
   *         or with one above 4294967295, "Indices size does not batch values size in row <r>."
   *         when a values row is not as long as its ids row, and the column map's getter errors
   */
  static TensorBatches toTensors(const ColumnMap& columns,
                                 const std::vector<TensorColumnPair>& pairs, uint64_t batch_size);

 private:
  /// The needed columns of a transformed chunk.
  ColumnMap keepNeededColumns(const ColumnMap& columns) const;

  ColumnMapIterator data_iterator_;
  TransformationPtr transformation_;
  StatePtr state_;
  std::vector<TensorColumnPair> input_columns_;
  std::vector<TensorColumnPair> output_columns_;
  std::vector<std::string> needed_columns_;
  uint64_t batch_size_;
  bool shuffle_;
  uint64_t shuffle_buffer_size_;
  std::mt19937 generator_;
  ColumnMap buffer_;
};

using LoaderPtr = std::shared_ptr<Loader>;

}  // namespace lumora::data
