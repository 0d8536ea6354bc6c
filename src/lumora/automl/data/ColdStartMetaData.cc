/*
 * Writes and reads the binary saved form of ColdStartMetaData: save emits a flag byte, the
 * delimiter byte only when there is one, and then the name. load reads the same fields in the same
 * order and builds a new shared instance through make.
 */
#include "lumora/automl/data/ColdStartMetaData.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cstdint>
#include <utility>

#include "lumora/module/archive_utils.h"

namespace lumora::automl::cold_start {

namespace {

constexpr const char* kClassName = "ColdStartMetaData";

}  // namespace

ColdStartMetaData::ColdStartMetaData(std::optional<char> label_delimiter,
                                     std::string label_column_name)
    : label_delimiter_(label_delimiter), label_column_name_(std::move(label_column_name)) {}

std::shared_ptr<ColdStartMetaData> ColdStartMetaData::make(std::optional<char> label_delimiter,
                                                           std::string label_column_name) {
  return std::make_shared<ColdStartMetaData>(label_delimiter, std::move(label_column_name));
}

void ColdStartMetaData::save(std::ostream& out) const {
  cereal::BinaryOutputArchive archive(out);
  // The flag is inverted so that load can read it with loadBool, where true means no delimiter
  // byte follows.
  archive(static_cast<uint8_t>(label_delimiter_ ? 0 : 1));
  if (label_delimiter_) {
    archive(*label_delimiter_);
  }
  archive(label_column_name_);
}

std::shared_ptr<ColdStartMetaData> ColdStartMetaData::load(std::istream& in) {
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  std::optional<char> label_delimiter;
  // False (byte 0) means one delimiter byte sits before the name, and it is consumed before the
  // name is read.
  if (!archive::loadBool(archive, kClassName, "label_delimiter")) {
    char delimiter = 0;
    archive(delimiter);
    label_delimiter = delimiter;
  }
  std::string label_column_name;
  archive::loadString(archive, label_column_name, kClassName, "label_column_name");
  return make(label_delimiter, std::move(label_column_name));
}

}  // namespace lumora::automl::cold_start
