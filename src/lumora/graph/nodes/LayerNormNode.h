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

class NormalizationLayerConfig;

/**
 * Normalises its predecessor's output per sample: gamma × ((x − mean) / (s + epsilon) + beta),
 * with s the population standard deviation. Follows its predecessor's density; sparse outputs
 * keep the predecessor's ids.
 */
class LayerNormNode final : public Node, public std::enable_shared_from_this<LayerNormNode> {
 public:
  /// The default configuration: epsilon 1e-5, no regularizers.
  LayerNormNode();
  /// Holds its own copy of `config`.
  explicit LayerNormNode(const NormalizationLayerConfig& config);
  ~LayerNormNode() final;

  static std::shared_ptr<LayerNormNode> make();
  static std::shared_ptr<LayerNormNode> make(const NormalizationLayerConfig& config);

  /// Records the one predecessor, which must not be null. Returns this node.
  std::shared_ptr<LayerNormNode> addPredecessor(std::shared_ptr<Node> node);

  /// The predecessor's output dimension.
  uint32_t outputDim() const final;
  bool isInputNode() const final { return false; }
  void initOptimizer() final {}
  void disableSparseParameterUpdates() final {}
  void saveWithOptimizer(bool should_save_optimizer) final {}
  bool hasParameters() const final { return false; }
  std::string type() const final { return "layer_norm"; }
  /// @throws GraphCompilationFailure after an input node (its vectors take no gradients)
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final;
  void backpropagate(uint32_t vec_index) final;
  void updateParameters(float learning_rate, uint32_t train_step) final {}
  TarnVector& getOutputVector(uint32_t vec_index) final { return (*outputs_)[vec_index]; }
  void summarize(std::ostream& summary, bool detailed) const final;
  NodeState getState() const final;
  uint32_t numOutputVectors() const final { return outputs_ ? outputs_->batchSize() : 0; }

  const NormalizationLayerConfig& config() const { return *config_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;

  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final {
    return {};
  }
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  uint32_t numNonzerosInOutputImpl() const final { return predecessor_->numNonzerosInOutput(); }
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final { return {predecessor_}; }

  std::shared_ptr<NormalizationLayerConfig> config_;
  std::optional<OutputBatch> outputs_;
  std::shared_ptr<Node> predecessor_;
  bool compiled_ = false;
};

}  // namespace lumora::tarn
