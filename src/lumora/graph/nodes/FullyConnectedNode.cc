/*
 * Wraps one FullyConnectedLayer as a graph node with a single predecessor. A constructor stores a
 * layer configuration, either dense or with autotuned sampling, and addPredecessor wires the
 * predecessor. compile then builds the layer from that configuration and the predecessor's output
 * dimension and drops the configuration. prepareForBatchProcessing allocates one output vector per
 * batch row. After that, forward and backpropagate move row vec_index from the predecessor's
 * output through the layer into this node's outputs, while the parameter, hash-table and file
 * methods reach the layer through compiledLayer and so fail before compile.
 */
#include "lumora/graph/nodes/FullyConnectedNode.h"

#include <cereal/access.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/graph/nodes/layer_node_utils.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"

namespace lumora::tarn {

namespace {

// Passed to LayerNode as the class name for error messages, and used to name this node when
// loading its predecessor.
constexpr const char* kClass = "FullyConnectedNode";
constexpr const char* kType = "fc";

// Builds a configuration for a sparsity in (0, 1]. When the dimension fits in uint32_t, the
// sampling is autotuned from dim and sparsity; otherwise a dense configuration is returned and the
// requested sparsity is not used.
std::unique_ptr<FullyConnectedLayerConfig> makeSparseConfig(uint64_t dim, float sparsity,
                                                            const std::string& activation) {
  // Autotuning takes logarithms and casts the sparsity to integers, so the range comes first.
  LUMORA_CHECK_ARG(sparsity > 0.0F && sparsity <= 1.0F,
                   "Layer sparsity must be in the range (0.0, 1.0].");
  std::shared_ptr<SamplingConfig> sampling;
  // Autotune takes a uint32_t, so a zero dimension or one above UINT32_MAX is not passed to it;
  // casting 2^32, for example, would give 0.
  if (dim > 0 && dim <= UINT32_MAX) {
    sampling = DWTASamplingConfig::autotune(static_cast<uint32_t>(dim), sparsity,
                                            /* experimental_autotune= */ false);
  } else {
    // Let the configuration report the dimension instead of the missing sampling.
    return std::make_unique<FullyConnectedLayerConfig>(dim, 1.0F, activation);
  }
  return std::make_unique<FullyConnectedLayerConfig>(dim, sparsity, activation, sampling);
}

}  // namespace

// Used by cereal when loading; load later installs either a layer or a configuration in place of
// the null one.
FullyConnectedNode::FullyConnectedNode() : LayerNode(kClass, kType, nullptr) {}

FullyConnectedNode::FullyConnectedNode(uint64_t dim, const std::string& activation)
    : LayerNode(kClass, kType,
                std::make_unique<FullyConnectedLayerConfig>(dim, 1.0F, activation)) {}

// The sparsity range check in makeSparseConfig runs while the base is being constructed, so a bad
// sparsity throws before any node exists.
FullyConnectedNode::FullyConnectedNode(uint64_t dim, float sparsity, const std::string& activation)
    : LayerNode(kClass, kType, makeSparseConfig(dim, sparsity, activation)) {}

std::shared_ptr<FullyConnectedNode> FullyConnectedNode::make(uint64_t dim,
                                                             const std::string& activation) {
  return std::make_shared<FullyConnectedNode>(dim, activation);
}

std::shared_ptr<FullyConnectedNode> FullyConnectedNode::make(uint64_t dim, float sparsity,
                                                             const std::string& activation) {
  return std::make_shared<FullyConnectedNode>(dim, sparsity, activation);
}

std::shared_ptr<FullyConnectedNode> FullyConnectedNode::addPredecessor(std::shared_ptr<Node> node) {
  // Throws on a null node, or on any state other than Constructed, which covers a second call; on
  // failure predecessor_ keeps its old value.
  setPredecessor(predecessor_, std::move(node), "predecessor",
                 "FullyConnectedNode expected to have exactly one predecessor, and "
                 "addPredecessor cannot be called twice.");
  // Returns the node itself so calls can be chained.
  return shared_from_this();
}

void FullyConnectedNode::compile() {
  // Compiling requires exactly the PredecessorsSet state; after this call layer_ is non-null, and
  // getState counts that as compiled.
  if (getState() != NodeState::PredecessorsSet) {
    throw NodeStateMachineError(
        "FullyConnectedNode can only be compiled once, after its predecessor is set.");
  }
  // The layer's input dimension is the predecessor's output dimension; sparse updates start
  // enabled and a bias is always used.
  layer_ = std::make_shared<FullyConnectedLayer>(*config_, predecessor_->outputDim(),
                                                 /* sparse_updates_disabled= */ false,
                                                 /* use_bias= */ true);
  // From here on, outputDim and getSparsity read the layer, because both test layer_ before
  // touching config_.
  config_.reset();
}

std::vector<std::shared_ptr<FullyConnectedLayer>>
FullyConnectedNode::getInternalFullyConnectedLayersImpl() const {
  return {layer_};
}

void FullyConnectedNode::prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) {
  // Outputs are sparse only when the batch asks for sparsity and the layer is actually sparse, so
  // a layer at sparsity 1.0 always gets dense outputs.
  const bool sparse = use_sparsity && layer_->sparsity() < 1.0F;
  const auto len = static_cast<uint32_t>(sparse ? layer_->sparseDim() : layer_->dim());
  // Replaces any earlier outputs; numNonzerosInOutput then reports this len, for example dim() for
  // a dense layer.
  outputs_.emplace(batch_size, len, /* dense= */ !sparse);
}

