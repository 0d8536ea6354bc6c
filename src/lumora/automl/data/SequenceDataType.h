#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/automl/data/DataType.h"

namespace lumora::automl::data {

/**
 * A column of ordered elements separated by `delimiter` (which must differ from the column
 * delimiter). `max_length`, needed when the column is a target, bounds the predicted sequence.
 *
 * Saved (registered as "lumora::automl::data::SequenceDataType"): one byte delimiter; one byte 1
 * without max_length, or 0 followed by u32 max_length.
 */
class SequenceDataType final : public DataType {
 public:
  /// @throws std::invalid_argument "Sequence max_length cannot be 0." for a max_length of 0.
  explicit SequenceDataType(char delimiter = ' ',
                            std::optional<uint32_t> max_length = std::nullopt);

  static std::shared_ptr<SequenceDataType> make(char delimiter = ' ',
                                                std::optional<uint32_t> max_length = std::nullopt);

  /// {"type": "sequence"}
  std::string toString() const final;

  char delimiter() const { return delimiter_; }
  const std::optional<uint32_t>& maxLength() const { return max_length_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * @throws std::runtime_error for a truncated archive, a flag other than 0 or 1, or a saved
   *         max_length of 0 (the prediction loops count down from it).
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  char delimiter_;
  std::optional<uint32_t> max_length_;
};

}  // namespace lumora::automl::data
