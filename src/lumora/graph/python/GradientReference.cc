/*
 * Exposes every trainable array of a graph as one flat float vector for gradient exchange. The
 * constructor rejects parameter nodes other than embedding and fully connected ones, prepares
 * their optimizer state and fixes the total length. segments() walks the nodes in graph order on
 * each call, so getGradients and setGradients see the arrays at their current addresses.
 * checkedSegments refuses the copy when those arrays no longer add up to the fixed length.
 */
#include "lumora/graph/python/GradientReference.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Node.h"
#include "lumora/module/Check.h"

namespace lumora::tarn::python {

namespace {

// Turns a mismatch between a node's reported type string and its actual class into a runtime_error
// naming that string, instead of dereferencing a null pointer.
template <class Kind>
Kind& castNode(Node& node, const std::string& type) {
  auto* kind = dynamic_cast<Kind*>(&node);
  if (kind == nullptr) {
    throw std::runtime_error("Dynamic casting failed for " + type);
  }
  return *kind;
}

}  // namespace

GradientReference::GradientReference(std::shared_ptr<TarnGraph> graph) : graph_(std::move(graph)) {
  LUMORA_CHECK_ARG(graph_ != nullptr, "A gradient reference needs a model.");
  for (const auto& node : graph_->nodes()) {
    if (!node->hasParameters()) {
      continue;
    }
    const std::string type = node->type();
    // Checked here as well as in segments() so that an unsupported node fails at construction
    // rather than on the first copy.
    if (type != "embedding" && type != "fc") {
      throw std::invalid_argument("Gradient sharing logic is not implemented for " + type);
    }
    node->initOptimizer();
  }
  // For a fully connected node of dim 10 fed by a 20-wide predecessor, this adds 10 bias plus 200
  // weight gradients, 210 floats.
  for (const Segment& segment : segments()) {
    num_gradients_ += segment.size;
  }
}

std::vector<GradientReference::Segment> GradientReference::segments() const {
  std::vector<Segment> result;
  for (const auto& node : graph_->nodes()) {
    if (!node->hasParameters()) {
      continue;
    }
    const std::string type = node->type();
    if (type == "embedding") {
      auto& embedding = castNode<EmbeddingNode>(*node, type);
      float* data = embedding.getWeightGradientsPtr();
      result.push_back({data, embedding.layer()->getRawEmbeddingBlockGradient().size()});
    } else if (type == "fc") {
      auto& fc = castNode<FullyConnectedNode>(*node, type);
      const uint64_t dim = fc.outputDim();
      const uint64_t input_dim = fc.getPredecessors().front()->outputDim();
      result.push_back({fc.getBiasGradientsPtr(), dim});
      result.push_back({fc.getWeightGradientsPtr(), dim * input_dim});
    } else {
      throw std::invalid_argument("Gradient sharing logic is not implemented for " + type);
    }
  }
  return result;
}

std::vector<GradientReference::Segment> GradientReference::checkedSegments() const {
  std::vector<Segment> result = segments();
  uint64_t total = 0;
  for (const Segment& segment : result) {
    total += segment.size;
  }
  LUMORA_CHECK_STATE(total == num_gradients_,
                     "The model's parameters changed size since its gradient reference was made.");
  return result;
}

void GradientReference::getGradients(float* destination) const {
  for (const Segment& segment : checkedSegments()) {
    // destination must hold numGradients() floats; the segments are written back to back.
    std::copy_n(segment.data, segment.size, destination);
    destination += segment.size;
  }
}

void GradientReference::setGradients(const float* values, uint64_t length) const {
  // The length is checked before checkedSegments, and both checks come before the first copy, so a
  // rejected call writes nothing.
  if (length != num_gradients_) {
    throw std::invalid_argument(fmt::format(
        "Expected {} gradients in set_gradients, but received {}.", num_gradients_, length));
  }
  for (const Segment& segment : checkedSegments()) {
    std::copy_n(values, segment.size, segment.data);
    values += segment.size;
  }
}

}  // namespace lumora::tarn::python
