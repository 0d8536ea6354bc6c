/*
 * Joins the outputs of two or more other nodes side by side into one output. setConcatenatedNodes
 * fixes the inputs and their neuron offsets once, and compile marks the node ready.
 * prepareForBatchProcessingImpl sizes the batch output, which is dense only when every input is
 * dense. forward copies each input into its segment, shifting sparse ids by the input's neuron
 * offset, and backpropagate adds each segment's gradients back into its input. The node's state
 * follows from which of the three pieces are set.
 */
#include "lumora/graph/nodes/ConcatenateNode.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

constexpr const char* kClass = "ConcatenateNode";

NodeStateMachineError sumTooLarge(uint64_t sum) {
  return NodeStateMachineError("Sum of input node dimensions must be less than UINT32_MAX: " +
                               std::to_string(UINT32_MAX) + ", but was " + std::to_string(sum));
}

}  // namespace

std::shared_ptr<ConcatenateNode> ConcatenateNode::setConcatenatedNodes(
    const std::vector<std::shared_ptr<Node>>& nodes) {
  // Inputs can be set only in the Constructed state, so a second call throws.
  if (getState() != NodeState::Constructed) {
    throw NodeStateMachineError(
        "Have already set the incoming concatenated nodes for this concatenation layer");
  }
  if (nodes.size() < 2) {
    throw GraphCompilationFailure("Must concatenate at least two nodes, found " +
                                  std::to_string(nodes.size()));
  }
  for (const auto& node : nodes) {
    LUMORA_CHECK_ARG(node != nullptr, "ConcatenateNode cannot concatenate a null node.");
    if (node->isInputNode()) {
      throw GraphCompilationFailure("Cannot directly concatenate with an input node");
    }
  }
  // Offsets are running sums of the output dims starting at 0: inputs of 10, 20 and 5 give 0, 10,
  // 30, 35 and a total of 35.
  std::vector<uint32_t> offsets{0};
  // The sum is kept in 64 bits so the check below sees the true total rather than a wrapped one.
  uint64_t sum = 0;
  for (const auto& node : nodes) {
    sum += node->outputDim();
    offsets.push_back(static_cast<uint32_t>(sum));
  }
  if (sum > UINT32_MAX) {
    throw sumTooLarge(sum);
  }
  // State is stored only after every check passes, so a failing call leaves the node unchanged.
  concatenation_ = ConcatenationState{nodes, std::move(offsets), static_cast<uint32_t>(sum)};
  return shared_from_this();
}

uint32_t ConcatenateNode::outputDim() const {
  if (!concatenation_) {
    throw NodeStateMachineError(
        "Cannot get the output dim for this concatenation layer because the incoming "
        "concatenated nodes have not been set yet");
  }
  return concatenation_->total_dim;
}

std::vector<uint32_t> ConcatenateNode::neuronOffsets() const {
  // Returns an empty list before the inputs are set, unlike outputDim, which throws.
  return concatenation_ ? concatenation_->neuron_offsets : std::vector<uint32_t>{};
}

void ConcatenateNode::compile() {
  if (!concatenation_) {
    throw NodeStateMachineError(
        "Cannot compile this concatenation layer before its concatenated nodes are set.");
  }
  compiled_ = true;
}

void ConcatenateNode::prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) {
  const auto& nodes = concatenation_->nodes;
  bool sparse = false;
  // A single input with fewer nonzeros than its dimension makes the whole output sparse, and that
  // throws when use_sparsity is false.
  for (const auto& node : nodes) {
    if (node->numNonzerosInOutput() < node->outputDim()) {
      if (!use_sparsity) {
        throw NodeStateMachineError(
            "Input to concatenation contains a sparse vector but use_sparsity in this call to "
            "prepareForBatchProcessing is false.");
      }
      sparse = true;
      break;
    }
  }
  // Each slot takes the nonzero count when the output is sparse and the full dim when it is dense.
  // With dims 10 and 20, where only the second keeps 4 nonzeros, the offsets are 0, 10 and 14.
  std::vector<uint32_t> positional_offsets{0};
  uint64_t sum = 0;
  for (const auto& node : nodes) {
    sum += sparse ? node->numNonzerosInOutput() : node->outputDim();
    positional_offsets.push_back(static_cast<uint32_t>(sum));
  }
  if (sum > UINT32_MAX) {
    throw sumTooLarge(sum);
  }
  OutputBatch outputs(batch_size, static_cast<uint32_t>(sum), /* dense= */ !sparse);
  if (sparse) {
    // Dense segments keep these ids for every sample; sparse ones are overwritten per sample.
    for (uint32_t i = 0; i < batch_size; i++) {
      // In that example the first segment holds ids 0 to 9, and the second's four slots hold 10 to
      // 13 until forward rewrites them.
      uint32_t* ids = outputs[i].active_neurons;
      for (size_t j = 0; j < nodes.size(); j++) {
        const uint32_t start = positional_offsets[j];
        const uint32_t length = positional_offsets[j + 1] - start;
        const uint32_t neuron_offset = concatenation_->neuron_offsets[j];
        for (uint32_t k = 0; k < length; k++) {
          ids[start + k] = neuron_offset + k;
        }
      }
    }
  }
  // emplace replaces any earlier batch state, so the node can be prepared again with a new batch
  // size.
  batch_state_.emplace(BatchState{std::move(positional_offsets), std::move(outputs)});
}

