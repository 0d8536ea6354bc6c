/*
 * Feeds a model from a ColumnMapIterator. Each call to next reads chunks and runs the
 * transformation with the shared State. It keeps only the columns named by the tensor pairs and
 * appends them to a buffer until the buffer holds the rows to emit plus the shuffle reserve. The
 * buffer may then be shuffled; its front is emitted and the rest waits for the next call.
 * toTensors cuts the emitted rows into batches and turns each pair of an indices column and an
 * optional values column into one sparse tensor per batch.
 */
#include "lumora/data/Loader.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "lumora/data/column_access.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

namespace {

void checkBatchSize(uint64_t batch_size) {
  LUMORA_CHECK_ARG(batch_size > 0, "The batch size must be greater than 0.");
}

// Tensors take a u32 dim and trust every id to be below it, so the ids column must carry a
// dimension that fits.
uint32_t tensorDim(const ArrayColumnBase<uint32_t>& indices, const std::string& name) {
  std::optional<ColumnDimension> dimension = indices.dimension();
  LUMORA_CHECK_ARG(dimension.has_value(),
                   fmt::format("Cannot convert column '{}' to a tensor: it has no dimension.",
                               name));
  // Ids are below the dimension, so a bound of at most 4294967295 keeps every id representable as
  // u32.
  LUMORA_CHECK_ARG(dimension->dim <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("Cannot convert column '{}' to a tensor: its dimension {} exceeds "
                               "4294967295.",
                               name, dimension->dim));
  return static_cast<uint32_t>(dimension->dim);
}

}  // namespace

// A null state is replaced by State::make(), so apply always receives a State.
Loader::Loader(ColumnMapIterator data_iterator, TransformationPtr transformation, StatePtr state,
               std::vector<TensorColumnPair> input_columns,
               std::vector<TensorColumnPair> output_columns, uint64_t batch_size, bool shuffle,
               bool verbose, uint64_t shuffle_buffer_size, uint32_t shuffle_seed)
    : data_iterator_(std::move(data_iterator)),
      transformation_(std::move(transformation)),
      state_(state != nullptr ? std::move(state) : State::make()),
      input_columns_(std::move(input_columns)),
      output_columns_(std::move(output_columns)),
      batch_size_(batch_size),
      shuffle_(shuffle),
      shuffle_buffer_size_(shuffle_buffer_size),
      generator_(shuffle_seed) {
  LUMORA_CHECK_ARG(transformation_ != nullptr, "The Loader needs a transformation, not None.");
  checkBatchSize(batch_size_);
  // Without a pair no column is kept, so every chunk would be read and dropped.
  LUMORA_CHECK_ARG(!input_columns_.empty() || !output_columns_.empty(),
                   "The Loader needs at least one column pair in input_columns or "
                   "output_columns.");
  // Input pairs come before output pairs and each indices column before its values column; a name
  // shared by several pairs is kept once, so keepNeededColumns never inserts it twice.
  std::unordered_set<std::string> seen;
  for (const auto* pairs : {&input_columns_, &output_columns_}) {
    for (const TensorColumnPair& pair : *pairs) {
      if (seen.insert(pair.indices_column).second) {
        needed_columns_.push_back(pair.indices_column);
      }
      if (pair.values_column && seen.insert(*pair.values_column).second) {
        needed_columns_.push_back(*pair.values_column);
      }
    }
  }
}

ColumnMap Loader::keepNeededColumns(const ColumnMap& columns) const {
  ColumnMap::ColumnTable kept;
  for (const std::string& name : needed_columns_) {
    // getColumn throws when the transformation did not produce a needed column.
    kept.emplace(name, columns.getColumn(name));
  }
  return ColumnMap(std::move(kept));
}

