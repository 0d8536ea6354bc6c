#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "lumora/engine/layers/AdamOptimizer.h"
#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora {
class TarnVector;
}  // namespace lumora

namespace lumora::tarn::nn::ops {

/**
 * The op that normalises each row of its one input to zero mean and unit variance over the
 * row's present values (a sparse row's absent neurons do not count as zeros), then scales and
 * shifts every value by the learned gain `gamma` and bias `beta` of its neuron id. The output
 * has the input's sparsity and ids.
 *
 * It only enters a model through a saved model that holds one: the default constructor (empty
 * parameters, dim 0) is the one way to make it, and loading fills the parameters and their Adam
 * state. Loading draws a "layer_norm_" name from the process-wide count before the saved name
 * replaces it; a loaded model whose LayerNorm dim differs from its input's is refused.
 *
 * Saved body (registered as "lumora::tarn::nn::ops::LayerNorm"), always with the optimizer
 * state: the name, gamma, beta, then gamma's momentum, gradients and velocity and beta's
 * momentum, gradients and velocity, each a u64 count followed by f32 values.
 *
 * `forward` and `backpropagate` run for different rows at once; backpropagation adds into the
 * shared gamma and beta gradients atomically. `updateParameters` (the dense Adam step of both
 * arrays) and everything else run on one thread.
 */
class LayerNorm final : public Op {
 public:
  /// An op with empty parameters, named "layer_norm_" and the next count.
  LayerNorm();

  /**
   * Mean and population variance of `input`'s `len` values, in single precision. NaN for an
   * empty row.
   */
  static std::pair<float, float> computeMeanAndVariance(const TarnVector& input);

  /**
   * y = (x − mean) / √(variance + 1e-6) × gamma[id] + beta[id] for every entry; nothing for an
   * empty row.
   * @throws std::invalid_argument when the input row does not fit the output row (a model input
   *         row with more entries than the nonzeros it declared)
   */
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) override;

  /**
   * Adds the output gradients' image into the input's gradients (when the input has any) and
   * into the gamma and beta gradients.
   */
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) override;

  /// The same input gradients, without the gamma and beta gradients.
  void backpropagateForExplanation(const ComputationList& inputs, const TensorPtr& output,
                                   uint32_t index_in_batch) override;

  /// Dense Adam step of gamma, then of beta; clears their gradients.
  void updateParameters(float learning_rate, uint32_t train_steps) override;

  /// The length of gamma.
  uint32_t dim() const override { return static_cast<uint32_t>(gamma_.size()); }

  /// The nonzeros of the input; empty without an input.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const override;

  void disableSparseParameterUpdates() override {}
  void enableSparseParameterUpdates() override {}

  /// [gamma gradients, beta gradients].
  std::vector<std::vector<float>*> gradients() override;

  /// [gamma, beta].
  std::vector<std::vector<float>*> parameters() override;

  /// "LayerNorm(<name>): <input> -> <output>".
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation* output) const override;

  /// Refuses anything but one input of the op's dim.
  void checkLoadedInputs(const ComputationList& inputs) const override;

  const std::vector<float>& gamma() const { return gamma_; }
  const std::vector<float>& beta() const { return beta_; }
  const AdamOptimizer& gammaOptimizer() const { return gamma_optimizer_; }
  const AdamOptimizer& betaOptimizer() const { return beta_optimizer_; }

  template <class Archive>
  void save(Archive& archive) const;

  /**
   * Reads the body. Counts are checked against the bytes left; beta and the six optimizer
   * arrays must be as long as gamma, else std::runtime_error. The op is changed only when
   * everything was read and checked.
   */
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  /// `backpropagate`, adding into the gamma and beta gradients only with `parameter_gradients`.
  void backpropagateSample(const ComputationList& inputs, const TensorPtr& output,
                           uint32_t index_in_batch, bool parameter_gradients);

  std::vector<float> gamma_;       ///< gain per neuron id
  std::vector<float> beta_;        ///< shift per neuron id
  AdamOptimizer gamma_optimizer_;  ///< always as long as gamma
  AdamOptimizer beta_optimizer_;   ///< always as long as beta
};

}  // namespace lumora::tarn::nn::ops
