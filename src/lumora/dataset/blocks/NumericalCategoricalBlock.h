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

namespace lumora::dataset {

/**
 * Reads a category id as strtoul does with base 10 on a 64-bit platform (blanks skipped,
 * optional sign, digits up to the first other byte, no digits gives 0, overflow saturates, a
 * minus negates), then saturates to 32 bits. Works on a view, so no terminated copy of the cell
 * is needed. Shared by the blocks that read decimal ids.
 */
uint32_t parseCategoryId(std::string_view text);

/**
 * Categories given as decimal ids below `n_classes`; each adds (id, weight), the weight 1 or
 * 1 / (categories in the cell) when normalising. Each category must be a whole decimal integer
 * (blanks around it allowed); other text is refused.
 * Immutable: any number of threads may use it.
 *
 * Saved (registered as "lumora::dataset::NumericalCategoricalBlock"): the common part, then
 * normalize_weights (1 byte).
 */
class NumericalCategoricalBlock final : public CategoricalBlock {
 public:
  /// @throws std::invalid_argument when `n_classes` is 0.
  NumericalCategoricalBlock(ColumnIdentifier column, uint32_t n_classes,
                            std::optional<char> delimiter = std::nullopt,
                            bool normalize_weights = false);

  static std::shared_ptr<NumericalCategoricalBlock> make(
      ColumnIdentifier column, uint32_t n_classes, std::optional<char> delimiter = std::nullopt,
      bool normalize_weights = false);

  /// The decimal text of the index.
  std::string explainCategory(uint32_t index_within_block, std::string_view cell) final;

  /**
   * @throws MalformedLine "The label '<text>' is not an integer from 0 to 4294967295." for text
   *         that is no such integer; std::invalid_argument "Received label <id> larger than or
   *         equal to n_classes" for an id past the block's dimension
   */
  void encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                      SegmentedFeatureVector& vec) final;

  bool normalizeWeights() const { return normalize_weights_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  NumericalCategoricalBlock() = default;  // for loading

  bool normalize_weights_ = false;
};

}  // namespace lumora::dataset
