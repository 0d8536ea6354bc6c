#pragma once

#include <cstdint>
#include <memory>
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
 * The parameter-free op that joins the rows of several computations into one: input i occupies
 * the neuron ids from `neuronOffsets()[i]` to `neuronOffsets()[i] + inputDims()[i] - 1`. Dense
 * and sparse inputs mix freely; a sparse output row lists the entries of every input in input
 * order, each id shifted by its input's offset.
 *
 * The first `apply` fixes the number and dimensions of the inputs; every later apply must repeat
 * them (in any order of computations of those dimensions). New ops are named "concat_" followed
 * by a process-wide count; loading also draws a name from that count before the saved name
 * replaces it.
 *
 * Saved body (registered as "lumora::tarn::nn::ops::Concatenate"): the name, the input
 * dimensions and the neuron offsets, each a u64 count followed by u32 values.
 *
 * `forward` and `backpropagate` run for different rows at once and write only that row of the
 * output and of the inputs' gradients; everything else runs on one thread.
 */
class Concatenate final : public Op {
 public:
  /// An op without recorded inputs, named "concat_" and the next count.
  Concatenate();

  /// A shared `Concatenate()`.
  static std::shared_ptr<Concatenate> make();

  /**
   * The computation of this op over `inputs`, in that order. The first apply with at least one
   * input records their dimensions and offsets.
   * @throws std::invalid_argument "Cannot apply Concatenate op expecting <n> inputs to <m>
   *         inputs." or "Expected input at index <i> to Concatenate op to have dim <d> but
   *         received input with dim <e>." when the inputs differ from the recorded ones, for a
   *         null input, and when the dimensions of a first apply add up past the u32 range
   */
  ComputationPtr apply(const ComputationList& inputs);

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) override;

  /// Adds the output's gradients into the inputs that carry gradients.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) override;

  void updateParameters(float learning_rate, uint32_t train_steps) override {}

  /// The sum of the input dimensions.
  uint32_t dim() const override;

  /**
   * The sum of the inputs' nonzeros (at most `dim()`).
   * @throws std::runtime_error "Cannot concatenate input without specifying num_nonzeros." when
   *         an input cannot tell its nonzeros
   */
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const override;

  void disableSparseParameterUpdates() override {}
  void enableSparseParameterUpdates() override {}

  std::vector<std::vector<float>*> gradients() override { return {}; }
  std::vector<std::vector<float>*> parameters() override { return {}; }

  /// "Concatenate(<name>): (<input>, <input>, ...) -> <output>".
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation* output) const override;

  /// Refuses inputs whose number or dimensions differ from the saved ones.
  void checkLoadedInputs(const ComputationList& inputs) const override;

  const std::vector<uint32_t>& inputDims() const { return input_dims_; }
  const std::vector<uint32_t>& neuronOffsets() const { return neuron_offsets_; }

  template <class Archive>
  void save(Archive& archive) const;

  /**
   * Reads the body. Counts are checked against the bytes left; offsets that are not the running
   * sums of the dimensions, or dimensions adding up past the u32 range, raise
   * std::runtime_error. The op is changed only when everything was read and checked.
   */
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  std::vector<uint32_t> input_dims_;      ///< dimension of each input, from the first apply
  std::vector<uint32_t> neuron_offsets_;  ///< first neuron id of each input in the output
};

}  // namespace lumora::tarn::nn::ops
