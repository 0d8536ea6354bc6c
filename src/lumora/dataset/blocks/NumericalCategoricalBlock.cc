/*
 * Encodes categories that are decimal class ids. Each category's text is parsed as an id, checked
 * to be below the block's dimension n_classes, and added as one sparse feature whose weight comes
 * from categoryWeight with the normalise flag. saveCommon writes the shared fields before the
 * flag, and load reads them back in the same order. parseCategoryId is a separate, lenient parser
 * for decimal ids that works on a view.
 */
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/sources/number_text.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

// Worked examples: "  42abc" gives 42. "-3" negates to 2^64 − 3 and then saturates to 4294967295.
// "99999999999999999999" overflows and also gives 4294967295. "+" with no digits gives 0.
uint32_t parseCategoryId(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && isBlank(text[pos])) {
    pos++;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    pos++;
  }
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool overflow = false;
  bool any_digit = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; pos++) {
    any_digit = true;
    auto digit = static_cast<uint64_t>(text[pos] - '0');
    // This bound guarantees that value × 10 + digit fits in 64 bits. Once it fails, the loop keeps
    // consuming digits but value no longer changes.
    if (value > (kMax64 - digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (!any_digit) {
    return 0;
  }
  if (overflow) {
    value = kMax64;
  } else if (negative) {
    // Unsigned negation wraps, so any nonzero negative becomes a huge value that saturates below;
    // only "-0" stays 0.
    value = 0 - value;
  }
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value > kMax32 ? kMax32 : value);
}

NumericalCategoricalBlock::NumericalCategoricalBlock(ColumnIdentifier column, uint32_t n_classes,
                                                     std::optional<char> delimiter,
                                                     bool normalize_weights)
    : CategoricalBlock(std::move(column), n_classes, delimiter),
      normalize_weights_(normalize_weights) {}

std::shared_ptr<NumericalCategoricalBlock> NumericalCategoricalBlock::make(
    ColumnIdentifier column, uint32_t n_classes, std::optional<char> delimiter,
    bool normalize_weights) {
  return std::make_shared<NumericalCategoricalBlock>(std::move(column), n_classes, delimiter,
                                                     normalize_weights);
}

std::string NumericalCategoricalBlock::explainCategory(uint32_t index_within_block,
                                                       std::string_view cell) {
  return std::to_string(index_within_block);
}

void NumericalCategoricalBlock::encodeCategory(std::string_view category,
                                               uint32_t num_categories_in_cell,
                                               SegmentedFeatureVector& vec) {
  const uint32_t id = parseIdText(category, "label");
  // An id equal to n_classes is rejected too: with n_classes 10, the valid ids are 0 to 9.
  if (id >= dim_) {
    throw std::invalid_argument(
        fmt::format("Received label {} larger than or equal to n_classes", id));
  }
  vec.addSparseFeatureToSegment(id, categoryWeight(normalize_weights_, num_categories_in_cell));
}

void NumericalCategoricalBlock::save(cereal::BinaryOutputArchive& archive) const {
  saveCommon(archive);
  archive(normalize_weights_);
}

void NumericalCategoricalBlock::load(cereal::BinaryInputArchive& archive) {
  loadCommon(archive);
  normalize_weights_ = archive::loadBool(archive, "NumericalCategoricalBlock", "normalize_weights");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::NumericalCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::CategoricalBlock,
                                     lumora::dataset::NumericalCategoricalBlock)
