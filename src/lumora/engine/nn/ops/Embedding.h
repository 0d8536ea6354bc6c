#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumora/engine/layers/ActivationFunction.h"
#include "lumora/engine/layers/AdamOptimizer.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"
#include "lumora/engine/nn/atomic_utils.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora::tarn::nn::ops {

/**
 * A learned token embedding: one row of `dim()` floats per token id below `inputDim()`
 * (weights row-major, [input_dim × dim]), an optional bias and an activation. Each token of a
 * sample adds its row, scaled by the token's value, to the output; a token id that occurs twice
 * adds its row twice. A dense token row counts each position with a non-zero value as a token.
 *
 * Training marks the rows of the tokens seen; the Adam step then visits only marked rows (every
 * element of a marked row, zero gradients included) unless sparse updates are disabled.
 *
 * New ops are named "emb_" followed by a process-wide count; loading takes the saved name and
 * leaves the count. Saved body (registered as "lumora::tarn::nn::ops::Embedding"): name, dim,
 * input_dim, use_bias, activation, weights, biases, both flags and, only with the save flag set,
 * both optimizers and the row marks.
 *
 * `forward` and `backpropagate` run for different rows at once; they write only their own rows.
 * The parameter gradients of a batch are added by `backpropagateBatch` once its rows are done,
 * each token row by one thread, in batch order: no locks, and the same sums on any number of
 * threads. Everything else runs on one thread.
 */
class Embedding final : public Op {
 public:
  /**
   * A new op with weights (then, with `use_bias`, biases) drawn from N(0, 0.01) by a generator
   * seeded from `nextRandomSeed`; biases stay 0 without bias.
   * @throws std::invalid_argument for an unknown activation name, and for a `dim` or
   *         `input_dim` of 0 or above 2^32 − 1
   */
  Embedding(uint64_t dim, uint64_t input_dim, const std::string& activation, bool use_bias);

  /**
   * The computation of this op over `input`.
   * @throws std::invalid_argument "Input has too large of a dimension for embedding." when the
   *         input's dimension is not `inputDim()`
   */
  ComputationPtr apply(const ComputationPtr& input);

  /**
   * Row `index_in_batch`: bias (or 0), plus value × row of each token, then the activation.
   * @throws std::invalid_argument for a token id at or above `inputDim()`
   */
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) override;

  /**
   * Scales the output gradients by the activation's derivative and adds each token row's dot
   * product with the gradient to the token input's gradient, when it has one.
   */
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) override;

  /**
   * Adds value × gradient of each of the batch's rows to the rows of its tokens (marking them)
   * and the gradients to the biases, row after row in batch order. Parallel over stripes of
   * token rows (and blocks of biases), a stripe to one thread, so each sum has one order.
   */
  void backpropagateBatch(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t batch_size) override;

  void prepareTrainingBatch() override;

  /// The weights' sparse-row step (dense with sparse updates disabled), then the biases' dense one.
  void updateParameters(float learning_rate, uint32_t train_steps) override;

  uint32_t dim() const override { return static_cast<uint32_t>(dim_); }

  /// Always `dim()`: the output is dense.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const override {
    return dim();
  }

  void disableSparseParameterUpdates() override { disable_sparse_updates_ = true; }
  void enableSparseParameterUpdates() override { disable_sparse_updates_ = false; }

  /// [weight gradients, bias gradients].
  std::vector<std::vector<float>*> gradients() override;

  /// [weights, biases].
  std::vector<std::vector<float>*> parameters() override;

  /// "Embedding(<name>): <input> -> <output> [dim=<n>, activation=<name>, bias=<true|false>]".
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation* output) const override;

  void shouldSaveOptimizer(bool should_save_optimizer) override {
    should_save_optimizer_ = should_save_optimizer;
  }

  /**
   * A loaded computation of this op must read exactly one input of dimension `inputDim()`
   * (std::runtime_error otherwise).
   */
  void checkLoadedInputs(const ComputationList& inputs) const override;

  /**
   * Adam (0.9, 0.999, 1e-7) over every element of each marked row, clearing the marks; its cost
   * follows the rows touched since the last step, not `inputDim()`.
   */
  void sparseRowAdamUpdate(float learning_rate, uint32_t train_steps);

  /**
   * In place: each value becomes exp(value − m) / (Σ + 1e-7), where m is the largest of the
   * values and 0. An empty range is left as it is.
   */
  static void softmax(float* values, uint64_t len);

  uint64_t inputDim() const { return input_dim_; }
  bool useBias() const { return use_bias_; }
  ActivationFunction activation() const { return activation_; }
  std::vector<float>& weights() { return weights_; }
  std::vector<float>& biases() { return biases_; }
  /// The optimizer states; zeroed ones are allocated by the first call if training has not.
  AdamOptimizer& weightsOptimizer() {
    ensureOptimizers();
    return *weights_optimizer_;
  }
  AdamOptimizer& biasesOptimizer() {
    ensureOptimizers();
    return *biases_optimizer_;
  }
  /// The optimizer states exist in memory: a model that only predicts never allocates them.
  bool optimizersAllocated() const { return weights_optimizer_.has_value(); }
  /// One mark per token id: rows that received gradients since the last sparse-row step.
  const MarkBitArray& touchedRows() const { return touched_rows_; }
  bool sparseUpdatesDisabled() const { return disable_sparse_updates_; }
  bool shouldSaveOptimizerState() const { return should_save_optimizer_; }

  template <class Archive>
  void save(Archive& archive) const;

  /**
   * Reads the body. Counts are checked against the bytes left; weights, biases, optimizers and
   * marks must have the lengths dim and input_dim imply. Without saved optimizer state both
   * optimizers are zeroed and no row is marked. A bad body raises std::runtime_error and leaves
   * the op unchanged.
   */
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // For loading only: named "unnamed-op" until the saved name is read.
  Embedding();

  /**
   * Allocates zeroed optimizer states unless they exist. Safe to call from the threads of a
   * batch; once they exist it takes no lock.
   */
  void ensureOptimizers();

  void applyActivation(float* values) const;
  void activationGradient(const float* activations, float* gradients) const;

  uint64_t dim_ = 0;
  uint64_t input_dim_ = 0;
  bool use_bias_ = true;
  ActivationFunction activation_ = ActivationFunction::ReLU;
  std::vector<float> weights_;  ///< [input_dim × dim], row t for token t
  std::vector<float> biases_;   ///< [dim], zero without bias
  bool disable_sparse_updates_ = false;
  bool should_save_optimizer_ = false;
  // Both absent (zero, not yet allocated) or both present.
  std::optional<AdamOptimizer> weights_optimizer_;
  std::optional<AdamOptimizer> biases_optimizer_;
  std::atomic<bool> optimizers_ready_{false};  ///< both states are allocated
  std::mutex optimizers_mutex_;
  MarkBitArray touched_rows_;
  // Indices of the marked rows, reused by every sparse-row step.
  std::vector<uint64_t> marked_rows_;
};

}  // namespace lumora::tarn::nn::ops
