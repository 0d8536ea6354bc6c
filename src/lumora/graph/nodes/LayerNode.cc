/*
 * Implements the behaviour shared by the fully connected and embedding nodes: the predecessor
 * check, the compiled-layer guard, saving and loading the layer-or-configuration pair, optimizer
 * and update calls, and state derivation. Loading is split into loadLayerPart, checkLayerPart and
 * installLayerPart. This lets a concrete node read and check its predecessor between these steps
 * and set its members only at the end. Only the two instantiations at the end of the file exist.
 */
#include "lumora/graph/nodes/LayerNode.h"

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/graph/nodes/layer_node_utils.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"

namespace lumora::tarn {

namespace {

// The two layer kinds name these switches differently.

void disableSparseUpdates(FullyConnectedLayer& layer) { layer.setSparseUpdatesDisabled(true); }
void disableSparseUpdates(EmbeddingLayer& layer) { layer.setDisableSparseUpdates(true); }

void setSaveOptimizer(FullyConnectedLayer& layer, bool save) { layer.setShouldSaveOptimizer(save); }
void setSaveOptimizer(EmbeddingLayer& layer, bool save) { layer.setSaveOptimizer(save); }

}  // namespace

// Only the class_name and type pointers are kept, so both must stay valid for the node's life. The
// invalid-state message is built once so that getState can pass its c_str().
template <class Layer, class Config>
LayerNode<Layer, Config>::LayerNode(const char* class_name, const char* type,
                                    std::unique_ptr<Config> config)
    : config_(std::move(config)),
      class_name_(class_name),
      type_(type),
      invalid_state_text_(std::string(class_name) + " is in an invalid internal state") {}

template <class Layer, class Config>
LayerNode<Layer, Config>::~LayerNode() = default;

template <class Layer, class Config>
void LayerNode<Layer, Config>::checkCanSetPredecessor(bool is_null, const char* predecessor_name,
                                                      const char* twice_message) const {
  // The null check runs first, so a null predecessor raises invalid_argument even when the node is
  // already past Constructed.
  LUMORA_CHECK_ARG(!is_null,
                   std::string(class_name_) + " cannot take a null " + predecessor_name + ".");
  if (getState() != NodeState::Constructed) {
    throw NodeStateMachineError(twice_message);
  }
}

template <class Layer, class Config>
Layer& LayerNode<Layer, Config>::compiledLayer(const char* method) const {
  return compiledLayerOf(getState(), layer_, class_name_, method);
}

template <class Layer, class Config>
void LayerNode<Layer, Config>::saveLayerPart(cereal::BinaryOutputArchive& archive) const {
  saveBase(archive);
  saveLayerOrConfig(archive, layer_, config_);
}

template <class Layer, class Config>
typename LayerNode<Layer, Config>::LayerPart LayerNode<Layer, Config>::loadLayerPart(
    cereal::BinaryInputArchive& archive) {
  loadBase(archive);
  // Returns the part without touching layer_ or config_; loadBase has already set the name.
  return loadLayerOrConfig<Layer, Config>(archive, class_name_);
}

template <class Layer, class Config>
void LayerNode<Layer, Config>::checkLayerPart(const LayerPart& part, bool has_predecessor,
                                              const char* predecessor_name) const {
  checkLayerOrConfig(part.first != nullptr, part.second != nullptr, class_name_);
  // A configuration alone may lack a predecessor, but a built layer cannot.
  if (part.first != nullptr && !has_predecessor) {
    throw std::runtime_error("Unable to load " + std::string(class_name_) +
                             ": a compiled node needs its " + predecessor_name + ".");
  }
}

template <class Layer, class Config>
void LayerNode<Layer, Config>::installLayerPart(LayerPart part) {
  // Both are replaced, so after load the node holds exactly the layer or configuration that was
  // read and checked.
  layer_ = std::move(part.first);
  config_ = std::move(part.second);
  registerLoadedNode(this, typeid(*this));
}

template <class Layer, class Config>
void LayerNode<Layer, Config>::initOptimizer() {
  compiledLayer("initOptimizer.").initOptimizer();
}

template <class Layer, class Config>
void LayerNode<Layer, Config>::disableSparseParameterUpdates() {
  requireCompiledState(
      getState(),
      "Cannot call disable_sparse_parameter_updates until the model containing the node is "
      "compiled.");
  // Each overload calls its own layer kind's setter.
  disableSparseUpdates(*layer_);
}

template <class Layer, class Config>
void LayerNode<Layer, Config>::saveWithOptimizer(bool should_save_optimizer) {
  requireCompiledState(
      getState(), "Cannot call saveWithOptimizer until the model containing the node is compiled.");
  setSaveOptimizer(*layer_, should_save_optimizer);
}

template <class Layer, class Config>
void LayerNode<Layer, Config>::updateParameters(float learning_rate, uint32_t train_step) {
  // Requires a compiled node, since layer_ is used directly.
  updateLayerParameters(*layer_, learning_rate, train_step);
}

template <class Layer, class Config>
NodeState LayerNode<Layer, Config>::getState() const {
  // A built layer stands for the compiled state, and present outputs stand for the prepared state.
  return deriveState(predecessorSet(), layer_ != nullptr, outputs_.has_value(),
                     invalid_state_text_.c_str());
}

// Member templates are defined in this file, so only these two layer and configuration pairs can
// be used.
template class LayerNode<FullyConnectedLayer, FullyConnectedLayerConfig>;
template class LayerNode<EmbeddingLayer, EmbeddingLayerConfig>;

}  // namespace lumora::tarn
