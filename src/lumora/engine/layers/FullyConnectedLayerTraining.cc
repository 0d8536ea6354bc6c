/*
 * Implements the training side of a fully connected layer: per-sample backpropagation, batch
 * gradient accumulation, sparse Adam updates, and the handling of the neuron index and optimizer
 * state. A sample's backpropagation either adds its weight and bias gradients straight into the
 * shared optimizer buffers under per-row locks, or, when deferred, only turns its output gradients
 * into pre-activation gradients. addBatchGradients later sums those deferred gradients without
 * locks, in batch order. updateParameters then steps only the rows and columns the trackers
 * recorded, unless the last batch was dense or sparse updates are disabled, and clears the
 * trackers for the next batch. The Adam state is created lazily by ensureOptimizer, and the neuron
 * index is rebuilt from changed weights unless the tables are frozen.
 */
#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/MachNeuronIndex.h"
#include "lumora/engine/layers/NeuronIndex.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/FastSRP.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn {

namespace {

/// The output gradient times the activation's derivative (the losses already refer softmax and
/// sigmoid outputs to the pre-activation).
inline float activationGradient(ActivationFunction activation, float activation_value,
                                float gradient) {
  // Derivatives are taken from the activation's output. ReLU passes the gradient where the output
  // is positive, and tanh multiplies by 1 - a², so a = 0.5 with gradient 2 gives 2 × 0.75 = 1.5.
  // Every other activation passes the gradient through unchanged.
  switch (activation) {
    case ActivationFunction::ReLU:
      return activation_value > 0.0F ? gradient : 0.0F;
    case ActivationFunction::Tanh:
      return gradient * (1.0F - activation_value * activation_value);
    default:
      return gradient;
  }
}

/// row[i] += value × gradient for each value i of `input`, dense or sparse.
inline void addScaledInput(float* row, const TarnVector& input, float gradient) {
  // A dense input's value i pairs with column i. A sparse input's j-th value pairs with column
  // active_neurons[j], which must be below the row's length.
  if (input.isDense()) {
#pragma omp simd
    for (uint32_t i = 0; i < input.len; i++) {
      row[i] += input.activations[i] * gradient;
    }
  } else {
    for (uint32_t j = 0; j < input.len; j++) {
      row[input.active_neurons[j]] += input.activations[j] * gradient;
    }
  }
}

}  // namespace

// The runtime densities select one of four instantiations. A last template argument of true also
// accumulates the input's gradients, which a hidden layer passes to the layer below it.
void FullyConnectedLayer::backpropagate(TarnVector& input, TarnVector& output, uint32_t share,
                                        uint32_t shares, bool defer_parameter_sums) {
  const bool dense_input = input.isDense();
  if (output.isDense()) {
    dense_input
        ? backpropagateImpl<true, true, true>(input, output, share, shares, defer_parameter_sums)
        : backpropagateImpl<false, true, true>(input, output, share, shares, defer_parameter_sums);
  } else {
    dense_input
        ? backpropagateImpl<true, false, true>(input, output, share, shares, defer_parameter_sums)
        : backpropagateImpl<false, false, true>(input, output, share, shares, defer_parameter_sums);
  }
}

// Each OpenMP thread uses its thread number as its share. Outside a parallel region this is share
// 0 of 1, so the rotation in backpropagateImpl starts at slot 0.
void FullyConnectedLayer::backpropagate(TarnVector& input, TarnVector& output) {
  backpropagate(input, output, static_cast<uint32_t>(omp_get_thread_num()),
                static_cast<uint32_t>(omp_get_num_threads()));
}

// Same dispatch with input gradients off, since the input is const and no layer below it takes
// gradients.
void FullyConnectedLayer::backpropagateInputLayer(const TarnVector& input, TarnVector& output,
                                                  uint32_t share, uint32_t shares,
                                                  bool defer_parameter_sums) {
  const bool dense_input = input.isDense();
  if (output.isDense()) {
    dense_input
        ? backpropagateImpl<true, true, false>(input, output, share, shares, defer_parameter_sums)
        : backpropagateImpl<false, true, false>(input, output, share, shares, defer_parameter_sums);
  } else {
    dense_input
        ? backpropagateImpl<true, false, false>(input, output, share, shares, defer_parameter_sums)
        : backpropagateImpl<false, false, false>(input, output, share, shares,
                                                 defer_parameter_sums);
  }
}

