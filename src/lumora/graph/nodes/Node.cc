/*
 * Implements the checks that every node kind shares: each guarded call asks the kind for its
 * derived state, raises NodeStateMachineError when that state is too early, and only then forwards
 * to the kind's Impl hook. deriveState turns a kind's three flags into one of four states, so no
 * kind stores a state of its own. saveBase and loadBase handle the single base field, the optional
 * name, for the kinds' own save and load.
 */
#include "lumora/graph/nodes/Node.h"

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/string.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

bool isCompiledState(NodeState state) {
  return state == NodeState::Compiled || state == NodeState::PreparedForBatchProcessing;
}

// A static empty string, so that summaryName can return a reference even when the node has no
// name.
const std::string kNoName;

}  // namespace

// Every node leaves the loaded-node registry here, so a later object at the same address is never
// taken for a completely loaded node.
Node::~Node() { unregisterLoadedNode(this); }

const std::string& Node::name() const {
  if (!isCompiledState(getState())) {
    throw NodeStateMachineError("Can only get the name of a node after compiling");
  }
  // A node compiled outside a graph may have no name yet.
  return summaryName();
}

const std::string& Node::summaryName() const { return name_ ? *name_ : kNoName; }

uint32_t Node::numNonzerosInOutput() const {
  if (getState() != NodeState::PreparedForBatchProcessing) {
    throw NodeStateMachineError(
        "Must call prepareForBatchProcessing before calling numNonzerosInOutput.");
  }
  return numNonzerosInOutputImpl();
}

std::vector<std::shared_ptr<FullyConnectedLayer>> Node::getInternalFullyConnectedLayers() const {
  if (!isCompiledState(getState())) {
    throw NodeStateMachineError(
        "Cannot call getInternalFullyConnectedLayers before calling compile.");
  }
  return getInternalFullyConnectedLayersImpl();
}

std::vector<std::shared_ptr<Node>> Node::getPredecessors() const {
  if (getState() == NodeState::Constructed) {
    throw NodeStateMachineError(
        "Cannot get the predecessors for this layer because they have not been set yet");
  }
  return getPredecessorsImpl();
}

void Node::prepareForBatchProcessing(uint32_t batch_size, bool use_sparsity) {
  if (!isCompiledState(getState())) {
    throw NodeStateMachineError("Cannot call prepareForBatchProcessing before calling compile.");
  }
  prepareForBatchProcessingImpl(batch_size, use_sparsity);
  // A batch size of 0 returns right after the hook, skipping both the state check and the
  // output-length check below.
  if (batch_size == 0) {
    return;
  }
  if (getState() != NodeState::PreparedForBatchProcessing) {
    throw NodeStateMachineError(
        "Must call prepareForBatchProcessing before calling numNonzerosInOutput.");
  }
  // Calls the hook directly because the state was checked just above; an output length of 0 would
  // leave every sample's vector with no entries.
  if (numNonzerosInOutputImpl() == 0) {
    throw std::runtime_error(
        "Node: '" + summaryName() +
        "' allocated with output dimension=0. Please check that the the dimensions of nodes are "
        "nonzero, and that the dimension will be nonzero after applying sparsity.");
  }
}

// Only the four cumulative combinations are valid, with each flag implying the earlier ones; for
// example, compiled without predecessors set raises with invalid_state_text.
NodeState Node::deriveState(bool predecessors_set, bool compiled, bool prepared,
                            const char* invalid_state_text) {
  if (!predecessors_set && !compiled && !prepared) {
    return NodeState::Constructed;
  }
  if (predecessors_set && !compiled && !prepared) {
    return NodeState::PredecessorsSet;
  }
  if (predecessors_set && compiled && !prepared) {
    return NodeState::Compiled;
  }
  if (predecessors_set && compiled && prepared) {
    return NodeState::PreparedForBatchProcessing;
  }
  throw NodeStateMachineError(invalid_state_text);
}

template <class Archive>
void Node::saveBase(Archive& archive) const {
  uint8_t absent = name_ ? 0 : 1;
  archive(absent);
  if (name_) {
    archive(*name_);
  }
}

template <class Archive>
void Node::loadBase(Archive& archive) {
  uint8_t absent = 0;
  archive(absent);
  // Only 0 (a name follows) and 1 (no name) are valid presence bytes; any other value is refused
  // before any string is read.
  if (absent > 1) {
    throw std::runtime_error(
        fmt::format("Unable to load Node: bad name presence byte {}.", absent));
  }
  if (absent == 1) {
    name_.reset();
    return;
  }
  std::string name;
  archive::loadString(archive, name, "Node", "name");
  name_ = std::move(name);
}

// Explicit instantiations for the plain and portable binary archives, since the template bodies
// exist only in this file.
template void Node::saveBase(cereal::BinaryOutputArchive&) const;
template void Node::loadBase(cereal::BinaryInputArchive&);
template void Node::saveBase(cereal::PortableBinaryOutputArchive&) const;
template void Node::loadBase(cereal::PortableBinaryInputArchive&);

}  // namespace lumora::tarn
