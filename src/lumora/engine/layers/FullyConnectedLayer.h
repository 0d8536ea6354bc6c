#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "lumora/engine/layers/ActivationFunction.h"
#include "lumora/engine/layers/AdamOptimizer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/nn/StripeLocks.h"
#include "lumora/engine/nn/atomic_utils.h"
#include "lumora/module/TarnVector.h"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::hashing {
class HashFunction;
}  // namespace lumora::hashing

namespace lumora::hashtable {
class SampledHashTable;
}  // namespace lumora::hashtable

namespace lumora::tarn::nn {
class NeuronIndex;
}  // namespace lumora::tarn::nn

namespace lumora::tarn {

/// Rows ahead of the current one whose memory the sparse kernels request early.
inline constexpr uint64_t kRowPrefetchDistance = 6;

/**
 * Asks the cache for the first `length` floats of `row` (at most 64 cache lines), to be read or,
 * with `for_write`, written soon. A hint only: no value changes.
 */
inline void prefetchRow(const float* row, uint64_t length, bool for_write) {
  constexpr uint64_t kFloatsPerLine = 16;
  constexpr uint64_t kMaxFloats = 64 * kFloatsPerLine;
  const uint64_t end = length < kMaxFloats ? length : kMaxFloats;
  for (uint64_t i = 0; i < end; i += kFloatsPerLine) {
    if (for_write) {
      __builtin_prefetch(row + i, 1, 3);
    } else {
      __builtin_prefetch(row + i, 0, 3);
    }
  }
}

/// Rows ahead of the current one whose gathered entries the sparse-input kernels request early.
inline constexpr uint64_t kGatherPrefetchDistance = 4;

/// Asks the cache for row[ids[j]], j < count (at most 64 of them); a hint only.
inline void prefetchGather(const float* row, const uint32_t* ids, uint64_t count, bool for_write) {
  const uint64_t end = count < 64 ? count : 64;
  for (uint64_t j = 0; j < end; j++) {
    if (for_write) {
      __builtin_prefetch(row + ids[j], 1, 3);
    } else {
      __builtin_prefetch(row + ids[j], 0, 3);
    }
  }
}

/**
 * The sparse fully connected kernel: `dim` neurons over inputs of `input_dim`, weights row-major
 * by neuron ([dim × input_dim]), one bias per neuron. With sparsity below 1 each sample computes
 * only `sparse_dim` neurons chosen by the neuron index (labels first while training).
 *
 * Thread safety: `forward`, `backpropagate` and `backpropagateInputLayer` run concurrently for
 * the samples of a batch (marks are atomic, gradient rows are added under per-row locks); every
 * other operation runs between batches on one thread. Gradients hold the change that lowers the
 * loss.
 */
class FullyConnectedLayer {
 public:
  /**
   * Draws the weights (then the biases, with `use_bias`) from N(0, 0.01) with a generator seeded
   * from `nextRandomSeed`, then makes and builds the neuron index of a sparse layer.
   * @throws std::invalid_argument for input_dim 0
   */
  FullyConnectedLayer(const FullyConnectedLayerConfig& config, uint64_t input_dim,
                      bool sparse_updates_disabled = false, bool use_bias = true);

  /// For loading.
  FullyConnectedLayer() = default;

  FullyConnectedLayer(const FullyConnectedLayer&) = delete;
  FullyConnectedLayer& operator=(const FullyConnectedLayer&) = delete;

  /**
   * One sample. `output` is dense with `dim` values or sparse with `sparse_dim` slots whose ids
   * this call fills; `labels` (may be null) puts the label neurons first. Without `record` the
   * pass leaves no marks or density flags for the next Adam step (an explanation's pass).
   */
  void forward(const TarnVector& input, TarnVector& output, const TarnVector* labels,
               bool record = true);

  /**
   * `forward` of row `index_in_batch` of a training batch: a neuron index that training queries
   * change (frozen tables that insert missing labels) gathers the change for
   * `applyTrainingBatch`, so that the rows of a batch all read the index as the batch found it.
   */
  void forwardTraining(const TarnVector& input, TarnVector& output, const TarnVector* labels,
                       uint32_t index_in_batch);

  /// Before the rows of a training batch: forgets what earlier training rows gathered.
  void beginTrainingBatch();

  /**
   * After the rows of a training batch: makes the changes to the neuron index that its training
   * rows gathered, in batch order. A pass over rows that skips this leaves the index unchanged.
   */
  void applyTrainingBatch();

