#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <memory>
#include <string>

#include "lumora/automl/data/DataType.h"

namespace lumora::automl::data {

/**
 * A delimited file (with a header row) holding one row of features per category value of a
 * categorical column: `key_column_name` holds the category value, `data_types` types the
 * feature columns (the key column need not be listed and is never featurized). Nothing is
 * checked here; the file is read when a dataset factory is built. Immutable and shared.
 *
 * Saved (through a shared pointer, body once per archive): filename, key_column_name (u64
 * length, bytes), data_types as a u64 count and per entry in key order the column name and the
 * type (polymorphic shared pointer), then one byte delimiter.
 */
class CategoricalMetadataConfig {
 public:
  CategoricalMetadataConfig(std::string filename, std::string key_column_name,
                            ColumnDataTypes data_types, char delimiter = ',');

  static std::shared_ptr<CategoricalMetadataConfig> make(std::string filename,
                                                         std::string key_column_name,
                                                         ColumnDataTypes data_types,
                                                         char delimiter = ',');

  const std::string& filename() const { return filename_; }
  const std::string& keyColumnName() const { return key_column_name_; }
  const ColumnDataTypes& dataTypes() const { return data_types_; }
  char delimiter() const { return delimiter_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * @throws std::runtime_error for a truncated or corrupted archive, an entry count beyond the
   *         bytes left, or a null or unknown type.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  CategoricalMetadataConfig() = default;  // for loading

  std::string filename_;
  std::string key_column_name_;
  ColumnDataTypes data_types_;
  char delimiter_ = ',';
};

using CategoricalMetadataConfigPtr = std::shared_ptr<CategoricalMetadataConfig>;

}  // namespace lumora::automl::data
