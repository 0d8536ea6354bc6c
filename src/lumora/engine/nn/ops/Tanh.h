#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora::tarn::nn::ops {

/**
 * The parameter-free op that applies the hyperbolic tangent to every value of its one input and
 * keeps the input's neuron ids (in their order). It only enters a model through a saved model
 * that holds one: the default constructor (dim 0) is the one way to make it, and loading sets
 * the dim.
 *
 * Saved body (registered as "lumora::tarn::nn::ops::Tanh"): the name (u64 length, bytes), then
 * dim (u32). Loading draws a "tanh_" name from the process-wide count before the saved name
 * replaces it; a loaded model whose Tanh dim differs from its input's is refused.
 *
 * `forward` and `backpropagate` run for different rows at once and write only that row of the
 * output and of the input's gradients.
 */
class Tanh final : public Op {
 public:
  /// An op of dim 0, named "tanh_" and the next count.
  Tanh();

  /**
   * y = tanh(x) entry by entry.
   * @throws std::invalid_argument when the input row does not fit the output row (a model input
   *         row with more entries than the nonzeros it declared)
   */
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) override;

  /// Adds (1 − y²) × the output gradient to the input's gradient, when the input has one.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) override;

  void updateParameters(float learning_rate, uint32_t train_steps) override {}

  uint32_t dim() const override { return dim_; }

  /// The nonzeros of the input; empty without an input.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const override;

  void disableSparseParameterUpdates() override {}
  void enableSparseParameterUpdates() override {}

  std::vector<std::vector<float>*> gradients() override { return {}; }
  std::vector<std::vector<float>*> parameters() override { return {}; }

  /// "Tanh(<name>): <input> -> <output>".
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation* output) const override;

  /// Refuses anything but one input of the op's dim.
  void checkLoadedInputs(const ComputationList& inputs) const override;

  template <class Archive>
  void save(Archive& archive) const;

  /// Reads the body; a short body raises std::runtime_error and leaves the op unchanged.
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  uint32_t dim_ = 0;  ///< dimension of input and output
};

}  // namespace lumora::tarn::nn::ops
