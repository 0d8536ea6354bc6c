/*
 * Wraps one EmbeddingLayer fed by the tokens of one Input node. The configuration is kept until
 * `compile`, which builds the layer with a fresh seed and then drops the configuration. For this
 * reason `outputDim` reads the layer when it exists and the configuration only before. `forward`
 * and `backpropagate` hand the token vector and this node's output for the same index to the
 * layer. Save and load go through the LayerNode helpers, with the token input read and checked
 * before anything is installed.
 */
#include "lumora/graph/nodes/EmbeddingNode.h"

#include <cereal/access.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/layer_node_utils.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

constexpr const char* kClass = "EmbeddingNode";
constexpr const char* kType = "embedding";

}  // namespace

// For cereal only: no configuration, so it must be filled by `load` before use.
EmbeddingNode::EmbeddingNode() : LayerNode(kClass, kType, nullptr) {}

EmbeddingNode::EmbeddingNode(uint64_t num_embedding_lookups, uint64_t lookup_size,
                             uint64_t log_embedding_block_size, const std::string& reduction,
                             std::optional<uint64_t> num_tokens_per_input)
    : LayerNode(kClass, kType,
                std::make_unique<EmbeddingLayerConfig>(num_embedding_lookups, lookup_size,
                                                       log_embedding_block_size, reduction,
                                                       num_tokens_per_input)) {}

std::shared_ptr<EmbeddingNode> EmbeddingNode::make(uint64_t num_embedding_lookups,
                                                   uint64_t lookup_size,
                                                   uint64_t log_embedding_block_size,
                                                   const std::string& reduction,
                                                   std::optional<uint64_t> num_tokens_per_input) {
  return std::make_shared<EmbeddingNode>(num_embedding_lookups, lookup_size,
                                         log_embedding_block_size, reduction, num_tokens_per_input);
}

std::shared_ptr<EmbeddingNode> EmbeddingNode::addInput(std::shared_ptr<Input> token_input) {
  // The error text given here is passed to `setPredecessor` together with the slot and the new
  // input.
  setPredecessor(token_input_, std::move(token_input), "token input",
                 "EmbeddingNodes have exactly one TokenInput node as input and the addInput "
                 "function cannot be called more than once.");
  return shared_from_this();
}

uint32_t EmbeddingNode::outputDim() const {
  // After compile the configuration is gone, so this branch must come first or `config_` would be
  // dereferenced while empty.
  if (layer_) {
    return static_cast<uint32_t>(layer_->totalEmbeddingDim());
  }
  // 64-bit product of values below 2^64 each: refuse a dimension that 32 bits cannot hold.
  unsigned __int128 dim = static_cast<unsigned __int128>(config_->numEmbeddingLookups()) *
                          config_->lookupSize();
  if (config_->reduction() == EmbeddingReduction::Concatenation) {
    dim *= config_->numTokensPerInput().value_or(1);
  }
  if (dim > UINT32_MAX) {
    throw std::invalid_argument("The output dimension of the EmbeddingNode exceeds " +
                                std::to_string(UINT32_MAX) + ".");
  }
  return static_cast<uint32_t>(dim);
}

void EmbeddingNode::compile() {
  // Only PredecessorsSet is accepted, so compiling without a token input, or compiling a second
  // time, throws.
  if (getState() != NodeState::PredecessorsSet) {
    throw NodeStateMachineError(
        "EmbeddingNode can only be compiled once, after its token input is set.");
  }
  layer_ = std::make_shared<EmbeddingLayer>(*config_, nextRandomSeed());
  // The configuration is released only after the layer has been built from it.
  config_.reset();
}

void EmbeddingNode::prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) {
  // Always dense, with the full output dimension, whatever `use_sparsity` is.
  outputs_.emplace(batch_size, outputDim(), /* dense= */ true);
}

void EmbeddingNode::forward(uint32_t vec_index, const TarnVector* labels) {
  layer_->forward(token_input_->getOutputVector(vec_index), (*outputs_)[vec_index]);
}

void EmbeddingNode::backpropagate(uint32_t vec_index) {
  // The layer receives the same token vector as in forward, and this node's output holds the
  // incoming gradients.
  layer_->backpropagate(token_input_->getOutputVector(vec_index), (*outputs_)[vec_index]);
}

void EmbeddingNode::summarize(std::ostream& summary, bool detailed) const {
  summary << token_input_->summaryName() << " -> " << summaryName() << ": (Embedding):";
  layer_->buildLayerSummary(summary);
  summary << "\n";
}

std::vector<std::shared_ptr<Node>> EmbeddingNode::getPredecessorsImpl() const {
  return {token_input_};
}

float* EmbeddingNode::getWeightsPtr() {
  return compiledLayer("getWeightsPtr.").getRawEmbeddingBlock().data();
}

float* EmbeddingNode::getWeightGradientsPtr() {
  EmbeddingLayer& layer = compiledLayer("getWeightGradientsPtr.");
  // Called first so the gradient block exists before its pointer is taken.
  layer.initOptimizer();
  return layer.getRawEmbeddingBlockGradient().data();
}

uint64_t EmbeddingNode::embeddingBlockSize() const {
  return compiledLayer("embeddingBlockSize.").embeddingBlockSize();
}

void EmbeddingNode::save(cereal::BinaryOutputArchive& archive) const {
  saveLayerNode(archive, token_input_);
}

void EmbeddingNode::load(cereal::BinaryInputArchive& archive) {
  // The layer part is read before the token input. Nothing is assigned until `checkLayerPart`
  // accepts the pair, so a failed load leaves the node as it was.
  LayerPart part = loadLayerPart(archive);
  auto token_input = loadNodeOfKindOrNull<Input>(archive, kClass, "token_input");
  checkLayerPart(part, token_input != nullptr, "token input");
  token_input_ = std::move(token_input);
  installLayerPart(std::move(part));
}

}  // namespace lumora::tarn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::EmbeddingNode, "lumora::tarn::EmbeddingNode")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::Node, lumora::tarn::EmbeddingNode)
