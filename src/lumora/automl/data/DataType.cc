/*
 * Defines the typed views of DataType, each a std::dynamic_pointer_cast to one concrete type. The
 * cast gives a null pointer both for another kind and for a null input, and otherwise shares
 * ownership with the argument. The concrete headers are included only here, so DataType.h needs
 * just forward declarations.
 */
#include "lumora/automl/data/DataType.h"

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/DateDataType.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TextDataType.h"

namespace lumora::automl::data {

// A class derived from the target type also passes the cast.
std::shared_ptr<CategoricalDataType> asCategorical(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<CategoricalDataType>(type);
}

std::shared_ptr<NumericalDataType> asNumerical(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NumericalDataType>(type);
}

std::shared_ptr<TextDataType> asText(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<TextDataType>(type);
}

std::shared_ptr<DateDataType> asDate(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<DateDataType>(type);
}

std::shared_ptr<SequenceDataType> asSequence(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<SequenceDataType>(type);
}

std::shared_ptr<NeighborsDataType> asNeighbors(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NeighborsDataType>(type);
}

std::shared_ptr<NodeIDDataType> asNodeID(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NodeIDDataType>(type);
}

}  // namespace lumora::automl::data
