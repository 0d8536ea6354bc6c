#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/graph/nodes/LayerNode.h"

namespace lumora::tarn {

class EmbeddingLayer;
class EmbeddingLayerConfig;
class Input;

/**
 * A node over one hashed `EmbeddingLayer` reading the tokens of one `Input` (sparse vectors).
 * Holds the layer's configuration until `compile` creates the layer. Outputs are dense vectors
 * of the layer's output dimension; no gradient goes back to the tokens.
 */
class EmbeddingNode final : public LayerNode<EmbeddingLayer, EmbeddingLayerConfig>,
                            public std::enable_shared_from_this<EmbeddingNode> {
 public:
  /// @throws std::invalid_argument for the configuration's errors
  EmbeddingNode(uint64_t num_embedding_lookups, uint64_t lookup_size,
                uint64_t log_embedding_block_size, const std::string& reduction,
                std::optional<uint64_t> num_tokens_per_input = std::nullopt);

  static std::shared_ptr<EmbeddingNode> make(
      uint64_t num_embedding_lookups, uint64_t lookup_size, uint64_t log_embedding_block_size,
      const std::string& reduction, std::optional<uint64_t> num_tokens_per_input = std::nullopt);

  /// Records the token input; requires `Constructed` and a non-null input. Returns this node.
  std::shared_ptr<EmbeddingNode> addInput(std::shared_ptr<Input> token_input);

  /// The layer's output dimension, or the configuration's before `compile`.
  uint32_t outputDim() const final;
  /// Creates the layer with a seed from `nextRandomSeed`.
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final;
  void backpropagate(uint32_t vec_index) final;
  void summarize(std::ostream& summary, bool detailed) const final;

  /// The embedding block and its gradients (created as zeros when missing); compiled only.
  float* getWeightsPtr();
  float* getWeightGradientsPtr();
  /// The block length; compiled only.
  uint64_t embeddingBlockSize() const;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  EmbeddingNode();

  /// Dense outputs: every output of the batch holds the whole dimension.
  uint32_t numNonzerosInOutputImpl() const final { return outputDim(); }
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final {
    return {};
  }
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final;
  bool predecessorSet() const final { return token_input_ != nullptr; }

  std::shared_ptr<Input> token_input_;
};

}  // namespace lumora::tarn
