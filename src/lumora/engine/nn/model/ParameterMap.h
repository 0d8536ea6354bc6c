#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace lumora::tarn::nn::model {

/**
 * The option map of the AutoML model: option names mapped to one value of one of five kinds,
 * by index 0 bool, 1 u32, 2 f32, 3 string, 4 list of i32. Built from the Python options
 * dictionary and read only through the typed getters, which turn a missing option into the
 * reader's default and an option of another kind into an error.
 *
 * Construct values with the exact type of their kind (`10U`, `0.5F`, `std::string`): the variant
 * refuses narrowing conversions, so a plain `10` or `0.5` does not compile. A value object, not
 * thread-safe for writes.
 */
class ParameterMap {
 public:
  using Value = std::variant<bool, uint32_t, float, std::string, std::vector<int32_t>>;

  ParameterMap() = default;
  ParameterMap(std::initializer_list<std::pair<const std::string, Value>> values);

  /// Stores `value` under `name`, replacing whatever value and kind the name held.
  void set(const std::string& name, Value value);

  bool contains(const std::string& name) const;

  /// @throws std::invalid_argument "No value specified for parameter '<name>'." when absent
  const Value& at(const std::string& name) const;

  size_t size() const { return values_.size(); }

  /**
   * The typed lookups: the stored value when `name` holds the expected kind, else the default
   * when `name` is absent. `type_name` appears only in the error text ("boolean", "integer",
   * "float", "string", "List[int]").
   * @throws std::invalid_argument "Expected parameter '<name>' to have type <type_name>." when
   *         `name` holds another kind (even with a default), and "No value specified for
   *         parameter '<name>'." when it is absent without a default
   */
  bool getBool(const std::string& name, const std::string& type_name,
               std::optional<bool> default_value = std::nullopt) const;
  uint32_t getInteger(const std::string& name, const std::string& type_name,
                      std::optional<uint32_t> default_value = std::nullopt) const;
  float getFloat(const std::string& name, const std::string& type_name,
                 std::optional<float> default_value = std::nullopt) const;
  std::string getString(const std::string& name, const std::string& type_name,
                        std::optional<std::string> default_value = std::nullopt) const;
  std::vector<int32_t> getIntegerList(
      const std::string& name, const std::string& type_name,
      std::optional<std::vector<int32_t>> default_value = std::nullopt) const;

 private:
  template <class T>
  T get(const std::string& name, const std::string& type_name,
        std::optional<T> default_value) const;

  std::unordered_map<std::string, Value> values_;
};

}  // namespace lumora::tarn::nn::model
