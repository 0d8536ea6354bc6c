/*
 * Creates the parameterless neighbours column type, prints it as a fixed JSON string, and
 * registers it with cereal as a DataType so column types can be saved and loaded polymorphically.
 */
#include "lumora/automl/data/NeighborsDataType.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

namespace lumora::automl::data {

std::shared_ptr<NeighborsDataType> NeighborsDataType::make() {
  return std::make_shared<NeighborsDataType>();
}

std::string NeighborsDataType::toString() const { return R"({"type": "neighbors"})"; }

}  // namespace lumora::automl::data

CEREAL_REGISTER_TYPE(lumora::automl::data::NeighborsDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::data::DataType,
                                     lumora::automl::data::NeighborsDataType)
