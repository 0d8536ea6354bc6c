/*
 * Builds parameterless date types and gives their fixed description; the registration below lets
 * cereal save and load one through a DataType pointer.
 */
#include "lumora/automl/data/DateDataType.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

namespace lumora::automl::data {

std::shared_ptr<DateDataType> DateDataType::make() {
  return std::make_shared<DateDataType>();
}

std::string DateDataType::toString() const { return R"({"type": "date"})"; }

}  // namespace lumora::automl::data

CEREAL_REGISTER_TYPE(lumora::automl::data::DateDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::data::DataType,
                                     lumora::automl::data::DateDataType)
