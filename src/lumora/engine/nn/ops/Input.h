#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora::tarn::nn::ops {

/**
 * The op of a model input. Its computation has no inputs and is never computed: the model sets
 * its tensor from each batch, and `dim()` is the dimension that tensor must have.
 *
 * Saved body (registered as "lumora::tarn::nn::ops::Input"): the name (u64 length, bytes), dim
 * (u32), then nonzeros as one byte, 0 when a u32 value follows and 1 when absent.
 */
class Input final : public Op {
 public:
  /**
   * A computation over a new input op of dimension `dim`, named "input_" and the next count,
   * without nonzeros.
   * @throws std::invalid_argument when `dim` is 0
   */
  static ComputationPtr make(uint32_t dim);

  /// @throws std::runtime_error "Forward should not be called on input op."
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) override;

  /// @throws std::runtime_error "Backpropagate should not be called on input op."
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) override;

  /// @throws std::runtime_error "UpdateParameters should not be called on input op."
  void updateParameters(float learning_rate, uint32_t train_steps) override;

  uint32_t dim() const override { return dim_; }

  /// The stored nonzeros, whatever the arguments.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const override {
    return nonzeros_;
  }

  void disableSparseParameterUpdates() override {}
  void enableSparseParameterUpdates() override {}

  std::vector<std::vector<float>*> gradients() override { return {}; }
  std::vector<std::vector<float>*> parameters() override { return {}; }

  /// Writes "Input(<op name>) -> <output name>".
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation* output) const override;

  template <class Archive>
  void save(Archive& archive) const;

  /// Reads the body; counts are checked and nothing changes unless all of it was read.
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  Input(std::string name, uint32_t dim);
  // For loading only: named "unnamed-op" until the saved name is read.
  Input();

  uint32_t dim_;
  std::optional<uint32_t> nonzeros_;
};

}  // namespace lumora::tarn::nn::ops
