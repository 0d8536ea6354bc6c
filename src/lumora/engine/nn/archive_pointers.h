#pragma once

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn {

/**
 * Reads a polymorphic shared pointer that may be null, in exactly the layout cereal writes (u32
 * type id, on first use with bit 31 and the registered type name, then the shared-pointer
 * record), reading the type name with its length checked against the bytes left, so a corrupt
 * name length raises std::runtime_error instead of attempting a huge allocation. For pointers
 * that must be present, `archive::loadPolymorphic` does the same and also refuses null. `Base`
 * must be abstract (cereal writes no direct-type shortcut for those).
 *
 * A type id of 0 yields a null pointer; an unknown type or type id raises std::runtime_error.
 */
template <class Base>
void loadPolymorphicPointer(cereal::BinaryInputArchive& archive, std::shared_ptr<Base>& pointer,
                            std::string_view class_name, std::string_view field) {
  static_assert(std::is_abstract_v<Base>);
  uint32_t name_id = 0;
  archive(name_id);
  if (name_id == 0) {
    pointer.reset();
    return;
  }

  std::string type_name;
  if ((name_id & cereal::detail::msb_32bit) != 0) {
    archive::loadString(archive, type_name, class_name, field);
    archive.registerPolymorphicName(name_id, type_name);
  } else {
    type_name = archive.getPolymorphicName(name_id);
  }

  const auto& bindings =
      cereal::detail::StaticObject<
          cereal::detail::InputBindingMap<cereal::BinaryInputArchive>>::getInstance()
          .map;
  auto binding = bindings.find(type_name);
  if (binding == bindings.end()) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: field '{}' names the unknown type '{}'.", class_name, field,
                    type_name));
  }
  std::shared_ptr<void> result;
  binding->second.shared_ptr(&archive, result, typeid(Base));
  pointer = std::static_pointer_cast<Base>(result);
}

}  // namespace lumora::tarn::nn
