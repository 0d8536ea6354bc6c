#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/nodes/OutputBatch.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn {

/**
 * Joins the outputs of two or more non-input nodes into one vector: node j's neurons are
 * numbered from neuron offset j. When an input is sparse (and use_sparsity is set) the output is
 * sparse: dense segments get their ids once per preparation, sparse ones per sample.
 */
class ConcatenateNode final : public Node, public std::enable_shared_from_this<ConcatenateNode> {
 public:
  ConcatenateNode() = default;
  ~ConcatenateNode() final = default;

  static std::shared_ptr<ConcatenateNode> make() { return std::make_shared<ConcatenateNode>(); }

  /**
   * Records the nodes and their neuron offsets; requires `Constructed`.
   * @throws GraphCompilationFailure for fewer than two nodes or an input node among them
   * @throws std::invalid_argument for a null node among them
   * @throws NodeStateMachineError when the dimensions sum past UINT32_MAX
   */
  std::shared_ptr<ConcatenateNode> setConcatenatedNodes(
      const std::vector<std::shared_ptr<Node>>& nodes);

  uint32_t outputDim() const final;
  bool isInputNode() const final { return false; }
  void initOptimizer() final {}
  void disableSparseParameterUpdates() final {}
  void saveWithOptimizer(bool should_save_optimizer) final {}
  bool hasParameters() const final { return false; }
  std::string type() const final { return "concat"; }
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final;
  void backpropagate(uint32_t vec_index) final;
  void updateParameters(float learning_rate, uint32_t train_step) final {}
  TarnVector& getOutputVector(uint32_t vec_index) final {
    return batch_state_->outputs[vec_index];
  }
  void summarize(std::ostream& summary, bool detailed) const final;
  NodeState getState() const final;
  uint32_t numOutputVectors() const final {
    return batch_state_ ? batch_state_->outputs.batchSize() : 0;
  }

  /// 0, then the running sums of the nodes' output dimensions; empty before wiring.
  std::vector<uint32_t> neuronOffsets() const;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;

  struct ConcatenationState {
    std::vector<std::shared_ptr<Node>> nodes;
    std::vector<uint32_t> neuron_offsets;  ///< [nodes + 1]
    uint32_t total_dim;
  };

  struct BatchState {
    std::vector<uint32_t> positional_offsets;  ///< [nodes + 1]
    OutputBatch outputs;
  };

  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final {
    return {};
  }
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  uint32_t numNonzerosInOutputImpl() const final { return batch_state_->outputs.len(); }
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final {
    return concatenation_->nodes;
  }

  std::optional<ConcatenationState> concatenation_;
  bool compiled_ = false;
  std::optional<BatchState> batch_state_;
};

}  // namespace lumora::tarn
