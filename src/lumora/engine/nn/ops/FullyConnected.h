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

namespace lumora::tarn {
class FullyConnectedLayer;
class SamplingConfig;
}  // namespace lumora::tarn

namespace lumora::tarn::nn::ops {

/**
 * The op of a sparse fully connected layer: adapts a `FullyConnectedLayer` (its `kernel`) to the
 * `Op` interface, hands the label row of an output computation to the layer so that sparse
 * outputs always compute the true labels, and keeps the schedule on which the layer's neuron
 * index is rebuilt (every `rebuildHashTablesPeriod()` updates) and its hash functions redrawn
 * (every `reconstructHashFunctionsPeriod()` updates; a redraw replaces that update's rebuild).
 *
 * New ops are named "fc_" followed by a process-wide count. The op remembers weakly the models
 * that use it, so that `setSparsity` can make them reallocate their tensors.
 *
 * Saved body (registered as "lumora::tarn::nn::ops::FullyConnected"): the name, the kernel as a
 * shared pointer, then the two periods and the two counters as u32. The model list is not saved.
 *
 * `forward` and `backpropagate` run for different rows at once; everything else on one thread.
 */
class FullyConnected final : public Op {
 public:
  /**
   * A new op of `dim` neurons over inputs of `input_dim`. Without a sampling configuration a
   * sparse layer gets the autotuned DWTA one.
   * @throws std::invalid_argument for a zero `input_dim` and for the layer configuration's errors
   */
  static std::shared_ptr<FullyConnected> make(
      uint32_t dim, uint32_t input_dim, float sparsity, const std::string& activation,
      const std::shared_ptr<SamplingConfig>& sampling_config = nullptr, bool use_bias = true,
      uint32_t rebuild_hash_tables = 4, uint32_t reconstruct_hash_functions = 100);

  /**
   * The computation of this op over `input`.
   * @throws std::invalid_argument "Cannot apply FullyConnected op with weight matrix of shape
   *         (<dim>, <input_dim>) to input tensor with dim <d>." when the dimensions differ
   */
  ComputationPtr apply(const ComputationPtr& input);

  /**
   * The layer's forward pass; training passes the second input's row as labels, if any, and
   * the row's place in the batch.
   */
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) override;

  /// `forward` without the marks and density flags that tell the next Adam step what was used.
  void forwardForExplanation(const ComputationList& inputs, const TensorPtr& output,
                             uint32_t index_in_batch, bool training) override;

  /**
   * The layer's backward pass; its parameter gradients are left to the batch step, so the row
   * writes only its input's and output's gradients, as an explanation needs too.
   */
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) override;

  /**
   * The layer's weight and bias gradients of the batch, in batch order; then the label
   * insertions that the batch's rows gathered from frozen tables, in batch order.
   */
  void backpropagateBatch(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t batch_size) override;

  /**
   * Allocates the layer's Adam state before the batch's first row needs it and forgets label
   * insertions that rows outside a training batch gathered.
   */
  void prepareTrainingBatch() override;

  /// The layer's Adam step, then one tick of the rebuild and redraw schedule.
  void updateParameters(float learning_rate, uint32_t train_steps) override;

  uint32_t dim() const override;

  /// The layer's sparse dim when `use_sparsity`, else its dim.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const override;

  void disableSparseParameterUpdates() override;
  void enableSparseParameterUpdates() override;

  /// [weight gradients, bias gradients]; empty arrays' slots are skipped when no Adam state.
  std::vector<std::vector<float>*> gradients() override;

  /// [weights, biases].
  std::vector<std::vector<float>*> parameters() override;

  /// "FullyConnected(<name>): <input> -> <output> [dim=.., sparsity=.., activation=..]".
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation* output) const override;

  void shouldSaveOptimizer(bool should_save_optimizer) override;

  /// Remembers `model` weakly unless a live entry already refers to it.
  void registerModel(const std::weak_ptr<model::Model>& model) override;

  /**
   * Sets the periods from the training data: redraw every max(B/4, 1) updates, rebuild every
   * max(B/20, 1) updates when B × b is below 100000, else every max(B/100, 1). Counters stay.
   */
  void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size);

  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables();
  void reconstructHashFunctions();

  /**
   * Changes the layer's sparsity, then makes every live registered model reallocate its
   * tensors. A failing change reallocates nothing and leaves the layer as it was.
   * @throws std::invalid_argument when `sparsity` is below 1 but leaves no active neuron
   *         (dim × sparsity below 1), before any change
   */
  void setSparsity(float sparsity, bool rebuild_hash_tables, bool experimental_autotune);

  uint32_t inputDim() const;

  /// A loaded computation must read an input of `inputDim()`, and a label of `dim()` if any.
  void checkLoadedInputs(const ComputationList& inputs) const override;

  /// The layer; shared so that callers can read weights and install neuron indexes.
  const std::shared_ptr<FullyConnectedLayer>& kernel() const { return kernel_; }

  uint32_t rebuildHashTablesPeriod() const { return rebuild_hash_tables_; }
  uint32_t reconstructHashFunctionsPeriod() const { return reconstruct_hash_functions_; }
  uint32_t updatesSinceRebuild() const { return updates_since_rebuild_; }
  uint32_t updatesSinceReconstruct() const { return updates_since_reconstruct_; }

  template <class Archive>
  void save(Archive& archive) const;

  /// Reads the body; a bad body raises std::runtime_error and leaves the op unchanged.
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  FullyConnected(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                 uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions);
  // For loading only: named "unnamed-op" until the saved name is read.
  FullyConnected();

  /// The layer's forward pass of one row; `record` as in `FullyConnectedLayer::forward`.
  void forwardRow(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
                  bool training, bool record);

  std::shared_ptr<FullyConnectedLayer> kernel_;
  uint32_t rebuild_hash_tables_ = 0;
  uint32_t reconstruct_hash_functions_ = 0;
  uint32_t updates_since_rebuild_ = 0;
  uint32_t updates_since_reconstruct_ = 0;
  std::vector<std::weak_ptr<model::Model>> models_;
};

}  // namespace lumora::tarn::nn::ops
