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
 * A column of graph node ids. Has no parameters.
 *
 * Saved (registered as "lumora::automl::data::NodeIDDataType"): an empty body.
 */
class NodeIDDataType final : public DataType {
 public:
  NodeIDDataType() = default;

  static std::shared_ptr<NodeIDDataType> make();

  /// {"type": "node id"}
  std::string toString() const final;

  void save(cereal::BinaryOutputArchive& archive) const {}
  void load(cereal::BinaryInputArchive& archive) {}
};

}  // namespace lumora::automl::data
