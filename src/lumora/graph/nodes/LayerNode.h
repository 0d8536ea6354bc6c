#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/nodes/OutputBatch.h"

// The archives the layer nodes save to and load from.
namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn {

/**
 * A node over one parameter layer (`FullyConnectedNode`, `EmbeddingNode`): it holds the layer's
 * configuration until the concrete node's `compile` creates the layer, then the layer, and the
 * output vectors once prepared. The access to the layer's parameters and optimizer state (each
 * behind the compiled-state check), its Adam update and the node's state are done here once; the
 * concrete node wires its predecessor and saves and loads the members with the rest of its body.
 * Instantiated for the two layer kinds in LayerNode.cc.
 */
template <class Layer, class Config>
class LayerNode : public Node {
 public:
  ~LayerNode() override;

  bool isInputNode() const final { return false; }
  bool hasParameters() const final { return true; }
  std::string type() const final { return type_; }

  /// Creates missing optimizer state; requires a compiled node.
  void initOptimizer() final;

  /// @throws NodeStateMachineError unless compiled
  void disableSparseParameterUpdates() final;

  /// @throws NodeStateMachineError unless compiled
  void saveWithOptimizer(bool should_save_optimizer) final;

  /// One Adam step of the layer (see `updateLayerParameters`).
  void updateParameters(float learning_rate, uint32_t train_step) final;

  TarnVector& getOutputVector(uint32_t vec_index) final { return (*outputs_)[vec_index]; }
  uint32_t numOutputVectors() const final { return outputs_ ? outputs_->batchSize() : 0; }

  /// From whether the predecessor is set, the layer exists and the outputs are prepared.
  NodeState getState() const final;

  /// The layer; null before `compile`.
  const std::shared_ptr<Layer>& layer() const { return layer_; }

 protected:
  /// `class_name` names the node in messages, `type` is its kind string.
  LayerNode(const char* class_name, const char* type, std::unique_ptr<Config> config);

  /// Whether the node's predecessor is set.
  virtual bool predecessorSet() const = 0;

  /**
   * Sets the node's one predecessor `member` to `predecessor`.
   * @throws std::invalid_argument "<class> cannot take a null <predecessor_name>." for a null
   *         predecessor; NodeStateMachineError `twice_message` unless the node is `Constructed`
   */
  template <class Predecessor>
  void setPredecessor(std::shared_ptr<Predecessor>& member,
                      std::shared_ptr<Predecessor> predecessor, const char* predecessor_name,
                      const char* twice_message) {
    checkCanSetPredecessor(predecessor == nullptr, predecessor_name, twice_message);
    member = std::move(predecessor);
  }

  /// The layer and the configuration as read from a saved node, exactly one of them non-null.
  using LayerPart = std::pair<std::shared_ptr<Layer>, std::unique_ptr<Config>>;

  /**
   * Writes the node's name, the layer (a shared pointer, null before `compile`), a byte that is
   * 1 when the configuration is absent, the configuration when present, then `predecessor` (a
   * shared pointer, null before it is set).
   */
  template <class Predecessor>
  void saveLayerNode(cereal::BinaryOutputArchive& archive,
                     const std::shared_ptr<Predecessor>& predecessor) const {
    saveLayerPart(archive);
    archive(predecessor);
  }

  /// Reads what `saveLayerPart` writes; the name is set at once, the rest by `installLayerPart`.
  LayerPart loadLayerPart(cereal::BinaryInputArchive& archive);

  /**
   * Checks a part read by `loadLayerPart` once the predecessor is read.
   * @throws std::runtime_error "Unable to load <class>: expected exactly one of a layer and a
   *         configuration.", and "Unable to load <class>: a compiled node needs its
   *         <predecessor_name>." for a layer without a predecessor
   */
  void checkLayerPart(const LayerPart& part, bool has_predecessor,
                      const char* predecessor_name) const;

  /**
   * The last step of loading, once the predecessor is set: takes the layer and the
   * configuration of a checked part and registers the node as loaded.
   */
  void installLayerPart(LayerPart part);

  /// The layer, or NodeStateMachineError "<class> must be in a compiled state to call <method>".
  Layer& compiledLayer(const char* method) const;

  std::shared_ptr<Layer> layer_;
  std::unique_ptr<Config> config_;
  std::optional<OutputBatch> outputs_;

 private:
  void saveLayerPart(cereal::BinaryOutputArchive& archive) const;

  void checkCanSetPredecessor(bool is_null, const char* predecessor_name,
                              const char* twice_message) const;

  const char* class_name_;
  const char* type_;
  std::string invalid_state_text_;
};

}  // namespace lumora::tarn
