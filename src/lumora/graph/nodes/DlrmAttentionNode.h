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

class EmbeddingNode;
class FullyConnectedNode;

/**
 * DLRM-style feature interactions: cuts the embedding node's output into c chunks as wide as the
 * fully connected node's output and emits the c dot products of the dense features with each
 * chunk, then the dot products of every pair of chunks (k < l, row by row): c(c + 1)/2 dense
 * values per sample, no activation.
 */
class DlrmAttentionNode final : public Node,
                                public std::enable_shared_from_this<DlrmAttentionNode> {
 public:
  DlrmAttentionNode() = default;
  ~DlrmAttentionNode() final = default;

  static std::shared_ptr<DlrmAttentionNode> make() {
    return std::make_shared<DlrmAttentionNode>();
  }

  /**
   * Records both inputs (replacing earlier ones) and derives the interaction sizes. Returns this
   * node.
   * @throws std::invalid_argument for a null input, before anything changes
   * @throws GraphCompilationFailure when the embedding dimension is not a multiple of the fully
   *         connected one, or the output dimension exceeds 32 bits; the new inputs stay and the
   *         sizes are kept as they were
   */
  std::shared_ptr<DlrmAttentionNode> setPredecessors(
      std::shared_ptr<FullyConnectedNode> fc_input,
      std::shared_ptr<EmbeddingNode> embedding_input);

  uint32_t outputDim() const final;
  bool isInputNode() const final { return false; }
  void initOptimizer() final {}
  void disableSparseParameterUpdates() final {}
  void saveWithOptimizer(bool should_save_optimizer) final {}
  bool hasParameters() const final { return false; }
  std::string type() const final { return "dlrm_feature_interaction"; }
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final;
  void backpropagate(uint32_t vec_index) final;
  void updateParameters(float learning_rate, uint32_t train_step) final {}
  TarnVector& getOutputVector(uint32_t vec_index) final { return (*outputs_)[vec_index]; }
  void summarize(std::ostream& summary, bool detailed) const final;
  NodeState getState() const final;
  uint32_t numOutputVectors() const final { return outputs_ ? outputs_->batchSize() : 0; }

  uint32_t numEmbeddingChunks() const { return sizes_ ? sizes_->num_embedding_chunks : 0; }
  uint32_t chunkSize() const { return sizes_ ? sizes_->chunk_size : 0; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;

  struct InteractionSizes {
    uint32_t num_embedding_chunks;
    uint32_t output_dim;
    uint32_t chunk_size;
  };

  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final {
    return {};
  }
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  uint32_t numNonzerosInOutputImpl() const final { return outputDim(); }
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final;

  std::shared_ptr<FullyConnectedNode> fc_input_;
  std::shared_ptr<EmbeddingNode> embedding_input_;
  std::optional<InteractionSizes> sizes_;
  bool compiled_ = false;
  std::optional<OutputBatch> outputs_;
};

}  // namespace lumora::tarn
