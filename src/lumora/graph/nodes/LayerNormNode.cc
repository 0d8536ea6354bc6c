/*
 * Normalizes each predecessor output row over its stored values, with gamma and beta taken from
 * the configuration's regularizer values (defaults 1 and 0). addPredecessor, compile and
 * prepareForBatchProcessing must run in that order, and the state is derived from the predecessor,
 * the compiled flag and the outputs. forward computes the mean and standard deviation of each
 * input row and writes the scaled values into the same positions of its own output. backpropagate
 * recomputes those moments and adds a per-position gradient into the predecessor's vector.
 */
#include "lumora/graph/nodes/LayerNormNode.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

constexpr const char* kClass = "LayerNormNode";

/// Mean and population standard deviation of `n` values, in two passes.
struct Moments {
  float mean;
  float stddev;
};

// Requires n > 0, which both callers check, and divides by n rather than n - 1. Example: {1, 3}
// gives mean 2, squares 2 and stddev 1.
Moments computeMoments(const float* x, uint32_t n) {
  float sum = 0.0F;
#pragma omp simd reduction(+ : sum)
  for (uint32_t k = 0; k < n; k++) {
    sum += x[k];
  }
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0F;
#pragma omp simd reduction(+ : squares)
  for (uint32_t k = 0; k < n; k++) {
    const float centered = x[k] - mean;
    squares += centered * centered;
  }
  return {mean, std::sqrt(squares / static_cast<float>(n))};
}

}  // namespace

// Default configuration, which is also the starting point before load.
LayerNormNode::LayerNormNode() : config_(std::make_shared<NormalizationLayerConfig>()) {}

LayerNormNode::LayerNormNode(const NormalizationLayerConfig& config)
    : config_(std::make_shared<NormalizationLayerConfig>(config)) {}

LayerNormNode::~LayerNormNode() = default;

std::shared_ptr<LayerNormNode> LayerNormNode::make() { return std::make_shared<LayerNormNode>(); }

std::shared_ptr<LayerNormNode> LayerNormNode::make(const NormalizationLayerConfig& config) {
  return std::make_shared<LayerNormNode>(config);
}

std::shared_ptr<LayerNormNode> LayerNormNode::addPredecessor(std::shared_ptr<Node> node) {
  LUMORA_CHECK_ARG(node != nullptr, "LayerNormNode cannot take a null predecessor.");
  if (predecessor_ != nullptr) {
    throw NodeStateMachineError(
        "Predecessor Node has already been set for this Normalization Layer. ");
  }
  // A node that is already compiled or prepared cannot be wired, even while its predecessor is
  // null.
  if (compiled_ || outputs_) {
    throw NodeStateMachineError("LayerNormNode is in an invalid internal state");
  }
  predecessor_ = std::move(node);
  return shared_from_this();
}

uint32_t LayerNormNode::outputDim() const {
  if (predecessor_ == nullptr) {
    throw NodeStateMachineError(
        "Cannot get the output dim of this normalization layer because its predecessor has not "
        "been set yet");
  }
  return predecessor_->outputDim();
}

void LayerNormNode::compile() {
  if (predecessor_ == nullptr) {
    throw NodeStateMachineError(
        "Cannot compile this normalization layer before its predecessor is set.");
  }
  // Rejected at compile time because backpropagate returns without work on vectors that have no
  // gradients.
  if (predecessor_->isInputNode()) {
    throw GraphCompilationFailure(
        "A LayerNormalization node cannot directly follow an input node, whose vectors carry no "
        "gradients.");
  }
  compiled_ = true;
}

void LayerNormNode::prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) {
  const uint32_t len = predecessor_->numNonzerosInOutput();
  // The output length follows the predecessor's nonzero count, and the output is dense only when
  // that count equals the predecessor's full dimension.
  outputs_.emplace(batch_size, len, /* dense= */ len == predecessor_->outputDim());
}