void FullyConnectedLayer::backpropagateInputLayer(const TarnVector& input, TarnVector& output) {
  backpropagateInputLayer(input, output, static_cast<uint32_t>(omp_get_thread_num()),
                          static_cast<uint32_t>(omp_get_num_threads()));
}

template <bool kDenseInput, bool kDenseOutput, bool kInputGradients>
void FullyConnectedLayer::backpropagateImpl(const TarnVector& input, TarnVector& output,
                                            uint32_t share, uint32_t shares,
                                            bool defer_parameter_sums) {
  // A dense output has one slot per neuron. A sparse output has output.len slots, each naming its
  // neuron in active_neurons.
  const uint64_t num_slots = kDenseOutput ? dim_ : output.len;
  // Deferred, the batch's parameter sums come later, all at once and in batch order, and the
  // sample neither needs nor makes the Adam state.
  const bool add_parameter_gradients = !defer_parameter_sums;
  float* weight_gradients = nullptr;
  float* bias_gradients = nullptr;
  // Only the non-deferred path touches the optimizer, creating it on first use.
  if (add_parameter_gradients) {
    ensureOptimizer();
    weight_gradients = weight_optimizer_->gradients.data();
    bias_gradients = bias_optimizer_->gradients.data();
  }
  const float* weights = weights_.data();
  const float* values = input.activations;
  const uint32_t* ids = input.active_neurons;
  float* input_gradients = input.gradients;
  const uint32_t input_len = input.len;
  // Adding into the shared rows, each sample starts at its own share of the slots, so that threads
  // backpropagating into the same rows do not queue on one row lock after another in lockstep.
  const uint64_t start = shares == 0 || !add_parameter_gradients
                             ? 0
                             : static_cast<uint64_t>(share % shares) * num_slots / shares;
  // Example: share 1 of 4 with 10 slots gives start 1 × 10 / 4 = 2, so the loop visits slots 2 to
  // 9 and then 0 and 1. shares == 0 is tested to avoid a division by zero. Deferred sums take no
  // locks, so they always start at slot 0.
  for (uint64_t step = 0; step < num_slots; step++) {
    // Wraps start + step back into [0, num_slots) without a modulo, since both terms are below
    // num_slots.
    const uint64_t k = start + step < num_slots ? start + step : start + step - num_slots;
    if constexpr (kDenseInput && !kDenseOutput) {
      // The sampled rows lie anywhere in the layer: ask for a later one while this one adds.
      if (step + kRowPrefetchDistance < num_slots) {
        const uint64_t ahead = k + kRowPrefetchDistance < num_slots
                                   ? k + kRowPrefetchDistance
                                   : k + kRowPrefetchDistance - num_slots;
        const uint64_t offset = uint64_t{output.active_neurons[ahead]} * input_dim_;
        if (add_parameter_gradients) {
          prefetchRow(weight_gradients + offset, input_len, /* for_write= */ true);
        }
        if constexpr (kInputGradients) {
          prefetchRow(weights + offset, input_len, /* for_write= */ false);
        }
      }
    } else if constexpr (!kDenseInput) {
      // A sparse input adds into one gradient per nonzero of each row, rows far apart.
      if (add_parameter_gradients && step + kGatherPrefetchDistance < num_slots) {
        const uint64_t ahead_slot = k + kGatherPrefetchDistance < num_slots
                                        ? k + kGatherPrefetchDistance
                                        : k + kGatherPrefetchDistance - num_slots;
        const uint64_t ahead = kDenseOutput ? ahead_slot : output.active_neurons[ahead_slot];
        prefetchGather(weight_gradients + ahead * input_dim_, ids, input_len,
                       /* for_write= */ true);
      }
    }
    // The pre-activation gradient replaces output.gradients[k]. For a deferred batch,
    // addBatchGradients reads these replaced values as its deltas.
    const float gradient =
        activationGradient(activation_, output.activations[k], output.gradients[k]);
    output.gradients[k] = gradient;
    // A zero gradient adds nothing to either the input gradients or the parameter gradients, so
    // the slot is skipped. This is frequent under ReLU.
    if (gradient == 0.0F) {
      continue;
    }
    const uint64_t neuron = kDenseOutput ? k : output.active_neurons[k];
    const float* row = weights + neuron * input_dim_;
    if constexpr (kInputGradients) {
      // The input's gradients belong to this sample alone.
      if constexpr (kDenseInput) {
#pragma omp simd
        for (uint32_t i = 0; i < input_len; i++) {
          input_gradients[i] += row[i] * gradient;
        }
      } else {
        // Only the input's nonzero positions receive gradients. They are indexed by position j,
        // while the weight is read at column ids[j].
        for (uint32_t j = 0; j < input_len; j++) {
          input_gradients[j] += row[ids[j]] * gradient;
        }
      }
    }
    if (!add_parameter_gradients) {
      continue;
    }
    float* row_gradients = weight_gradients + neuron * input_dim_;
    // Other samples add into the same row at the same time: one lock per row and plain
    // (vectorised) adds cost far less than an atomic read-modify-write per float.
    row_locks_.lock(neuron);
    if constexpr (kDenseInput) {
#pragma omp simd
      for (uint32_t i = 0; i < input_len; i++) {
        row_gradients[i] += values[i] * gradient;
      }
    } else {
      for (uint32_t j = 0; j < input_len; j++) {
        row_gradients[ids[j]] += values[j] * gradient;
      }
    }
    bias_gradients[neuron] += gradient;
    row_locks_.unlock(neuron);
  }
}