void FullyConnectedNode::forward(uint32_t vec_index, const TarnVector* labels) {
  // Only a training batch gives labels; its rows gather label insertions by their place.
  if (labels != nullptr) {
    layer_->forwardTraining(predecessor_->getOutputVector(vec_index), (*outputs_)[vec_index],
                            labels, vec_index);
  } else {
    layer_->forward(predecessor_->getOutputVector(vec_index), (*outputs_)[vec_index], nullptr);
  }
}

void FullyConnectedNode::backpropagate(uint32_t vec_index) {
  // A predecessor vector with gradients gets the error passed back into it; a vector without
  // gradients goes through backpropagateInputLayer instead.
  TarnVector& input = predecessor_->getOutputVector(vec_index);
  if (input.hasGradients()) {
    layer_->backpropagate(input, (*outputs_)[vec_index]);
  } else {
    layer_->backpropagateInputLayer(input, (*outputs_)[vec_index]);
  }
}

void FullyConnectedNode::summarize(std::ostream& summary, bool detailed) const {
  // Reads both the predecessor and the layer, so it is meant for a compiled node.
  summary << predecessor_->summaryName() << " -> " << summaryName() << " (FullyConnected): ";
  layer_->buildLayerSummary(summary, detailed);
}

uint32_t FullyConnectedNode::outputDim() const {
  // Reads the configuration before compile and the layer after it, narrowing the dimension to
  // uint32_t.
  return static_cast<uint32_t>(layer_ ? layer_->dim() : config_->dim());
}

float FullyConnectedNode::getSparsity() const {
  return layer_ ? layer_->sparsity() : config_->sparsity();
}

std::shared_ptr<FullyConnectedNode> FullyConnectedNode::setSparsity(float sparsity,
                                                                    bool rebuild_hash_tables,
                                                                    bool experimental_autotune) {
  // Each layer operation goes through compiledLayer, which throws NodeStateMachineError naming the
  // method when the node is not compiled.
  compiledLayer("setSparsity").setSparsity(sparsity, rebuild_hash_tables, experimental_autotune);
  return shared_from_this();
}

std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
FullyConnectedNode::getHashTable() const {
  return compiledLayer("getHashTable.").getHashTable();
}

void FullyConnectedNode::setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                                      std::shared_ptr<hashtable::SampledHashTable> hash_table) {
  compiledLayer("setHashTable.").setHashTable(std::move(hash_fn), std::move(hash_table));
}

float* FullyConnectedNode::getWeightsPtr() {
  return compiledLayer("getWeightsPtr.").weights().data();
}

float* FullyConnectedNode::getBiasesPtr() { return compiledLayer("getBiasesPtr.").biases().data(); }