void LayerNormNode::forward(uint32_t vec_index, const TarnVector* labels) {
  const TarnVector& input = predecessor_->getOutputVector(vec_index);
  TarnVector& output = (*outputs_)[vec_index];
  const uint32_t n = input.len;
  // An empty row leaves the output as prepared, and it would make computeMoments divide by zero.
  if (n == 0) {
    return;
  }
  const Moments moments = computeMoments(input.activations, n);
  const float scale = config_->gammaRegularizer().value_or(1.0F);
  const float center = config_->betaRegularizer().value_or(0.0F);
  // Epsilon keeps the division finite for a constant row, whose stddev is 0.
  const float inverse = 1.0F / (moments.stddev + config_->epsilon());
  const float* x = input.activations;
  float* y = output.activations;
#pragma omp simd
  for (uint32_t k = 0; k < n; k++) {
    // Example with gamma 1, beta 0 and epsilon 0: inputs {1, 3} give mean 2, stddev 1 and outputs
    // {-1, 1}.
    y[k] = scale * ((x[k] - moments.mean) * inverse + center);
  }
  // A sparse output keeps the input's neuron ids at the same positions, because values are written
  // position by position.
  if (!input.isDense()) {
    std::memcpy(output.active_neurons, input.active_neurons, n * sizeof(uint32_t));
  }
}

void LayerNormNode::backpropagate(uint32_t vec_index) {
  TarnVector& input = predecessor_->getOutputVector(vec_index);
  const TarnVector& output = (*outputs_)[vec_index];
  const uint32_t n = input.len;
  // Nothing flows back for an empty row or for a predecessor vector without gradient storage.
  if (n == 0 || !input.hasGradients()) {
    return;
  }
  // Moments are recomputed from the input rather than stored by forward, so the input activations
  // must be unchanged since forward.
  const Moments moments = computeMoments(input.activations, n);
  const float gamma = config_->gammaRegularizer().value_or(1.0F);
  const float nf = static_cast<float>(n);
  const float s = moments.stddev;
  const float d = s + config_->epsilon();
  const float numerator_scale = (nf - 1.0F) * gamma;
  const float nsd = nf * s * d;
  // The small constant keeps the reciprocal finite when stddev is 0.
  const float inverse_denominator = 1.0F / (nf * nf * s * d * d + 1e-8F);
  const float* x = input.activations;
  const float* output_gradients = output.gradients;
  float* gradients = input.gradients;
  // Each position gets gradient only from its own output position. A zero factor or output
  // gradient adds nothing (not even the NaN of 0 × inf).
#pragma omp simd
  for (uint32_t k = 0; k < n; k++) {
    const float centered = x[k] - moments.mean;
    // Worked example with n 2, gamma 1, epsilon 0 and inputs {1, 3}: s = d = 1, nsd = 2, centered
    // squared = 1 and the inverse denominator is about 1/4, so factor is about (2 - 1) / 4 = 0.25
    // at both positions.
    const float factor = numerator_scale * (nsd - centered * centered) * inverse_denominator;
    const float g = output_gradients[k];
    gradients[k] += (factor != 0.0F && g != 0.0F) ? g * factor : 0.0F;
  }
}

void LayerNormNode::summarize(std::ostream& summary, bool detailed) const {
  summary << predecessor_->summaryName() << " -> " << summaryName() << " (LayerNorm) ";
  if (detailed) {
    summary << ", epsilon=" << config_->epsilon()
            << ", beta_regularizer=" << config_->betaRegularizer().value_or(0.0F)
            << ", gamma_regularizer=" << config_->gammaRegularizer().value_or(1.0F) << ")";
  }
  summary << "\n";
}

NodeState LayerNormNode::getState() const {
  return deriveState(predecessor_ != nullptr, compiled_, outputs_.has_value(),
                     "LayerNormNode is in an invalid internal state");
}

void LayerNormNode::save(cereal::BinaryOutputArchive& archive) const {
  // Writes the base, configuration, predecessor and compiled flag, and load reads them in the same
  // order; the outputs are not saved.
  saveBase(archive);
  archive(config_);
  archive(predecessor_);
  archive(compiled_);
}

void LayerNormNode::load(cereal::BinaryInputArchive& archive) {
  loadBase(archive);
  auto config = loadOwnedPointer<NormalizationLayerConfig>(archive, kClass, "config");
  if (config == nullptr) {
    archive::throwNullPointer(kClass, "config");
  }
  auto predecessor = loadNodeOrNull(archive, kClass, "predecessor");
  const bool compiled = archive::loadBool(archive, kClass, "compiled");
  if (compiled && predecessor == nullptr) {
    throw std::runtime_error("Unable to load LayerNormNode: compiled without a predecessor.");
  }
  // Members change only after every read and check succeeds, and outputs are dropped, so a loaded
  // node must be prepared again.
  config_ = std::move(config);
  predecessor_ = std::move(predecessor);
  compiled_ = compiled;
  outputs_.reset();
  registerLoadedNode(this, typeid(*this));
}

}  // namespace lumora::tarn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::LayerNormNode, "lumora::tarn::LayerNormNode")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::Node, lumora::tarn::LayerNormNode)
