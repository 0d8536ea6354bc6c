#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <memory>
#include <optional>
#include <string>

#include "lumora/automl/data/CategoricalMetadataConfig.h"
#include "lumora/automl/data/DataType.h"

namespace lumora::automl::data {

/**
 * A column of categories: one per cell, or several separated by `delimiter`. An optional
 * metadata config describes each category by a row of features from a file.
 *
 * Saved (registered as "lumora::automl::data::CategoricalDataType"): one byte 1 without a
 * delimiter, or 0 followed by the delimiter byte; then the metadata config as a shared pointer
 * (u32 0 when there is none; the config's body follows the first occurrence of its id).
 */
class CategoricalDataType final : public DataType {
 public:
  explicit CategoricalDataType(std::optional<char> delimiter = std::nullopt,
                               CategoricalMetadataConfigPtr metadata = nullptr);

  static std::shared_ptr<CategoricalDataType> make(
      std::optional<char> delimiter = std::nullopt,
      CategoricalMetadataConfigPtr metadata = nullptr);

  /// {"type": "categorical"}, or {"type": "categorical", "delimiter": "<d>"} with the raw char.
  std::string toString() const final;

  const std::optional<char>& delimiter() const { return delimiter_; }
  const CategoricalMetadataConfigPtr& metadata() const { return metadata_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated or corrupted archive (a flag other than 0 or 1).
  void load(cereal::BinaryInputArchive& archive);

 private:
  std::optional<char> delimiter_;
  CategoricalMetadataConfigPtr metadata_;
};

}  // namespace lumora::automl::data