  /**
   * Weight, bias and input gradients of one sample; `input` must carry gradients. The sample
   * visits its neurons starting at share `share` of `shares` equal shares (by default the calling
   * thread's number in its team), so that threads adding into the same rows at once do not queue
   * on one row lock after another; the share also fixes the order in which the input's gradients
   * add up. With `defer_parameter_sums`, the sample leaves its weight and bias gradients to
   * `addBatchGradients`, which the caller runs once the batch is done, visits its neurons in
   * order, and writes only its own input and output gradients.
   */
  void backpropagate(TarnVector& input, TarnVector& output, uint32_t share, uint32_t shares,
                     bool defer_parameter_sums = false);
  void backpropagate(TarnVector& input, TarnVector& output);

  /// Weight and bias gradients of one sample whose input has no gradients.
  void backpropagateInputLayer(const TarnVector& input, TarnVector& output, uint32_t share,
                               uint32_t shares, bool defer_parameter_sums = false);
  void backpropagateInputLayer(const TarnVector& input, TarnVector& output);

  /**
   * The weight and bias gradients that the `batch_size` samples `inputs[s]` → `outputs[s]`
   * (backpropagated with `defer_parameter_sums`) left: each gradient adds its samples' terms in
   * batch order, so the sums are the same on any number of threads. Parallel over tiles of
   * neurons (and of inputs, for dense inputs and outputs), a tile to one thread; no locks.
   */
  void addBatchGradients(const TarnVector* inputs, const TarnVector* outputs, uint32_t batch_size);

  /// Adam step over the weights touched since the last step; zeroes them and clears the marks.
  void updateParameters(float learning_rate, uint32_t train_step, float beta1, float beta2,
                        float epsilon);

  void buildHashTables();
  void reconstructHashFunctions();
  void freezeHashTables(bool insert_labels_if_not_found);

  /// @throws std::invalid_argument "sparsity must be between 0 exclusive and 1 inclusive."
  void setSparsity(float sparsity, bool rebuild_hash_tables, bool experimental_autotune);

  /// Installs an LshIndex over the given function and table after checking them.
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table);

  /// The function and table of an LshIndex, or two null pointers.
  std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
  getHashTable() const;

  /// Installs any index and builds it (a Mach index must have `dim` buckets).
  void setNeuronIndex(std::shared_ptr<nn::NeuronIndex> index);

  /// Copies dim × input_dim weights and rebuilds the index unless frozen.
  void setWeights(const float* new_weights);
  void setBiases(const float* new_biases);

  /// @throws std::invalid_argument when neuron_id ≥ dim
  std::vector<float> getWeightsByNeuron(uint32_t neuron_id) const;

  /// Zeroed Adam state unless the layer has some (allocated or deferred): allocates it now.
  void initOptimizer();
  /**
   * Gives a layer without Adam state a zeroed one that is allocated only when training (or an
   * accessor of the arrays) first needs it; saves write it as zeros meanwhile.
   */
  void deferOptimizer();
  /// The Adam arrays exist in memory (not merely deferred).
  bool optimizerAllocated() const { return weight_optimizer_.has_value(); }
  void initActiveNeuronsTrackers();
  void buildLayerSummary(std::ostream& summary, bool detailed) const;

  void save(cereal::BinaryOutputArchive& archive) const;
  /// Bad bodies raise std::runtime_error and leave this layer unchanged.
  void load(cereal::BinaryInputArchive& archive);

  uint64_t dim() const { return dim_; }
  uint64_t inputDim() const { return input_dim_; }
  uint64_t sparseDim() const { return sparse_dim_; }

  /// Neurons computed per sample at `sparsity`: float(`dim`) × `sparsity` truncated, or `dim`.
  static uint64_t computeSparseDim(uint64_t dim, float sparsity);
  float sparsity() const { return sparsity_; }
  ActivationFunction getActivationFunction() const { return activation_; }
  std::vector<float>& weights() { return weights_; }
  const std::vector<float>& weights() const { return weights_; }
  std::vector<float>& biases() { return biases_; }
  const std::vector<float>& biases() const { return biases_; }
  /// The Adam state; a deferred one is allocated (zeroed) by this call.
  std::optional<AdamOptimizer>& weightOptimizer() {
    allocateDeferredOptimizer();
    return weight_optimizer_;
  }
  std::optional<AdamOptimizer>& biasOptimizer() {
    allocateDeferredOptimizer();
    return bias_optimizer_;
  }
  const std::shared_ptr<nn::NeuronIndex>& neuronIndex() const { return neuron_index_; }
  const nn::MarkBitArray& touchedInputs() const { return touched_inputs_; }
  const nn::MarkBitArray& touchedNeurons() const { return touched_neurons_; }

