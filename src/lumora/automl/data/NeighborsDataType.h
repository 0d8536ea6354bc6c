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
 * A column of a graph node's neighbour ids, separated by blanks. Has no parameters.
 *
 * Saved (registered as "lumora::automl::data::NeighborsDataType"): an empty body.
 */
class NeighborsDataType final : public DataType {
 public:
  NeighborsDataType() = default;

  static std::shared_ptr<NeighborsDataType> make();

  /// {"type": "neighbors"}
  std::string toString() const final;

  void save(cereal::BinaryOutputArchive& archive) const {}
  void load(cereal::BinaryInputArchive& archive) {}
};

}  // namespace lumora::automl::data
