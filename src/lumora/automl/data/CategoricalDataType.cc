/*
 * Builds, describes and serializes a categorical column type made of an optional delimiter char
 * and an optional shared metadata config. save writes a flag byte, then the delimiter only when
 * there is one, then the metadata pointer. load reads them back in that same order into locals and
 * assigns the members only at the end, so a throw partway through leaves the object as it was. The
 * cereal registration at the bottom lets the type travel through a DataType pointer.
 */
#include "lumora/automl/data/CategoricalDataType.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <utility>

#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

CategoricalDataType::CategoricalDataType(std::optional<char> delimiter,
                                         CategoricalMetadataConfigPtr metadata)
    : delimiter_(delimiter), metadata_(std::move(metadata)) {}

std::shared_ptr<CategoricalDataType> CategoricalDataType::make(
    std::optional<char> delimiter, CategoricalMetadataConfigPtr metadata) {
  return std::make_shared<CategoricalDataType>(delimiter, std::move(metadata));
}

std::string CategoricalDataType::toString() const {
  if (delimiter_) {
    // The doubled braces are fmt's escapes for literal braces; with delimiter '|' this yields
    // {"type": "categorical", "delimiter": "|"}.
    return fmt::format(R"({{"type": "categorical", "delimiter": "{}"}})", *delimiter_);
  }
  return R"({"type": "categorical"})";
}

void CategoricalDataType::save(cereal::BinaryOutputArchive& archive) const {
  // The byte stores absence rather than presence: no delimiter writes 1, while delimiter ';'
  // writes 0 followed by ';'.
  uint8_t absent = delimiter_.has_value() ? 0 : 1;
  archive(absent);
  if (delimiter_) {
    archive(*delimiter_);
  }
  archive(metadata_);
}

void CategoricalDataType::load(cereal::BinaryInputArchive& archive) {
  std::optional<char> delimiter;
  // The flag says "absent", so the saved bool is the negation of presence.
  if (!archive::loadBool(archive, "CategoricalDataType", "delimiter")) {
    char value = 0;
    archive(value);
    delimiter = value;
  }
  // The metadata comes after the delimiter, matching the order save writes them.
  CategoricalMetadataConfigPtr metadata = archive::loadSharedOrNull<CategoricalMetadataConfig>(
      archive, "CategoricalDataType", "metadata");
  delimiter_ = delimiter;
  metadata_ = std::move(metadata);
}

}  // namespace lumora::automl::data

// Registering the relation to DataType is what lets a DataType pointer to this class be saved and
// loaded polymorphically.
CEREAL_REGISTER_TYPE(lumora::automl::data::CategoricalDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::data::DataType,
                                     lumora::automl::data::CategoricalDataType)