std::optional<Loader::InputsAndLabels> Loader::next(uint64_t max_batches) {
  constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  uint64_t wanted = kUnlimited;
  uint64_t target = kUnlimited;
  // Guards the product and sum against uint64 overflow, falling back to reading everything.
  // Example: batch_size 100, shuffle_buffer_size 1000 and max_batches 5 give wanted 500 and target
  // 1500.
  if ((kUnlimited - shuffle_buffer_size_) / batch_size_ >= max_batches) {
    wanted = max_batches * batch_size_;
    target = shuffle_buffer_size_ + wanted;
  }

  // Reads until the buffer reaches the target or the source ends; with the unlimited target this
  // reads the whole source.
  while (buffer_.numRows() < target) {
    std::optional<ColumnMap> chunk = data_iterator_.next();
    if (!chunk) {
      break;
    }
    ColumnMap transformed = transformation_->apply(std::move(*chunk), *state_);
    ColumnMap kept = keepNeededColumns(transformed);
    // An empty buffer has no columns, and concat refuses maps whose column names differ, so the
    // first chunk replaces the buffer instead.
    if (buffer_.numRows() == 0) {
      buffer_ = std::move(kept);
    } else {
      // concat empties both operands; when buffer_ is the only holder of its columns, their
      // storage is extended rather than copied.
      buffer_ = buffer_.concat(kept);
    }
  }

  // An empty buffer here means the source is exhausted and no rows remain from earlier calls.
  if (buffer_.numRows() == 0) {
    return std::nullopt;
  }
  if (shuffle_) {
    // The whole buffer is reshuffled on every call, which mixes rows left over from earlier chunks
    // with new ones; the generator's output is truncated to 32 bits for the seed.
    buffer_.shuffle(static_cast<uint32_t>(generator_()));
  }

  ColumnMap emitted;
  // split needs an offset below numRows, so a buffer holding wanted rows or fewer is emitted
  // whole. Example: 1500 rows with wanted 500 emit 500 rows and keep 1000.
  if (wanted < buffer_.numRows()) {
    auto [first, rest] = buffer_.split(wanted);
    emitted = std::move(first);
    buffer_ = std::move(rest);
  } else {
    emitted = std::move(buffer_);
    // Moving a ColumnMap copies its row count, so the buffer is reset to report 0 rows.
    buffer_ = ColumnMap();
  }

  return InputsAndLabels(toTensors(emitted, input_columns_, batch_size_),
                         toTensors(emitted, output_columns_, batch_size_));
}

Loader::InputsAndLabels Loader::all() {
  std::optional<InputsAndLabels> result = next();
  // next returns nothing only when the source yields no rows at all.
  if (!result) {
    throw std::invalid_argument("Could not load data from '" +
                                data_iterator_.source()->resourceName() + "'.");
  }
  return std::move(*result);
}

Loader::TensorBatches Loader::toTensors(const ColumnMap& columns,
                                        const std::vector<TensorColumnPair>& pairs,
                                        uint64_t batch_size) {
  checkBatchSize(batch_size);
  const uint64_t num_rows = columns.numRows();
  // The batch count is the row count divided by the batch size, rounded up. Example: 250 rows with
  // batch_size 100 give 3 batches of 100, 100 and 50 rows.
  const uint64_t num_batches = num_rows / batch_size + (num_rows % batch_size != 0 ? 1 : 0);
  TensorBatches batches(num_batches);
  for (tarn::nn::TensorList& batch : batches) {
    batch.reserve(pairs.size());
  }

  for (const TensorColumnPair& pair : pairs) {
    auto indices_column = columns.getArrayColumn<uint32_t>(pair.indices_column);
    // The dimension is checked once per pair, before the parallel loop.
    const uint32_t dim = tensorDim(*indices_column, pair.indices_column);
    std::shared_ptr<ArrayColumnBase<float>> values_column;
    if (pair.values_column) {
      values_column = columns.getArrayColumn<float>(*pair.values_column);
    }
    const RowReader<uint32_t> indices(*indices_column);
    std::optional<RowReader<float>> values;
    if (values_column) {
      values.emplace(*values_column);
    }

    // Each batch index is handled by one task, and all tensors of one pair are pushed before the
    // next pair starts, so every batch receives its tensors in pair order without locking.
    parallelFor(0, static_cast<int64_t>(num_batches), [&](int64_t batch) {
      const uint64_t begin = static_cast<uint64_t>(batch) * batch_size;
      const uint64_t end = std::min(num_rows, begin + batch_size);
      // The first pass collects row lengths and their total, so that ids and activations are each
      // allocated once.
      std::vector<uint64_t> lens(end - begin);
      uint64_t total = 0;
      for (uint64_t row = begin; row < end; row++) {
        const uint64_t len = indices[row].size();
        if (values && (*values)[row].size() != len) {
          throw std::invalid_argument("Indices size does not batch values size in row " +
                                      std::to_string(row) + ".");
        }
        lens[row - begin] = len;
        total += len;
      }
      std::vector<uint32_t> ids(total);
      // Without a values column, every id gets an activation of 1.0.
      std::vector<float> activations(total, 1.0F);
      uint64_t offset = 0;
      for (uint64_t row = begin; row < end; row++) {
        RowView<uint32_t> id_row = indices[row];
        std::copy(id_row.begin(), id_row.end(), ids.begin() + offset);
        if (values) {
          RowView<float> value_row = (*values)[row];
          std::copy(value_row.begin(), value_row.end(), activations.begin() + offset);
        }
        // Advances by the row length, which is the same for ids and values because of the check in
        // the first pass.
        offset += id_row.size();
      }
      batches[batch].push_back(
          tarn::nn::Tensor::fromArrays(std::move(ids), std::move(activations), lens, dim));
    });
  }
  return batches;
}

}  // namespace lumora::data
