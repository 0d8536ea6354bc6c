/*
 * Writes a compiled graph as one binary cereal archive and reads it back with checks done by hand
 * for the counts, the layer references and the loss, rather than relying on cereal's generic
 * loader. Saving writes all members in one archive call. Loading reads the same fields in the same
 * order, then checks node order and wiring, then collects the token readers. Layers are read not
 * as new objects but as references to layers the nodes already carry, so the nodes must be read
 * first. Failures raised through refuse are std::runtime_error messages that name the field.
 */
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/details/helpers.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <fmt/format.h>

#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/losses.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/LayerNormNode.h"
#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"

namespace lumora::tarn {

namespace {

// The class name that every refusal message carries.
constexpr const char* kClass = "TarnGraph";

// For example, refuse("nodes", "is empty") throws "Unable to load TarnGraph: field 'nodes' is
// empty."
[[noreturn]] void refuse(std::string_view field, std::string_view reason) {
  throw std::runtime_error(fmt::format("Unable to load {}: field '{}' {}.", kClass, field, reason));
}

/// A pointer count, checked against the bytes left (every pointer takes at least 4 bytes).
uint64_t loadPointerCount(cereal::BinaryInputArchive& archive, std::string_view field) {
  uint64_t count = 0;
  // The size tag reads the u64 count that cereal writes in front of a saved std::vector, so this
  // matches what saveToStream produced.
  archive(cereal::make_size_tag(count));
  archive::checkCount(count, 4, kClass, field);
  return count;
}

/**
 * Reads the loss in cereal's polymorphic layout (type id and, at its first use, the name; then
 * the object id and the object). The loss belongs to the graph alone, so a reference to an
 * earlier object is refused: cereal would hand back whatever object had that id.
 */
std::shared_ptr<LossFunction> loadLoss(cereal::BinaryInputArchive& archive) {
  uint32_t type_id = 0;
  archive(type_id);
  // Type id 0 is cereal's mark for a null polymorphic pointer; a null loss leaves the graph
  // uncompiled.
  if (type_id == 0) {
    return nullptr;
  }
  std::string type_name;
  // With the top bit set, this is the first use of the type in the archive and its name follows.
  // Registering the name lets later ids without the bit resolve to it.
  if ((type_id & cereal::detail::msb_32bit) != 0) {
    archive::loadString(archive, type_name, kClass, "loss");
    archive.registerPolymorphicName(type_id, type_name);
  } else {
    // An id whose name was never registered makes getPolymorphicName throw; that is turned into a
    // field-named refusal.
    try {
      type_name = archive.getPolymorphicName(type_id);
    } catch (const cereal::Exception&) {
      refuse("loss", "names a type id that was never read");
    }
  }
  uint32_t id = 0;
  archive(id);
  // An object id without the top bit is a reference to a pointer already read. Only a new object,
  // with the bit set, is accepted.
  if ((id & cereal::detail::msb_32bit) == 0) {
    refuse("loss", "refers to an object owned elsewhere");
  }
  std::shared_ptr<LossFunction> loss;
  // Only these five full type names are constructed. The first four read no further bytes from the
  // archive.
  if (type_name == "lumora::tarn::CategoricalCrossEntropyLoss") {
    loss = std::make_shared<CategoricalCrossEntropyLoss>();
  } else if (type_name == "lumora::tarn::BinaryCrossEntropyLoss") {
    loss = std::make_shared<BinaryCrossEntropyLoss>();
  } else if (type_name == "lumora::tarn::MeanSquaredError") {
    loss = std::make_shared<MeanSquaredError>();
  } else if (type_name == "lumora::tarn::WeightedMeanAbsolutePercentageErrorLoss") {
    loss = std::make_shared<WeightedMeanAbsolutePercentageErrorLoss>();
  } else if (type_name == "lumora::tarn::MarginBCE") {
    // MarginBCE is built through cereal's access and then reads its own fields from the archive.
    std::shared_ptr<MarginBCE> margin(cereal::access::construct<MarginBCE>());
    margin->load(archive);
    loss = margin;
  } else {
    refuse("loss", "names type '" + type_name + "', which is not a loss function");
  }
  // Registering the id lets any later reference with the same id resolve to this loss.
  archive.registerSharedPointer(id, loss);
  return loss;
}

}  // namespace

void TarnGraph::requireCompiledForSave() const {
  if (!isCompiled()) {
    throw NodeStateMachineError("Cannot save graph that is not compiled.");
  }
}

void TarnGraph::save(const std::string& path) const {
  // The check runs before the file is touched, so an uncompiled graph leaves the old file in
  // place. saveToStream repeats the check for direct callers.
  requireCompiledForSave();
  saveFileAtomically(path, [this](std::ostream& out) { saveToStream(out); });
}

void TarnGraph::saveToStream(std::ostream& out) const {
  requireCompiledForSave();
  cereal::BinaryOutputArchive archive(out);
  // The field order must match loadFromStream. The layers were already written inside the nodes,
  // so cereal writes them here only as ids of those objects, which is what loading expects.
  archive(nodes_, output_, inputs_, layers_, loss_, epoch_, train_steps_, trained_samples_);
}

std::shared_ptr<TarnGraph> TarnGraph::loadFromStream(std::istream& in) {
  archive::InputScope scope(in);
  std::shared_ptr<TarnGraph> graph(new TarnGraph());
  {
    cereal::BinaryInputArchive archive(in);
    const uint64_t num_nodes = loadPointerCount(archive, "nodes");
    graph->nodes_.reserve(num_nodes);
    for (uint64_t j = 0; j < num_nodes; j++) {
      // Null nodes are refused, so nodes_ never holds null.
      auto node = loadNodeOrNull(archive, kClass, "nodes");
      if (node == nullptr) {
        archive::throwNullPointer(kClass, "nodes");
      }
      graph->nodes_.push_back(std::move(node));
    }
    // A null output is not refused here; it fails later because nodes_ must be non-empty and its
    // last element is non-null.
    graph->output_ = loadNodeOrNull(archive, kClass, "output");

    const uint64_t num_inputs = loadPointerCount(archive, "inputs");
    graph->inputs_.reserve(num_inputs);
    for (uint64_t j = 0; j < num_inputs; j++) {
      auto input = loadNodeOfKindOrNull<Input>(archive, kClass, "inputs");
      if (input == nullptr) {
        archive::throwNullPointer(kClass, "inputs");
      }
      graph->inputs_.push_back(std::move(input));
    }

    // The layers are the nodes' own: only references to objects already read are valid. They
    // are compared by address with the nodes' layers before anything uses them.
    std::vector<std::shared_ptr<FullyConnectedLayer>> expected;
    for (const auto& node : graph->nodes_) {
      // Nodes are required to be compiled before their layers are asked for, and
      // verifyLoadedStructure checks this again.
      if (node->getState() != NodeState::Compiled) {
        refuse("nodes", "holds a node that is not compiled");
      }
      for (auto& layer : node->getInternalFullyConnectedLayers()) {
        expected.push_back(std::move(layer));
      }
    }
    const uint64_t num_layers = loadPointerCount(archive, "internalFullyConnectedLayers");
    // The count must equal the number of layers the nodes hold, with no extras or omissions.
    if (num_layers != expected.size()) {
      refuse("internalFullyConnectedLayers", "does not list the layers of the graph's nodes");
    }
    for (uint64_t j = 0; j < num_layers; j++) {
      uint32_t id = 0;
      archive(id);
      // Id 0 would be null and a set top bit would be a new object, so each entry must be a
      // reference to an object already read.
      if (id == 0 || (id & cereal::detail::msb_32bit) != 0) {
        refuse("internalFullyConnectedLayers", "does not list the layers of the graph's nodes");
      }
      auto object = archive::loadSharedPointerReference(archive, id, kClass,
                                                        "internalFullyConnectedLayers", nullptr);
      // The comparison is by position: entry j must be the j-th layer collected from the nodes in
      // node order.
      if (object.get() != static_cast<void*>(expected[j].get())) {
        refuse("internalFullyConnectedLayers", "does not list the layers of the graph's nodes");
      }
    }
    // The stored pointers are the nodes' own, which equal the archive's objects by address.
    graph->layers_ = std::move(expected);

    graph->loss_ = loadLoss(archive);
    // The counters come last, in the order saveToStream writes them.
    archive(graph->epoch_, graph->train_steps_, graph->trained_samples_);
  }
  // The structure is checked only after every field is read.
  graph->verifyLoadedStructure();
  // Token readers are collected from the loaded nodes so that token checks can run during
  // training.
  graph->collectTokenReaders();
  return graph;
}

void TarnGraph::verifyLoadedStructure() const {
  if (nodes_.empty()) {
    refuse("nodes", "is empty");
  }
  // This also refuses a null output, since nodes_ is non-empty and holds no nulls.
  if (output_ != nodes_.back()) {
    refuse("output", "is not the last node");
  }
  std::unordered_set<const Node*> listed_inputs;
  for (const auto& input : inputs_) {
    // A false second value from insert means the same input is listed twice.
    if (input->getState() != NodeState::Compiled || !listed_inputs.insert(input.get()).second) {
      refuse("inputs", "holds an uncompiled or repeated input");
    }
  }
  std::unordered_set<const Node*> earlier;
  for (const auto& node : nodes_) {
    // Input nodes belong only in inputs_, never in the execution list.
    if (node->isInputNode()) {
      refuse("nodes", "holds an input node");
    }
    if (node->getState() != NodeState::Compiled) {
      refuse("nodes", "holds a node that is not compiled");
    }
    // A non-input predecessor must already be in earlier, so each node reads only nodes before it.
    // A node that lists itself fails because it is inserted after this check.
    for (const auto& predecessor : node->getPredecessors()) {
      const bool known = predecessor->isInputNode() ? listed_inputs.count(predecessor.get()) > 0
                                                    : earlier.count(predecessor.get()) > 0;
      if (!known) {
        refuse("nodes", "holds a predecessor that is neither an earlier node nor a listed input");
      }
    }
    if (auto* fc = dynamic_cast<FullyConnectedNode*>(node.get())) {
      // The first predecessor is the layer's input. For example, a layer with inputDim 128 after a
      // predecessor with outputDim 64 is refused.
      if (fc->layer()->inputDim() != fc->getPredecessors().front()->outputDim()) {
        refuse("nodes", "holds a fully connected layer whose input_dim differs from its input");
      }
    }
    if (dynamic_cast<LayerNormNode*>(node.get()) != nullptr &&
        node->getPredecessors().front()->isInputNode()) {
      refuse("nodes", "holds a layer normalization directly after an input");
    }
    // A node listed twice passes the predecessor check the second time and is caught here.
    if (!earlier.insert(node.get()).second) {
      refuse("nodes", "holds a node twice");
    }
  }
}

}  // namespace lumora::tarn
