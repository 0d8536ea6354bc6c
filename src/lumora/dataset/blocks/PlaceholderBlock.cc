/*
 * Implements a block that claims a named segment of a given size and density but writes nothing
 * into it. Explanations are refused with an error naming the block. It is saved as name, dim,
 * dense and column. Load reads the same order but checks the name's length and the dense byte
 * before using them.
 */
#include "lumora/dataset/blocks/PlaceholderBlock.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

PlaceholderBlock::PlaceholderBlock(std::string name, uint32_t dim, bool dense,
                                   ColumnIdentifier column)
    : name_(std::move(name)), dim_(dim), dense_(dense), column_(std::move(column)) {}

std::shared_ptr<PlaceholderBlock> PlaceholderBlock::make(std::string name, uint32_t dim, bool dense,
                                                         ColumnIdentifier column) {
  return std::make_shared<PlaceholderBlock>(std::move(name), dim, dense, std::move(column));
}

Explanation PlaceholderBlock::explainIndex(uint32_t index_within_block,
                                           ColumnarInputSample& input) {
  throw std::runtime_error(name_ + " currently does not support RCA.");
}

void PlaceholderBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {}

void PlaceholderBlock::save(cereal::BinaryOutputArchive& archive) const {
  archive(name_, dim_, dense_, column_);
}

void PlaceholderBlock::load(cereal::BinaryInputArchive& archive) {
  archive::loadString(archive, name_, "PlaceholderBlock", "name");
  // Read the flag as a byte: any other value than 0 or 1 in a bool is undefined behaviour.
  uint8_t dense = 0;
  archive(dim_, dense);
  // A stored 2 or 255 raises runtime_error instead of producing an invalid bool; only 0 and 1 map
  // to false and true.
  if (dense > 1) {
    throw std::runtime_error(
        fmt::format("Unable to load PlaceholderBlock: field 'dense' holds {}, not a bool.", dense));
  }
  dense_ = dense == 1;
  // The column comes last, matching the order save writes.
  archive(column_);
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::PlaceholderBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::PlaceholderBlock)