void FullyConnectedLayer::addBatchGradients(const TarnVector* inputs, const TarnVector* outputs,
                                            uint32_t batch_size) {
  // An empty batch returns before the optimizer is created.
  if (batch_size == 0) {
    return;
  }
  ensureOptimizer();
  // The first sample's output density picks the path for the whole batch, so every sample in the
  // batch must share that density.
  if (outputs[0].isDense()) {
    addDenseOutputGradients(inputs, outputs, batch_size);
  } else {
    addSampledOutputGradients(inputs, outputs, batch_size);
  }
}

void FullyConnectedLayer::addSampledOutputGradients(const TarnVector* inputs,
                                                    const TarnVector* outputs,
                                                    uint32_t batch_size) {
  float* weight_gradients = weight_optimizer_->gradients.data();
  float* bias_gradients = bias_optimizer_->gradients.data();
  // Each sample chose its own neurons. Stripes of consecutive neurons, a stripe to a task that
  // scans the batch for its neurons' slots: a row's terms add in batch order, and the rows a
  // task writes lie close together.
  constexpr uint64_t kStripesPerThread = 4;
  // Each task owns neurons [first, last), and only that task writes their rows and biases, so no
  // locks are needed. Scanning the samples in ascending order fixes the order of each row's sums.
  // Every task still reads all slots of all samples.
  parallelForStripes(dim_, kStripesPerThread, [&](uint64_t first, uint64_t last) {
    for (uint32_t s = 0; s < batch_size; s++) {
      const TarnVector& input = inputs[s];
      const TarnVector& output = outputs[s];
      for (uint32_t k = 0; k < output.len; k++) {
        const uint64_t neuron = output.active_neurons[k];
        const float gradient = output.gradients[k];
        if (neuron < first || neuron >= last || gradient == 0.0F) {
          continue;
        }
        addScaledInput(weight_gradients + neuron * input_dim_, input, gradient);
        bias_gradients[neuron] += gradient;
      }
    }
  });
}

