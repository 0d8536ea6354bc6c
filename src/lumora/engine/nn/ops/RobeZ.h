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
class EmbeddingLayer;
}  // namespace lumora::tarn

namespace lumora::tarn::nn::ops {

/**
 * The op of a hashed token embedding: adapts an `EmbeddingLayer` (owned by the op alone) to the
 * `Op` interface. Its one input holds sparse token rows; its output is dense, of the layer's
 * `totalEmbeddingDim()`, and all numeric work is the layer's (Adam with 0.9, 0.999, 1e-7).
 *
 * New ops are named "robez_" followed by a process-wide count that every call of `make`
 * advances, also one that then fails; loading takes the saved name and leaves the count.
 *
 * Saved body (registered as "lumora::tarn::nn::ops::RobeZ"): the name, a presence byte (1 when
 * the layer follows), then the layer's body. A loaded layer without optimizer state gets a
 * zeroed one, so a model saved without it trains at once.
 *
 * `forward` and `backpropagate` run for different rows at once; everything else on one thread.
 */
class RobeZ final : public Op {
 public:
  /**
   * A new op over a new layer seeded with `seed` (callers draw it from `nextRandomSeed`).
   * @throws std::invalid_argument for an unknown reduction name ("Invalid embedding reduction
   *         time '<name>', ..."), concatenation without `num_tokens_per_input`, zero lookups,
   *         lookup_size or update_chunk_size, and a log_embedding_block_size outside 1..63
   */
  static std::shared_ptr<RobeZ> make(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                     uint64_t log_embedding_block_size,
                                     const std::string& reduction,
                                     std::optional<uint64_t> num_tokens_per_input,
                                     uint64_t update_chunk_size, uint32_t seed);

  /// The computation of this op over `input`; the input's dimension is not checked.
  ComputationPtr apply(const ComputationPtr& input);

  /**
   * The layer's forward pass over row `index_in_batch`.
   * @throws std::invalid_argument "Cannot pass dense TarnVector as tokens in EmbeddingLayer."
   *         and for too many tokens with concatenation
   */
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) override;

  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) override;

  /**
   * Nothing: the layer's backward pass writes only its parameter gradients and chunk marks, as
   * token ids take no gradients.
   */
  void backpropagateForExplanation(const ComputationList& inputs, const TensorPtr& output,
                                   uint32_t index_in_batch) override;

  /// The layer's Adam step with beta1 0.9, beta2 0.999, epsilon 1e-7.
  void updateParameters(float learning_rate, uint32_t train_steps) override;

  uint32_t dim() const override;

  /// Always `dim()`: the output is dense.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const override;

  void disableSparseParameterUpdates() override;
  void enableSparseParameterUpdates() override;

  /// [block gradients].
  std::vector<std::vector<float>*> gradients() override;

  /// [embedding block].
  std::vector<std::vector<float>*> parameters() override;

  /// "RobeZ(<name>): <input> -> <output> [<layer summary>]".
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation* output) const override;

  void shouldSaveOptimizer(bool should_save_optimizer) override;

  /// A loaded computation of this op must read exactly one input (std::runtime_error otherwise).
  void checkLoadedInputs(const ComputationList& inputs) const override;

  const EmbeddingLayer& kernel() const { return *kernel_; }
  EmbeddingLayer& kernel() { return *kernel_; }

  template <class Archive>
  void save(Archive& archive) const;

  /**
   * Reads the body; a record without a layer, or a bad layer body, raises std::runtime_error
   * and leaves the op unchanged.
   */
  template <class Archive>
  void load(Archive& archive);

  ~RobeZ() override;

 private:
  friend class cereal::access;

  RobeZ(std::string name, std::unique_ptr<EmbeddingLayer> kernel);
  // For loading only: named "unnamed-op" until the saved name is read.
  RobeZ();

  std::unique_ptr<EmbeddingLayer> kernel_;
};

}  // namespace lumora::tarn::nn::ops
