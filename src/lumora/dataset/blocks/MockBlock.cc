/*
 * Implements a test block that parses each row's cell in its one column as a float and adds it as
 * a single dense value, or as sparse index 0 with that value.
 */
#include "lumora/dataset/blocks/MockBlock.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"

namespace lumora::dataset {

MockBlock::MockBlock(uint32_t column, bool dense) : column_(column), dense_(dense) {}

std::shared_ptr<MockBlock> MockBlock::make(uint32_t column, bool dense) {
  return std::make_shared<MockBlock>(column, dense);
}

Explanation MockBlock::explainIndex(uint32_t index_within_block, ColumnarInputSample& input) {
  throw std::invalid_argument("Explain feature is not yet implemented in mock block!");
}

void MockBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  std::string cell = input.column(column_);
  // Without an end pointer, strtof cannot tell a bad cell from zero: "abc" gives 0 and "2.5kg"
  // gives 2.5.
  float value = std::strtof(cell.c_str(), nullptr);
  if (dense_) {
    vec.addDenseFeatureToSegment(value);
  } else {
    vec.addSparseFeatureToSegment(0, value);
  }
}

}  // namespace lumora::dataset
