/*
 * Keeps the process-wide set of completely loaded nodes, keyed by address and recording each
 * node's dynamic type. Every access holds one mutex. Loaders consult the set so that a node
 * pointer is accepted only when it names such a node.
 */
#include "lumora/graph/nodes/node_archive.h"

#include <cereal/types/polymorphic.hpp>
#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "lumora/graph/nodes/Node.h"

namespace lumora::tarn {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, std::type_index> nodes;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: nodes may die at exit
  return *instance;
}

}  // namespace

void registerLoadedNode(const Node* node, const std::type_info& type) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // insert_or_assign overwrites any entry still held under the same address, keeping the latest
  // type.
  r.nodes.insert_or_assign(static_cast<const void*>(node), std::type_index(type));
}

void unregisterLoadedNode(const Node* node) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.nodes.erase(static_cast<const void*>(node));
}

bool isLoadedNode(const void* address, const std::type_info* type) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto entry = r.nodes.find(address);
  // A null type accepts any type; otherwise the recorded dynamic type must match exactly, so a
  // base or derived class does not count.
  return entry != r.nodes.end() && (type == nullptr || entry->second == std::type_index(*type));
}

void requireLoadedNode(const Node* node, std::string_view class_name, std::string_view field) {
  // A null pointer passes, matching the null-allowed fields that loadNodeOrNull reads.
  if (node != nullptr && !isLoadedNode(node, nullptr)) {
    throw std::runtime_error(fmt::format(
        "Unable to load {}: field '{}' refers to a node that is not completely read (a cycle or a "
        "corrupted reference).",
        class_name, field));
  }
}

std::shared_ptr<Node> loadNodeOrNull(cereal::BinaryInputArchive& archive,
                                     std::string_view class_name, std::string_view field) {
  auto node = archive::loadPolymorphicOrNull<Node>(archive, class_name, field);
  requireLoadedNode(node.get(), class_name, field);
  return node;
}

}  // namespace lumora::tarn
