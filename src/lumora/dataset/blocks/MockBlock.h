#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * A block for testing the block machinery: reads one number from one column and adds it as a
 * single feature, a dense value or the sparse feature (0, x). The cell is read as strtof reads
 * it: the leading number counts and a cell without one gives 0. Not saveable. Immutable: any
 * number of threads may use it.
 */
class MockBlock final : public Block {
 public:
  MockBlock(uint32_t column, bool dense);

  static std::shared_ptr<MockBlock> make(uint32_t column, bool dense);

  uint32_t featureDim() const final { return 1; }
  bool isDense() const final { return dense_; }

  /// @throws std::invalid_argument "Explain feature is not yet implemented in mock block!"
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }

 private:
  ColumnIdentifier column_;
  bool dense_;
};

}  // namespace lumora::dataset
