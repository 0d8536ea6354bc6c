#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/nodes/OutputBatch.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn {

class EmbeddingLayer;
class EmbeddingLayerConfig;
class Input;

/**
 * A node over one hashed `EmbeddingLayer` reading the tokens of one `Input` (sparse vectors).
 * Holds the layer's configuration until `compile` creates the layer. Outputs are dense vectors
 * of the layer's output dimension; no gradient goes back to the tokens.
 */
class EmbeddingNode final : public Node, public std::enable_shared_from_this<EmbeddingNode> {
 public:
  /// @throws std::invalid_argument for the configuration's errors
  EmbeddingNode(uint64_t num_embedding_lookups, uint64_t lookup_size,
                uint64_t log_embedding_block_size, const std::string& reduction,
                std::optional<uint64_t> num_tokens_per_input = std::nullopt);
  ~EmbeddingNode() final;

  static std::shared_ptr<EmbeddingNode> make(
      uint64_t num_embedding_lookups, uint64_t lookup_size, uint64_t log_embedding_block_size,
      const std::string& reduction, std::optional<uint64_t> num_tokens_per_input = std::nullopt);

  /// Records the token input; requires `Constructed` and a non-null input. Returns this node.
  std::shared_ptr<EmbeddingNode> addInput(std::shared_ptr<Input> token_input);

  /// The layer's output dimension, or the configuration's before `compile`.
  uint32_t outputDim() const final;
  bool isInputNode() const final { return false; }
  void initOptimizer() final;
  void disableSparseParameterUpdates() final;
  void saveWithOptimizer(bool should_save_optimizer) final;
  bool hasParameters() const final { return true; }
  std::string type() const final { return "embedding"; }
  /// Creates the layer with a seed from `nextRandomSeed`.
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final;
  void backpropagate(uint32_t vec_index) final;
  void updateParameters(float learning_rate, uint32_t train_step) final;
  TarnVector& getOutputVector(uint32_t vec_index) final { return (*outputs_)[vec_index]; }
  void summarize(std::ostream& summary, bool detailed) const final;
  NodeState getState() const final;
  uint32_t numOutputVectors() const final { return outputs_ ? outputs_->batchSize() : 0; }

  /// The embedding block and its gradients (created as zeros when missing); compiled only.
  float* getWeightsPtr();
  float* getWeightGradientsPtr();
  /// The block length; compiled only.
  uint64_t embeddingBlockSize() const;

  /// The layer; null before `compile`.
  const std::shared_ptr<EmbeddingLayer>& layer() const { return layer_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  EmbeddingNode();

  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final {
    return {};
  }
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  uint32_t numNonzerosInOutputImpl() const final { return outputDim(); }
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final;

  EmbeddingLayer& compiledLayer(const char* method) const;

  std::shared_ptr<EmbeddingLayer> layer_;
  std::unique_ptr<EmbeddingLayerConfig> config_;
  std::optional<OutputBatch> outputs_;
  std::shared_ptr<Input> token_input_;
};

}  // namespace lumora::tarn
