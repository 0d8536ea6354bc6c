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

namespace lumora::automl::data {

/**
 * The sequence segment of a recurrent model's prediction input: the target cell holds the
 * position-coded ids predicted so far, separated by the sequence delimiter, and each id adds the
 * feature of that id (value 1, or 1 / ids in the cell when normalising). Ids are read as
 * `dataset::parseCategoryId` reads them. An empty piece adds nothing, so a sample before the
 * first prediction has an empty segment, exactly as the training sample of step 0. Immutable:
 * any number of threads may use it.
 *
 * Saved (registered as "lumora::automl::data::RecurrenceInputBlock"): the categorical common
 * part, then normalize_weights (1 byte).
 */
class RecurrenceInputBlock final : public dataset::CategoricalBlock {
 public:
  /**
   * @param n_classes V × L, the number of position-coded ids
   * @throws std::invalid_argument when `n_classes` is 0.
   */
  RecurrenceInputBlock(dataset::ColumnIdentifier column, uint32_t n_classes,
                       std::optional<char> delimiter, bool normalize_weights = false);

  static std::shared_ptr<RecurrenceInputBlock> make(dataset::ColumnIdentifier column,
                                                    uint32_t n_classes,
                                                    std::optional<char> delimiter,
                                                    bool normalize_weights = false);

  /// The decimal text of the index.
  std::string explainCategory(uint32_t index_within_block, std::string_view cell) final;

  /// @throws std::invalid_argument "Received label <id> larger than or equal to n_classes"
  void encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                      dataset::SegmentedFeatureVector& vec) final;

  bool normalizeWeights() const { return normalize_weights_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  RecurrenceInputBlock() = default;  // for loading

  bool normalize_weights_ = false;
};

}  // namespace lumora::automl::data
