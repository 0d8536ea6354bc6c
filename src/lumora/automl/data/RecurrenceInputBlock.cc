/*
 * Encodes the target cell of a recurrent model's prediction input. encodeCategory receives one
 * delimited piece of the cell at a time, together with the number of pieces in the cell, and turns
 * each non-empty piece into a sparse feature at its parsed id. save and load extend the
 * categorical common part with the normalisation flag. The cereal registration at the end lets a
 * pointer to the categorical base write and restore this exact type.
 */
#include "lumora/automl/data/RecurrenceInputBlock.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

// n_classes becomes the block's dimension (dim_ in encodeCategory), and the base is given the
// element delimiter, not the column delimiter of the table.
RecurrenceInputBlock::RecurrenceInputBlock(dataset::ColumnIdentifier column, uint32_t n_classes,
                                           std::optional<char> delimiter, bool normalize_weights)
    : CategoricalBlock(std::move(column), n_classes, delimiter),
      normalize_weights_(normalize_weights) {}

std::shared_ptr<RecurrenceInputBlock> RecurrenceInputBlock::make(dataset::ColumnIdentifier column,
                                                                 uint32_t n_classes,
                                                                 std::optional<char> delimiter,
                                                                 bool normalize_weights) {
  return std::make_shared<RecurrenceInputBlock>(std::move(column), n_classes, delimiter,
                                                normalize_weights);
}

// The cell text is not used: the feature is named only by its index, because the ids are numbers
// with no text of their own.
std::string RecurrenceInputBlock::explainCategory(uint32_t index_within_block,
                                                  std::string_view cell) {
  return std::to_string(index_within_block);
}

void RecurrenceInputBlock::encodeCategory(std::string_view category,
                                          uint32_t num_categories_in_cell,
                                          dataset::SegmentedFeatureVector& vec) {
  // Training splits the sequence dropping empty pieces, so "" (no prediction yet) and doubled
  // delimiters must add nothing here either; read as id 0 they would give a feature that no
  // training sample carries.
  if (category.empty()) {
    return;
  }
  uint32_t id = dataset::parseCategoryId(category);
  // An id equal to n_classes is already out of range. For example, with 12 classes "11" is the
  // last valid feature and "12" throws.
  if (id >= dim_) {
    throw std::invalid_argument(
        fmt::format("Received label {} larger than or equal to n_classes", id));
  }
  // With normalisation off, each id adds 1. With it on, a cell of 4 ids adds 0.25 at each of them.
  vec.addSparseFeatureToSegment(
      id, dataset::categoryWeight(normalize_weights_, num_categories_in_cell));
}

// The flag must follow the common part, because load reads the two in this order.
void RecurrenceInputBlock::save(cereal::BinaryOutputArchive& archive) const {
  saveCommon(archive);
  archive(normalize_weights_);
}

void RecurrenceInputBlock::load(cereal::BinaryInputArchive& archive) {
  loadCommon(archive);
  // The archive helper is given the class and field names so that its errors can name them.
  normalize_weights_ = archive::loadBool(archive, "RecurrenceInputBlock", "normalize_weights");
}

}  // namespace lumora::automl::data

// Both registrations are needed so that a featurizer holding this block through a CategoricalBlock
// pointer can save it by name and load it back as this type.
CEREAL_REGISTER_TYPE(lumora::automl::data::RecurrenceInputBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::CategoricalBlock,
                                     lumora::automl::data::RecurrenceInputBlock)
