#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <memory>
#include <string>
#include <utility>

#include "lumora/automl/data/DataType.h"

namespace lumora::automl::data {

/**
 * A column of numbers expected within `range` (minimum, maximum), binned as finely as
 * `granularity` says ("xs", "s", "m", "l", "xl" or their long names). The range is checked at
 * construction; the granularity when a factory composes its blocks. Loading checks neither, so
 * that every saved form reads as before.
 *
 * Saved (registered as "lumora::automl::data::NumericalDataType"): f64 minimum, f64 maximum,
 * granularity (u64 length, bytes).
 */
class NumericalDataType final : public DataType {
 public:
  /// @throws std::invalid_argument unless min and max are finite, min <= max and max - min is
  ///         finite
  explicit NumericalDataType(std::pair<double, double> range, std::string granularity = "m");

  static std::shared_ptr<NumericalDataType> make(std::pair<double, double> range,
                                                 std::string granularity = "m");

  /// {"type": "numerical", "range": [<min>, <max>], "granularity": "<g>"}, bounds in their
  /// shortest round-trip form.
  std::string toString() const final;

  const std::pair<double, double>& range() const { return range_; }
  const std::string& granularity() const { return granularity_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated archive.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  NumericalDataType() = default;  // for loading

  std::pair<double, double> range_;
  std::string granularity_ = "m";
};

}  // namespace lumora::automl::data
