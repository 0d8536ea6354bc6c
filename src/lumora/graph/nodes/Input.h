#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "lumora/graph/nodes/Node.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora {
class TarnBatch;
}  // namespace lumora

namespace lumora::tarn {

/**
 * The entry of a graph: its output vector i is vector i of the batch last given to `setInputs`
 * (owned by the dataset, which must outlive its use). It starts wired, is compiled once its
 * dimension is checked and counts as prepared once it holds a batch. A token input also bounds
 * the number of nonzeros per vector; that range is not saved.
 */
class Input final : public Node {
 public:
  explicit Input(uint32_t dim,
                 std::optional<std::pair<uint32_t, uint32_t>> num_nonzeros_range = std::nullopt);

  static std::shared_ptr<Input> make(uint32_t dim);
  /// An input whose vectors hold between `num_tokens_range` (low, high) nonzeros.
  static std::shared_ptr<Input> makeTokenInput(uint32_t dim,
                                               std::pair<uint32_t, uint32_t> num_tokens_range);

  /**
   * Checks every vector of `batch` (ids or length against the dimension, nonzeros against the
   * range), then keeps it. A failing batch raises std::invalid_argument and the previous one stays.
   */
  void setInputs(TarnBatch& batch);

  uint32_t outputDim() const final { return dim_; }
  bool isInputNode() const final { return true; }
  void initOptimizer() final;
  void disableSparseParameterUpdates() final {}
  void saveWithOptimizer(bool should_save_optimizer) final {}
  bool hasParameters() const final { return false; }
  std::string type() const final { return "input"; }
  /// @throws GraphCompilationFailure for dimension 0
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final {}
  void backpropagate(uint32_t vec_index) final {}
  void updateParameters(float learning_rate, uint32_t train_step) final {}
  TarnVector& getOutputVector(uint32_t vec_index) final;
  void summarize(std::ostream& summary, bool detailed) const final;
  NodeState getState() const final;
  uint32_t numOutputVectors() const final;

  std::optional<std::pair<uint32_t, uint32_t>> numNonzerosRange() const {
    return num_nonzeros_range_;
  }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  Input() = default;

  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final {
    return {};
  }
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  uint32_t numNonzerosInOutputImpl() const final;
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final { return {}; }

  uint32_t dim_ = 0;
  std::optional<std::pair<uint32_t, uint32_t>> num_nonzeros_range_;
  bool compiled_ = false;
  TarnBatch* input_batch_ = nullptr;
};

}  // namespace lumora::tarn
