#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/nodes/OutputBatch.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn {

/**
 * The sigmoid of the dot product of two nodes' outputs (say a query and a document tower), one
 * dense value per sample. Two sparse operands are sorted by neuron id in place in `forward`.
 * The output gradient is passed back as the gradient of the dot product itself.
 */
class DotProductNode final : public Node, public std::enable_shared_from_this<DotProductNode> {
 public:
  DotProductNode() = default;
  ~DotProductNode() final = default;

  static std::shared_ptr<DotProductNode> make() { return std::make_shared<DotProductNode>(); }

  /**
   * Records both operands, replacing earlier ones, in any state. Returns this node.
   * @throws std::invalid_argument for a null operand, before anything changes
   */
  std::shared_ptr<DotProductNode> setPredecessors(std::shared_ptr<Node> lhs,
                                                  std::shared_ptr<Node> rhs);

  uint32_t outputDim() const final { return 1; }
  bool isInputNode() const final { return false; }
  void initOptimizer() final {}
  void disableSparseParameterUpdates() final {}
  void saveWithOptimizer(bool should_save_optimizer) final {}
  bool hasParameters() const final { return false; }
  std::string type() const final { return "dot_product"; }
  /**
   * @throws GraphCompilationFailure for operands of unequal dimensions or an input operand (the
   *         gradients go into both operands' vectors)
   */
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final;
  void backpropagate(uint32_t vec_index) final;
  void updateParameters(float learning_rate, uint32_t train_step) final {}
  TarnVector& getOutputVector(uint32_t vec_index) final { return (*outputs_)[vec_index]; }
  void summarize(std::ostream& summary, bool detailed) const final;
  NodeState getState() const final;
  uint32_t numOutputVectors() const final { return outputs_ ? outputs_->batchSize() : 0; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;

  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final {
    return {};
  }
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  uint32_t numNonzerosInOutputImpl() const final { return 1; }
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final { return {lhs_, rhs_}; }

  std::shared_ptr<Node> lhs_;
  std::shared_ptr<Node> rhs_;
  bool compiled_ = false;
  std::optional<OutputBatch> outputs_;
};

}  // namespace lumora::tarn