float* FullyConnectedNode::getWeightGradientsPtr() {
  FullyConnectedLayer& layer = compiledLayer("getWeightGradientsPtr.");
  // Creates the optimizer state if it is missing, so weightOptimizer() can be dereferenced on the
  // next line.
  layer.initOptimizer();
  return layer.weightOptimizer()->gradients.data();
}

float* FullyConnectedNode::getBiasGradientsPtr() {
  FullyConnectedLayer& layer = compiledLayer("getBiasGradientsPtr.");
  layer.initOptimizer();
  return layer.biasOptimizer()->gradients.data();
}

// Writes only the layer, not the node name or the predecessor, as a cereal binary archive;
// loadParameters reads the same format.
void FullyConnectedNode::saveParameters(const std::string& filename) const {
  const FullyConnectedLayer& layer = compiledLayer("saveParameters.");
  saveFileAtomically(filename, [&layer](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    layer.save(archive);
  });
}

void FullyConnectedNode::loadParameters(const std::string& filename) {
  FullyConnectedLayer& current = compiledLayer("loadParameters.");
  std::ifstream in = openInputFile(filename, std::ios::binary);
  // Reads into a fresh layer, so a failed read or a mismatch leaves the current layer in place.
  auto loaded = std::make_shared<FullyConnectedLayer>();
  {
    archive::InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    loaded->load(archive);
  }
  auto mismatch = [](const std::string& field, const std::string& loaded_value,
                     const std::string& current_value) {
    return std::logic_error("Cannot load parameters from FullyConnected layer with " + field +
                            "=" + loaded_value + "into FullyConnected layer with " + field + "=" +
                            current_value + ".");
  };
  // Dimension, input dimension and activation must all match, so that the new weights fit this
  // node's place in the graph.
  if (loaded->dim() != current.dim()) {
    throw mismatch("dim", std::to_string(loaded->dim()), std::to_string(current.dim()));
  }
  if (loaded->inputDim() != current.inputDim()) {
    throw mismatch("input_dim", std::to_string(loaded->inputDim()),
                   std::to_string(current.inputDim()));
  }
  if (loaded->getActivationFunction() != current.getActivationFunction()) {
    throw std::logic_error(
        "Cannot load parameters from FullyConnected layer with activation =" +
        activationFunctionToStr(loaded->getActivationFunction()) +
        "into FullyConnected layer with activation=" +
        activationFunctionToStr(current.getActivationFunction()) + ".");
  }
  // A prepared node keeps its output vectors, which are sized by the sparse dimension.
  if (outputs_ && loaded->sparseDim() != current.sparseDim()) {
    throw mismatch("sparse_dim", std::to_string(loaded->sparseDim()),
                   std::to_string(current.sparseDim()));
  }
  // The node gives up the old layer only here, after every check has passed.
  layer_ = std::move(loaded);
}

void FullyConnectedNode::save(cereal::BinaryOutputArchive& archive) const {
  // Writes the name, the layer or configuration, then the predecessor; load reads them back in
  // this order.
  saveLayerNode(archive, predecessor_);
}

void FullyConnectedNode::load(cereal::BinaryInputArchive& archive) {
  LayerPart part = loadLayerPart(archive);
  auto predecessor = loadNodeOrNull(archive, kClass, "predecessor");
  checkLayerPart(part, predecessor != nullptr, "predecessor");
  // checkLayerPart has already rejected a layer without a predecessor, so predecessor is non-null
  // here. For example, a layer with input dim 784 under a predecessor whose output dim is 512 is
  // rejected.
  if (part.first != nullptr && part.first->inputDim() != predecessor->outputDim()) {
    throw std::runtime_error(
        "Unable to load FullyConnectedNode: the layer's input dim differs from the predecessor's "
        "output dim.");
  }
  // Members are set only after all checks pass.
  predecessor_ = std::move(predecessor);
  installLayerPart(std::move(part));
}

}  // namespace lumora::tarn

// Registers the class under a fixed name, so a Node pointer in an archive can be saved and
// restored as this type.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::FullyConnectedNode, "lumora::tarn::FullyConnectedNode")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::Node, lumora::tarn::FullyConnectedNode)
