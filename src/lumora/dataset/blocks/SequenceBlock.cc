/*
 * Turns a delimited cell into sparse hashed features: `elementIndices` splits the cell with
 * `parseCsvLine` and maps each element, mixed with its position, to an index below `dim_`.
 * `buildSegment` sorts those indices and adds each distinct one with its count. `explainIndex`
 * reruns the same computation to map an index back to an element. `save` and `load` keep column,
 * delimiter and dim, and `load` checks dim before touching any member.
 */
#include "lumora/dataset/blocks/SequenceBlock.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <string>
#include <utility>

#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

SequenceBlock::SequenceBlock(ColumnIdentifier column, char delimiter, uint32_t dim)
    : column_(std::move(column)), delimiter_(delimiter), dim_(dim) {
  // `elementIndices` reduces with `% dim_`, so a dim of 0 would be a division by zero.
  LUMORA_CHECK_ARG(dim_ >= 1, "The dimension of a SequenceBlock must be at least 1.");
}

std::shared_ptr<SequenceBlock> SequenceBlock::make(ColumnIdentifier column, char delimiter,
                                                   uint32_t dim) {
  return std::make_shared<SequenceBlock>(std::move(column), delimiter, dim);
}

void SequenceBlock::elementIndices(ColumnarInputSample& input, std::vector<std::string>& elements,
                                   std::vector<uint32_t>& indices) const {
  parseCsvLine(input.column(column_), delimiter_, elements);
  // `indices` is sized to the element count, so a buffer reused from a longer row shrinks and
  // keeps no stale indices.
  indices.resize(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    // The position is the running value and the element's hash the value mixed in, so equal
    // elements at different positions land apart.
    uint32_t position = static_cast<uint32_t>(i);
    // The modulo keeps every index in [0, dim); different elements can still collide on one index,
    // and `buildSegment` then counts them together.
    indices[i] = text::hashCombine(position, text::hashToken(elements[i])) % dim_;
  }
}

void SequenceBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  // Per-thread buffers whose strings keep their storage from row to row.
  thread_local std::vector<std::string> elements;
  thread_local std::vector<uint32_t> indices;
  elementIndices(input, elements, indices);
  // Sorting puts equal indices next to each other so they can be counted as runs; for example, {5,
  // 2, 5} becomes {2, 5, 5} and adds (2, 1) and (5, 2).
  std::sort(indices.begin(), indices.end());
  for (size_t start = 0; start < indices.size();) {
    size_t end = start + 1;
    while (end < indices.size() && indices[end] == indices[start]) {
      ++end;
    }
    // The weight is the run length, so each index reaches the vector only once.
    vec.addSparseFeatureToSegment(indices[start], static_cast<float>(end - start));
    start = end;
  }
}

Explanation SequenceBlock::explainIndex(uint32_t index_within_block, ColumnarInputSample& input) {
  std::vector<std::string> elements;
  std::vector<uint32_t> indices;
  // These are the same indices `buildSegment` uses, so an explanation points at exactly the
  // element that produced the feature.
  elementIndices(input, elements, indices);
  std::string keyword;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] == index_within_block) {
      // The loop does not stop at a match, so a later matching element overwrites an earlier one.
      keyword = elements[i];
    }
  }
  return Explanation(column_, std::move(keyword));
}

void SequenceBlock::save(cereal::BinaryOutputArchive& archive) const {
  archive(column_, delimiter_, dim_);
}

void SequenceBlock::load(cereal::BinaryInputArchive& archive) {
  ColumnIdentifier column;
  char delimiter = 0;
  uint32_t dim = 0;
  archive(column, delimiter, dim);
  // The values are read into locals and checked first, so a failed load leaves the block as it
  // was.
  LUMORA_CHECK_STATE(dim >= 1, "Unable to load SequenceBlock: dim is 0.");
  column_ = std::move(column);
  delimiter_ = delimiter;
  dim_ = dim;
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::SequenceBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::SequenceBlock)
