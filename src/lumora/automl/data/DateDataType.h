#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <memory>
#include <string>

#include "lumora/automl/data/DataType.h"

namespace lumora::automl::data {

/**
 * A column of dates in YYYY-MM-DD form; the single one of a table is the timestamp of temporal
 * tracking. Has no parameters.
 *
 * Saved (registered as "lumora::automl::data::DateDataType"): an empty body.
 */
class DateDataType final : public DataType {
 public:
  DateDataType() = default;

  static std::shared_ptr<DateDataType> make();

  /// {"type": "date"}
  std::string toString() const final;

  void save(cereal::BinaryOutputArchive& archive) const {}
  void load(cereal::BinaryInputArchive& archive) {}
};

}  // namespace lumora::automl::data
