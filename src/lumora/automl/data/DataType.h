#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <map>
#include <memory>
#include <string>

namespace lumora::automl::data {

class CategoricalDataType;
class NumericalDataType;
class TextDataType;
class DateDataType;
class SequenceDataType;
class NeighborsDataType;
class NodeIDDataType;

/**
 * How the cells of one table column are read: the abstract base of the seven column types. A
 * type is a value object: complete after construction (or loading), never changed afterwards,
 * and shared by the user's map, dataset factories and models; any number of threads may read it.
 *
 * The base contributes no bytes to a saved form; each concrete type is saved polymorphically
 * under its qualified name.
 */
class DataType {
 public:
  /// A JSON-like description, e.g. {"type": "date"}; Python's str() and repr().
  virtual std::string toString() const = 0;

  virtual ~DataType() = default;

  void save(cereal::BinaryOutputArchive& archive) const {}
  void load(cereal::BinaryInputArchive& archive) {}
};

using DataTypePtr = std::shared_ptr<DataType>;

/// The column types of a table by column name, in ascending name order.
using ColumnDataTypes = std::map<std::string, DataTypePtr>;

/**
 * Typed views: `type` as the named concrete type, sharing ownership with it, or null when it is
 * of another kind (or null itself). They never throw; the rest of the library asks what kind a
 * column is only through them.
 */
std::shared_ptr<CategoricalDataType> asCategorical(const DataTypePtr& type);
std::shared_ptr<NumericalDataType> asNumerical(const DataTypePtr& type);
std::shared_ptr<TextDataType> asText(const DataTypePtr& type);
std::shared_ptr<DateDataType> asDate(const DataTypePtr& type);
std::shared_ptr<SequenceDataType> asSequence(const DataTypePtr& type);
std::shared_ptr<NeighborsDataType> asNeighbors(const DataTypePtr& type);
std::shared_ptr<NodeIDDataType> asNodeID(const DataTypePtr& type);

}  // namespace lumora::automl::data
