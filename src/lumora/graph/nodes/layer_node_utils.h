#pragma once

#include <cereal/access.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

/**
 * What the nodes over one parameter layer (`FullyConnectedNode`, `EmbeddingNode`) share: the
 * compiled-state checks in front of every access to the layer, its Adam update, and the saved
 * form of "a layer once compiled, its configuration before". Templates over the layer and
 * configuration types; the node keeps the members and passes them in.
 */
namespace lumora::tarn {

/// Whether a node in `state` holds its layer: compiled, or prepared for batch processing.
inline bool isCompiledState(NodeState state) {
  return state == NodeState::Compiled || state == NodeState::PreparedForBatchProcessing;
}

/// @throws NodeStateMachineError `message` unless `state` is a compiled state
inline void requireCompiledState(NodeState state, const char* message) {
  if (!isCompiledState(state)) {
    throw NodeStateMachineError(message);
  }
}

/**
 * The layer of a node in `state`.
 * @throws NodeStateMachineError "<class_name> must be in a compiled state to call <method>"
 *         before `compile`
 */
template <class Layer>
Layer& compiledLayerOf(NodeState state, const std::shared_ptr<Layer>& layer,
                       const char* class_name, const char* method) {
  if (!isCompiledState(state)) {
    throw NodeStateMachineError(std::string(class_name) + " must be in a compiled state to call " +
                                method);
  }
  return *layer;
}

/// One Adam step of the layer's parameters (beta1 0.9, beta2 0.999, epsilon 1e-7).
template <class Layer>
void updateLayerParameters(Layer& layer, float learning_rate, uint32_t train_step) {
  layer.updateParameters(learning_rate, train_step, /* beta1= */ 0.9F, /* beta2= */ 0.999F,
                         /* epsilon= */ 1e-7F);
}

/**
 * Writes the layer (a shared pointer, null before `compile`), a byte that is 1 when the
 * configuration is absent, then the configuration when present.
 */
template <class Layer, class Config>
void saveLayerOrConfig(cereal::BinaryOutputArchive& archive, const std::shared_ptr<Layer>& layer,
                       const std::unique_ptr<Config>& config) {
  archive(layer);
  uint8_t config_absent = config ? 0 : 1;
  archive(config_absent);
  if (config) {
    config->save(archive);
  }
}

/// Reads what `saveLayerOrConfig` writes; see `checkLayerOrConfig` for the check after reading.
template <class Layer, class Config>
std::pair<std::shared_ptr<Layer>, std::unique_ptr<Config>> loadLayerOrConfig(
    cereal::BinaryInputArchive& archive, const char* class_name) {
  std::shared_ptr<Layer> layer = loadOwnedPointer<Layer>(archive, class_name, "layer");
  std::unique_ptr<Config> config;
  if (!archive::loadBool(archive, class_name, "config_absent")) {
    config.reset(cereal::access::construct<Config>());
    config->load(archive);
  }
  return {std::move(layer), std::move(config)};
}

/**
 * @throws std::runtime_error "Unable to load <class_name>: expected exactly one of a layer and a
 *         configuration." unless exactly one of them was read
 */
inline void checkLayerOrConfig(bool has_layer, bool has_config, const std::string& class_name) {
  if (has_layer == has_config) {
    throw std::runtime_error("Unable to load " + class_name +
                             ": expected exactly one of a layer and a configuration.");
  }
}

}  // namespace lumora::tarn
