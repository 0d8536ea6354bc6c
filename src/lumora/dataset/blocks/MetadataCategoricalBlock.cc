/*
 * A categorical block whose features for each category come from a shared PreprocessedVectors
 * table. The block's dim is the table's dim, and encoding adds the table's vector for the
 * category. The explanation names the whole cell. The table is saved as a shared pointer after the
 * common categorical fields.
 */
#include "lumora/dataset/blocks/MetadataCategoricalBlock.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

// Runs inside the base initializer, before vectors_ exists, so the null check must live here. The
// CategoricalBlock constructor then refuses a dim of 0.
uint32_t dimOf(const PreprocessedVectorsPtr& vectors) {
  LUMORA_CHECK_ARG(vectors != nullptr,
                   "A MetadataCategoricalBlock needs preprocessed vectors, not None.");
  return vectors->dim;
}

}  // namespace

// The base is built before vectors_, so dimOf reads vectors before the move into vectors_ takes
// it.
MetadataCategoricalBlock::MetadataCategoricalBlock(ColumnIdentifier column,
                                                   PreprocessedVectorsPtr vectors,
                                                   std::optional<char> delimiter)
    : CategoricalBlock(std::move(column), dimOf(vectors), delimiter),
      vectors_(std::move(vectors)) {}

std::shared_ptr<MetadataCategoricalBlock> MetadataCategoricalBlock::make(
    ColumnIdentifier column, PreprocessedVectorsPtr vectors, std::optional<char> delimiter) {
  return std::make_shared<MetadataCategoricalBlock>(std::move(column), std::move(vectors),
                                                    delimiter);
}

std::string MetadataCategoricalBlock::explainCategory(uint32_t index_within_block,
                                                      std::string_view cell) {
  // The index is ignored and the whole cell is quoted, so a delimited cell names all its
  // categories at once.
  return "Metadata for the class '" + std::string(cell) + "'";
}

void MetadataCategoricalBlock::encodeCategory(std::string_view category,
                                              uint32_t num_categories_in_cell,
                                              SegmentedFeatureVector& vec) {
  // num_categories_in_cell is not used, so the vectors of a delimited cell are added unweighted.
  vectors_->addVectorToSegment(category, vec);
}

void MetadataCategoricalBlock::save(cereal::BinaryOutputArchive& archive) const {
  saveCommon(archive);
  archive(vectors_);
}

void MetadataCategoricalBlock::load(cereal::BinaryInputArchive& archive) {
  loadCommon(archive);
  // Shared with the item history blocks and the factory: a reference must name vectors.
  vectors_ = archive::loadSharedOrNull<PreprocessedVectors>(archive, "MetadataCategoricalBlock",
                                                            "vectors");
  LUMORA_CHECK_STATE(vectors_ != nullptr,
                     "Unable to load MetadataCategoricalBlock: the vectors are null.");
  // featureDim reports dim_, so a mismatch with the table would misstate the size of the segment.
  LUMORA_CHECK_STATE(dim_ == vectors_->dim,
                     "Unable to load MetadataCategoricalBlock: dim does not match the vectors.");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::MetadataCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::CategoricalBlock,
                                     lumora::dataset::MetadataCategoricalBlock)
