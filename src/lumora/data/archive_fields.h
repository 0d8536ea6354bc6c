#pragma once

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <vector>

#include "lumora/module/archive_utils.h"

/**
 * Fields of saved transformations that the archive layer has no bounded reader for. Optionals
 * are one byte, 0 when a value follows and 1 when it is absent; any other flag byte is a
 * corrupted archive.
 */
namespace lumora::data {

/// Reads a list of strings (u64 count, then each string) with every count checked first.
inline void loadStringList(cereal::BinaryInputArchive& archive, std::vector<std::string>& strings,
                           std::string_view class_name, std::string_view field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // Each string takes at least its 8-byte length.
  archive::checkCount(count, sizeof(uint64_t), class_name, field);
  strings.resize(count);
  for (std::string& string : strings) {
    archive::loadString(archive, string, class_name, field);
  }
}

template <class T>
void saveOptional(cereal::BinaryOutputArchive& archive, const std::optional<T>& value) {
  uint8_t absent = value.has_value() ? 0 : 1;
  archive(absent);
  if (value) {
    archive(*value);
  }
}

template <class T>
std::optional<T> loadOptional(cereal::BinaryInputArchive& archive, std::string_view class_name,
                              std::string_view field) {
  uint8_t absent = 0;
  archive(absent);
  if (absent > 1) {
    throw std::runtime_error("Unable to load " + std::string(class_name) +
                             ": bad optional flag in '" + std::string(field) + "'.");
  }
  if (absent == 1) {
    return std::nullopt;
  }
  T value{};
  archive(value);
  return value;
}

}  // namespace lumora::data