void ConcatenateNode::forward(uint32_t vec_index, const TarnVector* labels) {
  TarnVector& output = batch_state_->outputs[vec_index];
  const auto& nodes = concatenation_->nodes;
  const uint32_t* positions = batch_state_->positional_offsets.data();
  for (size_t j = 0; j < nodes.size(); j++) {
    const TarnVector& input = nodes[j]->getOutputVector(vec_index);
    const uint32_t start = positions[j];
    std::memcpy(output.activations + start, input.activations, input.len * sizeof(float));
    // Dense inputs keep the ids written at preparation. Sparse ids are shifted, so id 7 of the
    // second input in the example becomes 17.
    if (!input.isDense() && input.len > 0) {
      const uint32_t neuron_offset = concatenation_->neuron_offsets[j];
      const uint32_t* ids = input.active_neurons;
      uint32_t* out_ids = output.active_neurons + start;
      for (uint32_t k = 0; k < input.len; k++) {
        out_ids[k] = ids[k] + neuron_offset;
      }
    }
  }
}

void ConcatenateNode::backpropagate(uint32_t vec_index) {
  const TarnVector& output = batch_state_->outputs[vec_index];
  const auto& nodes = concatenation_->nodes;
  const uint32_t* positions = batch_state_->positional_offsets.data();
  for (size_t j = 0; j < nodes.size(); j++) {
    TarnVector& input = nodes[j]->getOutputVector(vec_index);
    if (!input.hasGradients()) {
      continue;
    }
    const float* gradients = output.gradients + positions[j];
    float* input_gradients = input.gradients;
    const uint32_t length = positions[j + 1] - positions[j];
#pragma omp simd
    for (uint32_t k = 0; k < length; k++) {
      // Gradients are added rather than assigned, so an input that also feeds other nodes keeps
      // their contributions.
      input_gradients[k] += gradients[k];
    }
  }
}

void ConcatenateNode::summarize(std::ostream& summary, bool detailed) const {
  summary << "(";
  const auto& nodes = concatenation_->nodes;
  for (size_t j = 0; j < nodes.size(); j++) {
    summary << (j == 0 ? "" : ", ") << nodes[j]->summaryName();
  }
  summary << ") -> " << summaryName() << " (Concatenate)\n";
}

NodeState ConcatenateNode::getState() const {
  // The three flags and the message for an invalid combination are passed to deriveState.
  return deriveState(concatenation_.has_value(), compiled_, batch_state_.has_value(),
                     "ConcatenateNode is in an invalid internal state");
}

void ConcatenateNode::save(cereal::BinaryOutputArchive& archive) const {
  saveBase(archive);
  // The layout is an absent flag (1 when there are no inputs), then the inputs, offsets and total,
  // then the compiled flag; batch state is never saved.
  uint8_t absent = concatenation_ ? 0 : 1;
  archive(absent);
  if (concatenation_) {
    archive(concatenation_->nodes, concatenation_->neuron_offsets, concatenation_->total_dim);
  }
  archive(compiled_);
}

void ConcatenateNode::load(cereal::BinaryInputArchive& archive) {
  loadBase(archive);
  std::optional<ConcatenationState> concatenation;
  if (!archive::loadBool(archive, kClass, "concatenation_absent")) {
    uint64_t count = 0;
    archive(cereal::make_size_tag(count));
    // Every pointer takes at least four bytes.
    archive::checkCount(count, 4, kClass, "nodes");
    ConcatenationState state;
    state.nodes.reserve(count);
    for (uint64_t j = 0; j < count; j++) {
      auto node = loadNodeOrNull(archive, kClass, "nodes");
      if (node == nullptr) {
        archive::throwNullPointer(kClass, "nodes");
      }
      state.nodes.push_back(std::move(node));
    }
    archive::loadVector(archive, state.neuron_offsets, kClass, "neuron_offsets");
    archive(state.total_dim);
    // These are the rules setConcatenatedNodes produces: at least two non-input nodes, and offsets
    // that start at 0 and step by each node's output dim up to the total.
    bool consistent = state.nodes.size() >= 2 &&
                      state.neuron_offsets.size() == state.nodes.size() + 1 &&
                      state.neuron_offsets[0] == 0 &&
                      state.neuron_offsets.back() == state.total_dim;
    for (size_t j = 0; consistent && j < state.nodes.size(); j++) {
      consistent = !state.nodes[j]->isInputNode() &&
                   static_cast<uint64_t>(state.neuron_offsets[j]) + state.nodes[j]->outputDim() ==
                       state.neuron_offsets[j + 1];
    }
    if (!consistent) {
      throw std::runtime_error(
          "Unable to load ConcatenateNode: the neuron offsets do not match the nodes.");
    }
    concatenation = std::move(state);
  }
  bool compiled = archive::loadBool(archive, kClass, "compiled");
  if (compiled && !concatenation) {
    throw std::runtime_error("Unable to load ConcatenateNode: compiled without its nodes.");
  }
  // This node's own fields are assigned only after everything is read and checked.
  concatenation_ = std::move(concatenation);
  compiled_ = compiled;
  // Batch state is dropped, so the node must be prepared again after loading.
  batch_state_.reset();
  registerLoadedNode(this, typeid(*this));
}

}  // namespace lumora::tarn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::ConcatenateNode, "lumora::tarn::ConcatenateNode")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::Node, lumora::tarn::ConcatenateNode)