void FullyConnectedLayer::addDenseOutputGradients(const TarnVector* inputs,
                                                  const TarnVector* outputs, uint32_t batch_size) {
  float* weight_gradients = weight_optimizer_->gradients.data();
  float* bias_gradients = bias_optimizer_->gradients.data();
  const uint64_t dim = dim_;
  const uint64_t input_dim = input_dim_;
  const bool dense_input = inputs[0].isDense();
  // A tile's gradients stay in the cache of its thread while the batch's samples pass by, and
  // each sample's values are read once per tile. With a dense input a tile is kTileNeurons by
  // kTileInputs gradients, summed in a contiguous buffer: the rows themselves lie a row length
  // apart and would crowd a few cache sets. A sparse input's rows are not split; its tiles are
  // a few whole rows.
  constexpr uint64_t kTileNeurons = 64;
  constexpr uint64_t kTileInputs = 64;
  constexpr uint64_t kSparseTileNeurons = 4;
  const uint64_t tile_neurons = dense_input ? kTileNeurons : kSparseTileNeurons;
  const uint64_t tile_inputs = dense_input ? kTileInputs : input_dim;
  // Example: dim 200 and input_dim 100 with a dense input give 4 neuron tiles and 2 input tiles, 8
  // tiles in all. A sparse input has a single input tile of full width, so its tiles are just
  // groups of 4 rows.
  const uint64_t neuron_tiles = (dim + tile_neurons - 1) / tile_neurons;
  const uint64_t input_tiles = (input_dim + tile_inputs - 1) / tile_inputs;
  auto add_tile = [&](int64_t tile) {
    // A tile number splits into a neuron tile (the quotient) and an input tile (the remainder). In
    // the example, tile 5 covers neurons 128 to 191 and inputs 64 to 99, a width of 36.
    const uint64_t first_neuron = static_cast<uint64_t>(tile) / input_tiles * tile_neurons;
    const uint64_t last_neuron = std::min(first_neuron + tile_neurons, dim);
    const uint64_t first_input = static_cast<uint64_t>(tile) % input_tiles * tile_inputs;
    const uint64_t last_input = std::min(first_input + tile_inputs, input_dim);
    const uint64_t width = last_input - first_input;
    // With a sparse input, tiles hold whole rows that are added in place sample by sample. No
    // other tile writes these rows.
    if (!dense_input) {
      for (uint32_t s = 0; s < batch_size; s++) {
        const TarnVector& input = inputs[s];
        const float* deltas = outputs[s].gradients;
        for (uint64_t neuron = first_neuron; neuron < last_neuron; neuron++) {
          const float gradient = deltas[neuron];
          if (gradient == 0.0F) {
            continue;
          }
          addScaledInput(weight_gradients + neuron * input_dim, input, gradient);
          bias_gradients[neuron] += gradient;
        }
      }
      return;
    }
    // Sized for the largest tile. The buffer's rows stay kTileInputs apart even when an edge tile
    // is narrower.
    alignas(64) float sums[kTileNeurons * kTileInputs];
    // The existing gradients are copied in so that the buffer sums onto them. They are copied back
    // once every sample has been added.
    for (uint64_t neuron = first_neuron; neuron < last_neuron; neuron++) {
      std::copy_n(weight_gradients + neuron * input_dim + first_input, width,
                  sums + (neuron - first_neuron) * kTileInputs);
    }
    for (uint32_t s = 0; s < batch_size; s++) {
      const float* deltas = outputs[s].gradients;
      const float* values = inputs[s].activations + first_input;
      // A dense input shorter than the layer's input_dim leaves the rest at 0.
      const uint64_t count =
          inputs[s].len > first_input ? std::min<uint64_t>(width, inputs[s].len - first_input) : 0;
      for (uint64_t neuron = first_neuron; neuron < last_neuron; neuron++) {
        const float gradient = deltas[neuron];
        if (gradient == 0.0F) {
          continue;
        }
        float* row_sums = sums + (neuron - first_neuron) * kTileInputs;
#pragma omp simd
        for (uint64_t i = 0; i < count; i++) {
          row_sums[i] += values[i] * gradient;
        }
        // Only the tile holding column 0 adds the bias. Each neuron therefore gets each sample's
        // bias gradient once, even though several tiles cover its row.
        if (first_input == 0) {
          bias_gradients[neuron] += gradient;
        }
      }
    }
    for (uint64_t neuron = first_neuron; neuron < last_neuron; neuron++) {
      std::copy_n(sums + (neuron - first_neuron) * kTileInputs, width,
                  weight_gradients + neuron * input_dim + first_input);
    }
  };
  const uint64_t tiles = neuron_tiles * input_tiles;
  // A single tile runs on the calling thread, without a parallel loop.
  if (tiles == 1) {
    add_tile(0);
  } else {
    parallelFor(0, static_cast<int64_t>(tiles), add_tile, Schedule::Dynamic);
  }
}

