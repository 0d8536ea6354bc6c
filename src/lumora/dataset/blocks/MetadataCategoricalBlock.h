#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/vectors/PreprocessedVectors.h"

namespace lumora::dataset {

/**
 * Categories that are keys of a table of stored vectors (class metadata); each category adds its
 * stored vector (`PreprocessedVectors::addVectorToSegment`), an unknown one nothing. The
 * dimension is the table's dim. Only reads its table: any number of threads may use it.
 *
 * Saved (registered as "lumora::dataset::MetadataCategoricalBlock"): the common part, then the
 * vectors (shared pointer).
 */
class MetadataCategoricalBlock final : public CategoricalBlock {
 public:
  /// @throws std::invalid_argument for null vectors or vectors of dim 0.
  MetadataCategoricalBlock(ColumnIdentifier column, PreprocessedVectorsPtr vectors,
                           std::optional<char> delimiter = std::nullopt);

  static std::shared_ptr<MetadataCategoricalBlock> make(
      ColumnIdentifier column, PreprocessedVectorsPtr vectors,
      std::optional<char> delimiter = std::nullopt);

  /// "Metadata for the class '<cell>'" for any index.
  std::string explainCategory(uint32_t index_within_block, std::string_view cell) final;

  void encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                      SegmentedFeatureVector& vec) final;

  const PreprocessedVectorsPtr& vectors() const { return vectors_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  MetadataCategoricalBlock() = default;  // for loading

  PreprocessedVectorsPtr vectors_;
};

}  // namespace lumora::dataset
