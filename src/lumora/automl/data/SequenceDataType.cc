/*
 * Holds the element delimiter and the optional maximum length of a sequence column and writes them
 * in a compact binary record. The constructor and load both refuse a max_length of 0. The
 * registration under DataType lets a polymorphic DataType pointer save and restore this type by
 * name.
 */
#include "lumora/automl/data/SequenceDataType.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

SequenceDataType::SequenceDataType(char delimiter, std::optional<uint32_t> max_length)
    : delimiter_(delimiter), max_length_(max_length) {
  LUMORA_CHECK_ARG(!max_length_ || *max_length_ > 0, "Sequence max_length cannot be 0.");
}

std::shared_ptr<SequenceDataType> SequenceDataType::make(char delimiter,
                                                         std::optional<uint32_t> max_length) {
  return std::make_shared<SequenceDataType>(delimiter, max_length);
}

std::string SequenceDataType::toString() const { return R"({"type": "sequence"})"; }

void SequenceDataType::save(cereal::BinaryOutputArchive& archive) const {
  // The flag is inverted: 1 means no length, and 0 means a u32 length follows. For example,
  // max_length 5 is written as the delimiter, 0, then 5.
  uint8_t absent = max_length_.has_value() ? 0 : 1;
  archive(delimiter_, absent);
  if (max_length_) {
    archive(*max_length_);
  }
}

void SequenceDataType::load(cereal::BinaryInputArchive& archive) {
  char delimiter = ' ';
  archive(delimiter);
  std::optional<uint32_t> max_length;
  // A true flag means absent, so the length is read only for 0.
  if (!archive::loadBool(archive, "SequenceDataType", "max_length")) {
    uint32_t value = 0;
    archive(value);
    LUMORA_CHECK_STATE(value > 0, "Unable to load SequenceDataType: max_length is 0.");
    max_length = value;
  }
  // The members are assigned only after the whole record has been read and checked.
  delimiter_ = delimiter;
  max_length_ = max_length;
}

}  // namespace lumora::automl::data

CEREAL_REGISTER_TYPE(lumora::automl::data::SequenceDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::data::DataType,
                                     lumora::automl::data::SequenceDataType)