void FullyConnectedLayer::updateParameters(float learning_rate, uint32_t train_step, float beta1,
                                           float beta2, float epsilon) {
  ensureOptimizer();
  // Adam's bias corrections 1 - beta^t are computed in double. For example, beta1 0.9 at step 2
  // gives 1 - 0.81 = 0.19.
  const auto b1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), train_step));
  const auto b2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), train_step));
  // All rows are stepped when the last output was dense, and all columns when the last input was
  // dense. Otherwise only the neurons and inputs recorded by the trackers, compacted into index
  // lists, are stepped.
  const bool all_rows = sparse_updates_disabled_ || lastOutputDense();
  const bool all_columns = sparse_updates_disabled_ || lastInputDense();
  if (!all_rows) {
    touched_neurons_.compact(active_rows_);
  }
  if (!all_columns) {
    touched_inputs_.compact(active_columns_);
  }
  updateRows(learning_rate, b1, b2, beta1, beta2, epsilon, all_rows, all_columns);
  // Clearing after the step starts the next batch with empty trackers and both density flags
  // false.
  touched_inputs_.clearAll();
  touched_neurons_.clearAll();
  last_input_dense_.store(false, std::memory_order_relaxed);
  last_output_dense_.store(false, std::memory_order_relaxed);
}

void FullyConnectedLayer::updateRows(float learning_rate, float b1, float b2, float beta1,
                                     float beta2, float epsilon, bool all_rows, bool all_columns) {
  // When only touched rows are stepped and none were touched, nothing is stepped.
  const uint64_t num_rows = all_rows ? dim_ : active_rows_.size();
  if (num_rows == 0) {
    return;
  }
  float* weights = weights_.data();
  float* gradients = weight_optimizer_->gradients.data();
  float* momentum = weight_optimizer_->momentum.data();
  float* velocity = weight_optimizer_->velocity.data();
  float* biases = biases_.data();
  float* bias_gradients = bias_optimizer_->gradients.data();
  float* bias_momentum = bias_optimizer_->momentum.data();
  float* bias_velocity = bias_optimizer_->velocity.data();
  const bool use_bias = use_bias_;
  const uint64_t input_dim = input_dim_;
  const uint64_t* rows = active_rows_.data();
  const uint64_t* columns = active_columns_.data();
  const uint64_t num_columns = all_columns ? input_dim : active_columns_.size();
  // One pass over each touched row: its weights, moments and gradients, then its bias. Rows go
  // out in chunks of about kChunkParameters parameters, taken by whichever thread is free, so that
  // a thread that lost its core for a while does not hold up the others at the end of the loop.
  // Every parameter's step depends on its own state only, so the split changes no result.
  constexpr uint64_t kChunkParameters = uint64_t{1} << 14;
  constexpr uint64_t kMinParallelParameters = uint64_t{1} << 16;
  constexpr uint64_t kAdamPrefetchRows = 4;
  // Example: 1000 columns give 16384 / 1000 = 16 rows per chunk. More than 16384 columns give one
  // row per chunk, and zero columns are kept from dividing by zero.
  const uint64_t rows_per_chunk =
      std::max<uint64_t>(1, kChunkParameters / std::max<uint64_t>(num_columns, 1));
  const uint64_t num_chunks = (num_rows + rows_per_chunk - 1) / rows_per_chunk;
  auto step_chunk = [&](int64_t chunk) {
    const uint64_t first = static_cast<uint64_t>(chunk) * rows_per_chunk;
    const uint64_t last = std::min(first + rows_per_chunk, num_rows);
    for (uint64_t r = first; r < last; r++) {
      // r indexes either the layer's rows directly or the compacted active_rows_ list.
      const uint64_t row = all_rows ? r : rows[r];
      const uint64_t offset = row * input_dim;
      // Skipped near the chunk's end, so the look-ahead only fetches rows this chunk will step.
      if (!all_rows && all_columns && r + kAdamPrefetchRows < last) {
        // Touched rows lie anywhere in the layer: their four arrays are requested a few rows
        // ahead, as the hardware prefetcher does not follow the jumps.
        const uint64_t ahead = rows[r + kAdamPrefetchRows] * input_dim;
        prefetchRow(weights + ahead, input_dim, /* for_write= */ true);
        prefetchRow(gradients + ahead, input_dim, /* for_write= */ true);
        prefetchRow(momentum + ahead, input_dim, /* for_write= */ true);
        prefetchRow(velocity + ahead, input_dim, /* for_write= */ true);
      }
      float* row_weights = weights + offset;
      float* row_gradients = gradients + offset;
      float* row_momentum = momentum + offset;
      float* row_velocity = velocity + offset;
      if (all_columns) {
#pragma omp simd
        for (uint64_t i = 0; i < input_dim; i++) {
          adamStep(row_weights[i], row_gradients[i], row_momentum[i], row_velocity[i],
                   learning_rate, b1, b2, beta1, beta2, epsilon);
        }
      } else {
#pragma omp simd
        // Only the touched columns of each row are stepped, and columns holds their input indices.
        for (uint64_t c = 0; c < num_columns; c++) {
          const uint64_t i = columns[c];
          adamStep(row_weights[i], row_gradients[i], row_momentum[i], row_velocity[i],
                   learning_rate, b1, b2, beta1, beta2, epsilon);
        }
      }
      // Without bias, the biases and their Adam state are left as they are.
      if (use_bias) {
        adamStep(biases[row], bias_gradients[row], bias_momentum[row], bias_velocity[row],
                 learning_rate, b1, b2, beta1, beta2, epsilon);
      }
    }
  };
  // A layer of a few chunks steps faster alone than a loop can hand its chunks out.
  if (num_rows * num_columns <= kMinParallelParameters) {
    for (uint64_t chunk = 0; chunk < num_chunks; chunk++) {
      step_chunk(static_cast<int64_t>(chunk));
    }
  } else {
    parallelFor(0, static_cast<int64_t>(num_chunks), step_chunk, Schedule::Dynamic);
  }
}

