/*
 * Records where category metadata comes from and serializes it: a file name, the key column, a map
 * from column names to shared DataType pointers, and the file's delimiter char. save writes the
 * two strings, a u64 entry count, each column name followed by its polymorphic type, and then the
 * delimiter. load reads the same fields in the same order and checks the count against a minimum
 * size per entry before looping over entries. It assigns the members only after every field has
 * been read.
 */
#include "lumora/automl/data/CategoricalMetadataConfig.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

namespace {

// This name is passed to each archive helper in load so that its errors name the class and field.
constexpr const char* kClassName = "CategoricalMetadataConfig";

}  // namespace

CategoricalMetadataConfig::CategoricalMetadataConfig(std::string filename,
                                                     std::string key_column_name,
                                                     ColumnDataTypes data_types, char delimiter)
    : filename_(std::move(filename)),
      key_column_name_(std::move(key_column_name)),
      data_types_(std::move(data_types)),
      delimiter_(delimiter) {}

std::shared_ptr<CategoricalMetadataConfig> CategoricalMetadataConfig::make(
    std::string filename, std::string key_column_name, ColumnDataTypes data_types,
    char delimiter) {
  return std::make_shared<CategoricalMetadataConfig>(
      std::move(filename), std::move(key_column_name), std::move(data_types), delimiter);
}

void CategoricalMetadataConfig::save(cereal::BinaryOutputArchive& archive) const {
  archive(filename_, key_column_name_);
  // The count is written as an explicit u64 size tag, which load reads back with the same type.
  archive(cereal::make_size_tag(static_cast<uint64_t>(data_types_.size())));
  for (const auto& [column, type] : data_types_) {
    archive(column, type);
  }
  archive(delimiter_);
}

void CategoricalMetadataConfig::load(cereal::BinaryInputArchive& archive) {
  std::string filename;
  std::string key_column_name;
  archive::loadString(archive, filename, kClassName, "filename");
  archive::loadString(archive, key_column_name, kClassName, "key_column_name");

  uint64_t count = 0;
  // Reading the count through a size tag mirrors save, so the byte layout matches.
  archive(cereal::make_size_tag(count));
  // An entry takes at least its name's length and the type's pointer id.
  archive::checkCount(count, sizeof(uint64_t) + sizeof(uint32_t), kClassName, "data_types");
  ColumnDataTypes data_types;
  for (uint64_t i = 0; i < count; i++) {
    std::string column;
    archive::loadString(archive, column, kClassName, "data_types");
    // Assignment through operator[] means a column name that repeats in the archive keeps the last
    // type read for it.
    data_types[std::move(column)] =
        archive::loadPolymorphic<DataType>(archive, kClassName, "data_types");
  }
  char delimiter = ',';
  archive(delimiter);

  // Nothing is assigned until every read has succeeded, so an exception thrown midway keeps the
  // previous configuration intact.
  filename_ = std::move(filename);
  key_column_name_ = std::move(key_column_name);
  data_types_ = std::move(data_types);
  delimiter_ = delimiter;
}

}  // namespace lumora::automl::data
