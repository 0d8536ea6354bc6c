/*
 * Encodes one column's cell as category features in a segment of dim_ features. Without a
 * delimiter the whole cell is one category with count 1. With a delimiter the cell is split and
 * each part is passed to encodeCategory along with the number of parts. saveCommon and loadCommon
 * write and read the shared fields in the same order.
 */
#include "lumora/dataset/blocks/CategoricalBlock.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <string>
#include <utility>

#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

CategoricalBlock::CategoricalBlock(ColumnIdentifier column, uint32_t dim,
                                   std::optional<char> delimiter)
    : dim_(dim), column_(std::move(column)), delimiter_(delimiter) {
  // A zero dimension would leave categories no index to map into.
  LUMORA_CHECK_ARG(dim_ >= 1, "The dimension of a categorical block must be at least 1.");
}

Explanation CategoricalBlock::explainIndex(uint32_t index_within_block,
                                           ColumnarInputSample& input) {
  std::string cell = input.column(column_);
  return Explanation(column_, explainCategory(index_within_block, cell));
}

void CategoricalBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  std::string cell = input.column(column_);
  if (!delimiter_) {
    encodeCategory(cell, 1, vec);
    return;
  }
  // One buffer per thread: rows are featurized in parallel and most cells split into the same
  // few categories, so the strings' storage is reused instead of reallocated per row.
  thread_local std::vector<std::string> categories;
  // The buffer is filled in place, so its strings keep their capacity from row to row on the same
  // thread.
  parseCsvLine(cell, *delimiter_, categories);
  auto num_categories = static_cast<uint32_t>(categories.size());
  for (const std::string& category : categories) {
    encodeCategory(category, num_categories, vec);
  }
}

void CategoricalBlock::saveCommon(cereal::BinaryOutputArchive& archive) const {
  // The flag byte is 0 when a delimiter is present and 1 when it is absent, matching loadCommon's
  // reading of true as absent.
  archive(dim_, column_, static_cast<uint8_t>(delimiter_ ? 0 : 1));
  if (delimiter_) {
    archive(*delimiter_);
  }
}

void CategoricalBlock::loadCommon(cereal::BinaryInputArchive& archive) {
  archive(dim_, column_);
  LUMORA_CHECK_STATE(dim_ >= 1, "Unable to load CategoricalBlock: dim is 0.");
  // Cleared first, so loading into an object that already had a delimiter does not keep it when
  // the saved block had none.
  delimiter_.reset();
  if (!archive::loadBool(archive, "CategoricalBlock", "delimiter")) {
    char delimiter = 0;
    archive(delimiter);
    delimiter_ = delimiter;
  }
}

// Returns 1 without normalization, otherwise 1/n computed in double: a cell split into 4
// categories weights each 0.25.
float categoryWeight(bool normalize_weights, uint32_t num_categories_in_cell) {
  if (!normalize_weights) {
    return 1;
  }
  return static_cast<float>(1.0 / static_cast<double>(num_categories_in_cell));
}

}  // namespace lumora::dataset

// Lets cereal save and load a CategoricalBlock through a shared pointer to Block.
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::CategoricalBlock)