void FullyConnectedLayer::buildHashTables() {
  // Dense layers, frozen tables and layers without an index skip the build.
  // reconstructHashFunctions differs only in asking for a new seed.
  if (sparsity_ < 1.0F && !hash_tables_frozen_ && neuron_index_) {
    neuron_index_->buildIndex(weights_, static_cast<uint32_t>(dim_), /* use_new_seed= */ false);
  }
}

void FullyConnectedLayer::reconstructHashFunctions() {
  if (sparsity_ < 1.0F && !hash_tables_frozen_ && neuron_index_) {
    neuron_index_->buildIndex(weights_, static_cast<uint32_t>(dim_), /* use_new_seed= */ true);
  }
}

void FullyConnectedLayer::freezeHashTables(bool insert_labels_if_not_found) {
  // Once frozen, buildHashTables, reconstructHashFunctions and setWeights no longer rebuild the
  // index. setNeuronIndex still builds whatever index it is given.
  hash_tables_frozen_ = true;
  if (insert_labels_if_not_found && neuron_index_) {
    neuron_index_->insertLabelsIfNotFound();
  }
}

void FullyConnectedLayer::setSparsity(float sparsity, bool rebuild_hash_tables,
                                      bool experimental_autotune) {
  LUMORA_CHECK_ARG(sparsity > 0.0F && sparsity <= 1.0F,
                   "sparsity must be between 0 exclusive and 1 inclusive.");
  // Compared at the argument's own precision, so that exactly 0.2 does not warn.
  if (sparsity > 0.2F && sparsity < 1.0F) {
    std::cout << "WARNING: Using large sparsity value " << sparsity
              << " in Layer, consider decreasing sparsity" << std::endl;
  }
  // Three transitions are handled. Dense to sparse takes a new index from
  // DWTASamplingConfig::autotune, sparse to dense drops the index, and sparse to sparse keeps the
  // index and re-tunes it only when rebuild_hash_tables is set. Dense to dense changes nothing.
  const bool was_sparse = sparsity_ < 1.0F;
  const auto dim = static_cast<uint32_t>(dim_);
  if (!was_sparse && sparsity < 1.0F) {
    auto config = DWTASamplingConfig::autotune(dim, sparsity, experimental_autotune);
    auto index = config->getNeuronIndex(dim, static_cast<uint32_t>(input_dim_));
    sparsity_ = sparsity;
    sparse_dim_ = computeSparseDim(dim_, sparsity);
    neuron_index_ = std::move(index);
  } else if (was_sparse && sparsity == 1.0F) {
    sparsity_ = 1.0F;
    sparse_dim_ = dim_;
    neuron_index_.reset();
  } else if (was_sparse) {
    // Without a rebuild, the old index keeps its tuning while sparse_dim_ follows the new
    // sparsity.
    if (rebuild_hash_tables && neuron_index_) {
      neuron_index_->autotuneForNewSparsity(dim, static_cast<uint32_t>(input_dim_), sparsity,
                                            experimental_autotune);
    }
    sparsity_ = sparsity;
    sparse_dim_ = computeSparseDim(dim_, sparsity);
  }
}