  bool hashTablesFrozen() const { return hash_tables_frozen_; }
  void setHashTablesFrozen(bool frozen) { hash_tables_frozen_ = frozen; }
  bool sparseUpdatesDisabled() const { return sparse_updates_disabled_; }
  void setSparseUpdatesDisabled(bool disabled) { sparse_updates_disabled_ = disabled; }
  bool shouldSaveOptimizer() const { return should_save_optimizer_; }
  void setShouldSaveOptimizer(bool save) { should_save_optimizer_ = save; }
  bool useBias() const { return use_bias_; }
  /// A dense input (output) was seen since the last Adam step.
  bool lastInputDense() const { return last_input_dense_.load(std::memory_order_relaxed); }
  bool lastOutputDense() const { return last_output_dense_.load(std::memory_order_relaxed); }

 private:
  /// The rows of `forward`: no training row.
  static constexpr uint32_t kNoTrainingRow = UINT32_MAX;

  void forwardRow(const TarnVector& input, TarnVector& output, const TarnVector* labels,
                  uint32_t training_row, bool record);
  template <bool kDenseInput, bool kDenseOutput>
  void forwardSparse(const TarnVector& input, TarnVector& output, const TarnVector* labels,
                     uint32_t training_row, bool record);
  void forwardDenseDense(const TarnVector& input, TarnVector& output, bool record);

  /// `addBatchGradients` of sampled outputs: stripes of neurons, each scanning the batch.
  void addSampledOutputGradients(const TarnVector* inputs, const TarnVector* outputs,
                                 uint32_t batch_size);
  /// `addBatchGradients` of dense outputs: tiles of neurons by inputs.
  void addDenseOutputGradients(const TarnVector* inputs, const TarnVector* outputs,
                               uint32_t batch_size);

  template <bool kDenseInput, bool kDenseOutput, bool kInputGradients>
  void backpropagateImpl(const TarnVector& input, TarnVector& output, uint32_t share,
                         uint32_t shares, bool defer_parameter_sums);

  /// The Adam step of the touched rows' weights and biases, in one parallel pass.
  void updateRows(float learning_rate, float b1, float b2, float beta1, float beta2, float epsilon,
                  bool all_rows, bool all_columns);

  /**
   * Makes sure the Adam arrays exist before gradients are written: allocates a deferred or missing
   * state. Safe to call from the threads of a batch; only the first call takes the lock.
   */
  void ensureOptimizer();
  /// Allocates a deferred Adam state; a layer without any keeps none.
  void allocateDeferredOptimizer() {
    if (optimizer_deferred_) {
      initOptimizer();
    }
  }

  uint64_t dim_ = 0;
  uint64_t input_dim_ = 0;
  uint64_t sparse_dim_ = 0;
  float sparsity_ = 1.0F;
  ActivationFunction activation_ = ActivationFunction::ReLU;
  std::vector<float> weights_;  ///< [dim × input_dim]
  std::vector<float> biases_;   ///< [dim]
  std::optional<AdamOptimizer> weight_optimizer_;
  std::optional<AdamOptimizer> bias_optimizer_;
  // A zeroed Adam state that exists logically (it is saved as zeros) but is not allocated yet: a
  // layer that only predicts never needs it.
  bool optimizer_deferred_ = false;
  std::atomic<bool> optimizer_ready_{false};  ///< the arrays are allocated
  std::mutex optimizer_mutex_;
  std::shared_ptr<nn::NeuronIndex> neuron_index_;
  bool hash_tables_frozen_ = false;
  bool sparse_updates_disabled_ = false;
  bool should_save_optimizer_ = false;
  bool use_bias_ = true;
  // Sticky until the next Adam step: a shared op may see both densities within one batch.
  std::atomic<bool> last_input_dense_{false};
  std::atomic<bool> last_output_dense_{false};
  nn::MarkBitArray touched_inputs_;
  nn::MarkBitArray touched_neurons_;
  // Reused index lists of the Adam step (compacted marks).
  std::vector<uint64_t> active_rows_;
  std::vector<uint64_t> active_columns_;
  // Guard the gradient rows (and biases) of neurons that several samples backpropagate into.
  nn::StripeLocks row_locks_;
};

}  // namespace lumora::tarn
