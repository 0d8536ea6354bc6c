#pragma once

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/details/helpers.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "lumora/module/archive_utils.h"

/**
 * Loading helpers shared by the node kinds.
 *
 * cereal records the objects of an archive untyped, so a corrupted reference id could hand a
 * loader an object of another class, or a node still being read (a cycle). Every node therefore
 * enters a process-wide registry of loaded nodes when its own load completes, and leaves it when
 * it dies; node pointers read from an archive are accepted only when they name such a node.
 */
namespace lumora::tarn {

class Node;

/// Records `node` (of dynamic type `type`) as completely loaded.
void registerLoadedNode(const Node* node, const std::type_info& type);
/// Removes `node` from the registry (called by every node's destructor).
void unregisterLoadedNode(const Node* node);
/// Whether `address` is a completely loaded, live node of exactly `type`, or of any type.
bool isLoadedNode(const void* address, const std::type_info* type);

template <class T>
bool isLoadedNodeOfType(const void* address) {
  return isLoadedNode(address, &typeid(T));
}

/// Throws std::runtime_error unless `node` is null or a completely loaded node.
void requireLoadedNode(const Node* node, std::string_view class_name, std::string_view field);

/// Reads a polymorphic `Node` pointer (null allowed) and checks it with `requireLoadedNode`.
std::shared_ptr<Node> loadNodeOrNull(cereal::BinaryInputArchive& archive,
                                     std::string_view class_name, std::string_view field);

/// Reads a pointer declared as the kind `T` (same-type tag) and checks it names a loaded `T`.
template <class T>
std::shared_ptr<T> loadNodeOfKindOrNull(cereal::BinaryInputArchive& archive,
                                        std::string_view class_name, std::string_view field) {
  return archive::loadSameTypePointerOrNull<T>(archive, class_name, field, &isLoadedNodeOfType<T>);
}

/**
 * Reads a shared pointer to an object that one node owns alone, in cereal's layout (u32 id, 0
 * for null, the high bit and the object at the first occurrence); a reference to an earlier
 * object is refused, as no other owner exists in a valid archive.
 */
template <class T>
std::shared_ptr<T> loadOwnedPointer(cereal::BinaryInputArchive& archive,
                                    std::string_view class_name, std::string_view field) {
  uint32_t id = 0;
  archive(id);
  if (id == 0) {
    return nullptr;
  }
  if ((id & cereal::detail::msb_32bit) == 0) {
    throw std::runtime_error("Unable to load " + std::string(class_name) + ": field '" +
                             std::string(field) + "' refers to an object owned elsewhere.");
  }
  auto object = std::make_shared<T>();
  archive.registerSharedPointer(id, object);
  object->load(archive);
  return object;
}

}  // namespace lumora::tarn