void FullyConnectedLayer::setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                                       std::shared_ptr<hashtable::SampledHashTable> hash_table) {
  LUMORA_CHECK_ARG(hash_fn && hash_table, "setHashTable needs a hash function and a hash table.");
  // Only DWTA and FastSRP pass this check, which is what lets the casts below find the hash
  // function's input dimension.
  const std::string name = hash_fn->getName();
  LUMORA_CHECK_ARG(name == "DWTA" || name == "FastSRP",
                   fmt::format("Hash function '{}' cannot index the neurons of a fully connected "
                               "layer; use DWTA or FastSRP.",
                               name));
  LUMORA_CHECK_ARG(hash_fn->numTables() == hash_table->numTables(),
                   fmt::format("Hash function returning {}hashes cannot be used used with a hash "
                               "table with {} tables.",
                               hash_fn->numTables(), hash_table->numTables()));
  LUMORA_CHECK_ARG(hash_fn->range() == hash_table->tableRange(),
                   fmt::format("Hash function with range {} cannot be used with hash table with "
                               "range {}.",
                               hash_fn->range(), hash_table->tableRange()));
  const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(hash_fn.get());
  const auto* srp = dynamic_cast<const hashing::FastSRP*>(hash_fn.get());
  const uint64_t hash_input_dim = dwta != nullptr  ? dwta->inputDim()
                                  : srp != nullptr ? srp->inputDim()
                                                   : 0;
  LUMORA_CHECK_ARG(hash_input_dim == input_dim_,
                   fmt::format("Hash function over inputs of dimension {} cannot be used in fully "
                               "connected layer with input dimension {}.",
                               hash_input_dim, input_dim_));
  // A table just loaded answers from the bound found while reading it.
  uint32_t max_element = hash_table->maxElementBound();
  // A bound at or above dim_ does not by itself reject the table. The exact maximum element is
  // looked up first, and only that value decides.
  if (max_element >= dim_) {
    max_element = hash_table->maxElement();
  }
  LUMORA_CHECK_ARG(max_element < dim_,
                   fmt::format("Hash table containing neuron index {} cannot be used in fully "
                               "connected layer with dimension {}.",
                               max_element, dim_));
  // The function and table are wrapped in a new LshIndex that replaces any previous index, and no
  // build is run.
  neuron_index_ =
      nn::LshIndex::make(static_cast<uint32_t>(dim_), std::move(hash_fn), std::move(hash_table));
}

std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
FullyConnectedLayer::getHashTable() const {
  // Any other index type, or no index at all, yields a pair of nulls.
  if (auto* lsh = dynamic_cast<nn::LshIndex*>(neuron_index_.get())) {
    return {lsh->hashFn(), lsh->hashTable()};
  }
  return {nullptr, nullptr};
}

