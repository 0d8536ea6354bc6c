/*
 * Creates the parameterless node-id column type, prints it as a fixed JSON string, and registers
 * it with cereal as a DataType so column types can be saved and loaded polymorphically.
 */
#include "lumora/automl/data/NodeIDDataType.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

namespace lumora::automl::data {

std::shared_ptr<NodeIDDataType> NodeIDDataType::make() {
  return std::make_shared<NodeIDDataType>();
}

std::string NodeIDDataType::toString() const { return R"({"type": "node id"})"; }

}  // namespace lumora::automl::data

CEREAL_REGISTER_TYPE(lumora::automl::data::NodeIDDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::data::DataType,
                                     lumora::automl::data::NodeIDDataType)
