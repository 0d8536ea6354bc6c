/*
 * Turns each label id of a categorical cell into sparse features at that id's buckets in a shared
 * MachIndex, and saves and restores the index along with the block. The constructor and setIndex
 * tie the block's dimension to the index's output range. encodeCategory reads the index for every
 * category the base block hands it. load checks that a restored index still matches the restored
 * dimension.
 */
#include "lumora/dataset/mach/MachBlock.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/sources/number_text.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset::mach {

// The throw sits inside the base initializer because the base needs the range before any body
// could run. A null index fails before anything is built, and the block's dimension becomes the
// index's output range.
MachBlock::MachBlock(ColumnIdentifier column, std::shared_ptr<MachIndex> index,
                     std::optional<char> delimiter)
    : CategoricalBlock(std::move(column),
                       index != nullptr ? index->outputRange()
                                        : throw std::invalid_argument("MachBlock needs an index."),
                       delimiter),
      index_(std::move(index)) {}

std::shared_ptr<MachBlock> MachBlock::make(ColumnIdentifier column,
                                           std::shared_ptr<MachIndex> index,
                                           std::optional<char> delimiter) {
  return std::make_shared<MachBlock>(std::move(column), std::move(index), delimiter);
}

void MachBlock::setIndex(std::shared_ptr<MachIndex> index) {
  LUMORA_CHECK_ARG(index != nullptr, "MachBlock needs an index.");
  // Only an index with the same output range is accepted, so features sized by the dimension stay
  // valid. Both checks run before the assignment, so a failure keeps the old index.
  LUMORA_CHECK_ARG(index->outputRange() == index_->outputRange(),
                   fmt::format("Output range mismatch in new index. Index output range should be "
                               "{} but provided an index with range = {}.",
                               index_->outputRange(), index->outputRange()));
  index_ = std::move(index);
}

std::string MachBlock::explainCategory(uint32_t index_within_block, std::string_view cell) {
  throw NotImplemented("Explainability not supported.");
}

void MachBlock::encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                               SegmentedFeatureVector& vec) {
  // num_categories_in_cell is not used, and each hash gets weight 1.0. Example: with 3 hashes and
  // entity 12 in buckets {4, 90, 17}, three features of 1.0 are added at those positions.
  for (uint32_t hash : index_->getEntityHashes(parseIdText(category, "label"))) {
    vec.addSparseFeatureToSegment(hash, 1.0F);
  }
}

void MachBlock::save(cereal::BinaryOutputArchive& archive) const {
  saveCommon(archive);
  archive(index_);
}

void MachBlock::load(cereal::BinaryInputArchive& archive) {
  loadCommon(archive);
  // Shared with the model's neuron index: a reference must name an index.
  index_ = archive::loadSharedOrNull<MachIndex>(archive, "MachBlock", "index");
  LUMORA_CHECK_STATE(index_ != nullptr, "Unable to load MachBlock: the index is missing.");
  // Checked after both loads because dim_ comes from loadCommon; a file whose index and block
  // disagree is refused.
  LUMORA_CHECK_STATE(index_->outputRange() == dim_,
                     fmt::format("Unable to load MachBlock: the index's output range {} differs "
                                 "from the block's dimension {}.",
                                 index_->outputRange(), dim_));
}

}  // namespace lumora::dataset::mach

CEREAL_REGISTER_TYPE(lumora::dataset::mach::MachBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::CategoricalBlock,
                                     lumora::dataset::mach::MachBlock)
