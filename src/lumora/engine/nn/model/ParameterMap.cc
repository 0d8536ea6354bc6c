/*
 * Stores named option values of five kinds and serves them through typed reads. The constructor
 * and `set` write with `insert_or_assign`, so a later write to a name replaces both its value and
 * its kind. `at` returns the raw variant, while the five typed getters all forward to one template
 * `get`: the stored value when the name holds the requested alternative, the default when the name
 * is absent, and `std::invalid_argument` otherwise. A present value of the wrong kind throws even
 * when a default is given.
 */
#include "lumora/engine/nn/model/ParameterMap.h"

#include <stdexcept>

namespace lumora::tarn::nn::model {

namespace {

// Shared by `at` and `get`, so an absent name produces the same message from both lookups.
std::string missingValueMessage(const std::string& name) {
  return "No value specified for parameter '" + name + "'.";
}

}  // namespace

ParameterMap::ParameterMap(std::initializer_list<std::pair<const std::string, Value>> values) {
  // Later entries win, as assignment does.
  for (const auto& [name, value] : values) {
    values_.insert_or_assign(name, value);
  }
}

void ParameterMap::set(const std::string& name, Value value) {
  // Whatever kind the name held is dropped: `set("lr", 0.5F)` followed by `set("lr", 3U)` leaves a
  // `uint32_t`, and `getFloat("lr", ...)` then throws.
  values_.insert_or_assign(name, std::move(value));
}

bool ParameterMap::contains(const std::string& name) const { return values_.contains(name); }

const ParameterMap::Value& ParameterMap::at(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    throw std::invalid_argument(missingValueMessage(name));
  }
  return it->second;
}

template <class T>
T ParameterMap::get(const std::string& name, const std::string& type_name,
                    std::optional<T> default_value) const {
  auto it = values_.find(name);
  if (it != values_.end()) {
    // `std::get_if` yields null when the variant holds another alternative, so a stored `10U` read
    // as float throws rather than converting.
    if (const T* value = std::get_if<T>(&it->second)) {
      return *value;
    }
    throw std::invalid_argument("Expected parameter '" + name + "' to have type " + type_name +
                                ".");
  }
  // The default is consulted only when the name is absent, never when its kind mismatches.
  if (default_value.has_value()) {
    return std::move(*default_value);
  }
  throw std::invalid_argument(missingValueMessage(name));
}

bool ParameterMap::getBool(const std::string& name, const std::string& type_name,
                           std::optional<bool> default_value) const {
  return get<bool>(name, type_name, default_value);
}

uint32_t ParameterMap::getInteger(const std::string& name, const std::string& type_name,
                                  std::optional<uint32_t> default_value) const {
  return get<uint32_t>(name, type_name, default_value);
}

float ParameterMap::getFloat(const std::string& name, const std::string& type_name,
                             std::optional<float> default_value) const {
  return get<float>(name, type_name, default_value);
}

std::string ParameterMap::getString(const std::string& name, const std::string& type_name,
                                    std::optional<std::string> default_value) const {
  // The optional default is moved into `get`, which takes it by value, so the string is not copied
  // twice.
  return get<std::string>(name, type_name, std::move(default_value));
}

std::vector<int32_t> ParameterMap::getIntegerList(
    const std::string& name, const std::string& type_name,
    std::optional<std::vector<int32_t>> default_value) const {
  return get<std::vector<int32_t>>(name, type_name, std::move(default_value));
}

}  // namespace lumora::tarn::nn::model
