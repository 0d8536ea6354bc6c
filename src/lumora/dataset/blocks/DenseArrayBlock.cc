/*
 * Reads dim consecutive cells from a start column, parses each with strtof and writes them as one
 * dense segment, turning non-finite values into 0. The column range is checked to stay within u32
 * at three points. It is checked at construction, at load when the start has a number, and again
 * when building, since a named start gets its number only later.
 */
#include "lumora/dataset/blocks/DenseArrayBlock.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"

namespace lumora::dataset {

namespace {

constexpr uint64_t kMaxColumn = std::numeric_limits<uint32_t>::max();

// Computed in 64 bits so the sum cannot wrap: start 4294967290 with dim 6 ends at 4294967295 and
// fits, but dim 7 does not. Callers check dim ≥ 1 first, since dim 0 would only test start − 1.
bool columnsFit(uint64_t start_column, uint64_t dim) {
  return start_column + dim - 1 <= kMaxColumn;
}

// strtof is called without an end pointer. Text with no leading number gives 0, and an overflow
// gives an infinity, which buildSegment replaces with 0.
float readCell(ColumnarInputSample& input, uint32_t column) {
  std::string cell = input.column(ColumnIdentifier(column));
  return std::strtof(cell.c_str(), nullptr);
}

}  // namespace

DenseArrayBlock::DenseArrayBlock(uint32_t start_column, uint32_t dim)
    : start_column_(start_column), dim_(dim) {
  // The dim check comes first because columnsFit assumes dim is at least 1.
  LUMORA_CHECK_ARG(dim_ >= 1, "The dimension of a dense array block must be at least 1.");
  LUMORA_CHECK_ARG(columnsFit(start_column, dim_),
                   "The columns of a dense array block must end below column 4294967296.");
}

std::shared_ptr<DenseArrayBlock> DenseArrayBlock::make(uint32_t start_column, uint32_t dim) {
  return std::make_shared<DenseArrayBlock>(start_column, dim);
}

// The raw parsed value is shown, so a cell that buildSegment zeroed may appear here as inf or nan.
Explanation DenseArrayBlock::explainIndex(uint32_t index_within_block, ColumnarInputSample& input) {
  LUMORA_CHECK_ARG(index_within_block < dim_, "index is out of bounds for dense array block.");
  uint32_t column = start_column_.columnNumber() + index_within_block;
  float value = readCell(input, column);
  return Explanation(column, 0, std::to_string(value), "");
}

void DenseArrayBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  uint32_t start = start_column_.columnNumber();
  // A start column resolved from a header was not checked at construction.
  LUMORA_CHECK_ARG(columnsFit(start, dim_),
                   "The columns of a dense array block must end below column 4294967296.");
  // Cells are appended in column order, so feature i of the segment is column start + i.
  for (uint32_t offset = 0; offset < dim_; offset++) {
    float value = readCell(input, start + offset);
    vec.addDenseFeatureToSegment(std::isfinite(value) ? value : 0.0F);
  }
}

void DenseArrayBlock::save(cereal::BinaryOutputArchive& archive) const {
  archive(start_column_, dim_);
}

// A start column known only by name skips the range check here; buildSegment repeats it once the
// number is known.
void DenseArrayBlock::load(cereal::BinaryInputArchive& archive) {
  archive(start_column_, dim_);
  LUMORA_CHECK_STATE(dim_ >= 1, "Unable to load DenseArrayBlock: dim is 0.");
  LUMORA_CHECK_STATE(
      !start_column_.hasColumnNumber() || columnsFit(start_column_.columnNumber(), dim_),
      "Unable to load DenseArrayBlock: the columns pass 4294967295.");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::DenseArrayBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::DenseArrayBlock)