void FullyConnectedLayer::setNeuronIndex(std::shared_ptr<nn::NeuronIndex> index) {
  // Only a MachNeuronIndex has its size checked. A null index is accepted and removes the layer's
  // index.
  if (auto* mach = dynamic_cast<nn::MachNeuronIndex*>(index.get())) {
    LUMORA_CHECK_ARG(
        mach->numBuckets() == dim_,
        fmt::format("A MachIndex with {} buckets cannot index a layer of dimension {}.",
                    mach->numBuckets(), dim_));
  }
  neuron_index_ = std::move(index);
  // The new index is built from the current weights regardless of the sparsity or the frozen flag.
  if (neuron_index_) {
    neuron_index_->buildIndex(weights_, static_cast<uint32_t>(dim_), /* use_new_seed= */ false);
  }
}

void FullyConnectedLayer::setWeights(const float* new_weights) {
  // Reads exactly dim × input_dim floats from new_weights, laid out row by row per neuron. The
  // index is then rebuilt under the same conditions as in buildHashTables.
  std::copy(new_weights, new_weights + weights_.size(), weights_.begin());
  if (sparsity_ < 1.0F && !hash_tables_frozen_ && neuron_index_) {
    neuron_index_->buildIndex(weights_, static_cast<uint32_t>(dim_), /* use_new_seed= */ false);
  }
}

// Biases do not feed the index, so nothing is rebuilt.
void FullyConnectedLayer::setBiases(const float* new_biases) {
  std::copy(new_biases, new_biases + biases_.size(), biases_.begin());
}

std::vector<float> FullyConnectedLayer::getWeightsByNeuron(uint32_t neuron_id) const {
  LUMORA_CHECK_ARG(neuron_id < dim_,
                   fmt::format("Passed in neuron_id too large for this layer. Should be less than "
                               "the output dim of {}.",
                               dim_));
  // neuron_id is widened to 64 bits by the multiplication with input_dim_, so the offset of the
  // last row fits. The row is returned as a new vector.
  auto begin = weights_.begin() + static_cast<int64_t>(neuron_id * input_dim_);
  return std::vector<float>(begin, begin + static_cast<int64_t>(input_dim_));
}

void FullyConnectedLayer::initOptimizer() {
  // The lock serialises first-time creation among threads that all found optimizer_ready_ false in
  // ensureOptimizer. The existence test keeps a later thread from replacing state an earlier one
  // created.
  std::lock_guard<std::mutex> lock(optimizer_mutex_);
  if (!weight_optimizer_ || !bias_optimizer_) {
    weight_optimizer_.emplace(dim_ * input_dim_);
    bias_optimizer_.emplace(dim_);
  }
  optimizer_deferred_ = false;
  // Release ordering publishes the constructed optimizers to the acquire load in ensureOptimizer.
  optimizer_ready_.store(true, std::memory_order_release);
}

void FullyConnectedLayer::deferOptimizer() {
  // Drops the state only when it is incomplete, so a layer that has both optimizers keeps them.
  // Once marked deferred, save writes zeros for the missing state.
  if (!weight_optimizer_ || !bias_optimizer_) {
    weight_optimizer_.reset();
    bias_optimizer_.reset();
    optimizer_ready_.store(false, std::memory_order_release);
    optimizer_deferred_ = true;
  }
}

void FullyConnectedLayer::ensureOptimizer() {
  // Once the optimizers exist, this fast path takes no lock.
  if (!optimizer_ready_.load(std::memory_order_acquire)) {
    initOptimizer();
  }
}

void FullyConnectedLayer::initActiveNeuronsTrackers() {
  // The trackers are sized to the layer's shape. load calls this after the shape changes.
  touched_inputs_.resize(input_dim_);
  touched_neurons_.resize(dim_);
}

void FullyConnectedLayer::buildLayerSummary(std::ostream& summary, bool detailed) const {
  summary << "dim=" << dim_ << ", sparsity=" << sparsity_
          << ", act_func=" << activationFunctionToStr(activation_);
  // Sampling details are printed only in detailed summaries of sparse layers that have an index.
  if (detailed && sparsity_ < 1.0F && neuron_index_) {
    summary << ", sampling=(";
    neuron_index_->summarize(summary);
    summary << ")";
  }
  summary << "\n";
}

}  // namespace lumora::tarn
