#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"

namespace lumora::dataset {

class ColumnarInputBatch;
class ColumnarInputSample;
class HeaderColumnMap;

/**
 * The ordered blocks that together build one output vector of a featurizer (the model input or
 * the label). Each block owns one segment, in block order. Without a hash range the segments lie
 * end to end and the vector's dimension is the sum of the blocks' dims (sparse vectors, or dense
 * ones when every block is dense); with a hash range every feature is hashed into
 * [0, hash_range) whatever the blocks' density.
 *
 * The group also knows how many columns a row must have when its blocks address columns by
 * number (`expectedNumColumns`, 0 for name-addressed blocks until `updateColumnNumbers`).
 *
 * Thread safety: `buildVector` may run concurrently for different rows; the constructor,
 * `prepareForBatch` and `updateColumnNumbers` run on the driving thread alone.
 *
 * Saved form (binary archive): the blocks (u64 count, then each as a polymorphic shared
 * pointer), all_dense (1 byte), expected_num_columns (u32), expected_dim (u32), hash_range
 * (byte 1 when absent; byte 0 then the u32).
 */
class BlockGroup {
 public:
  /// An empty group: all dense, dimension 0, no hash range.
  BlockGroup();

  /**
   * @param blocks     in segment order; none may be null
   * @param hash_range when set, rows are built as hashed vectors in [0, hash_range)
   * @throws std::invalid_argument for a null block, a hash range of 0, a total dimension
   *         above 4294967295 without a hash range, identifiers inconsistent within a block, or
   *         "Blocks must be either all initialized with a column name or all initialized with a
   *         column number." when blocks mix name and number addressing.
   */
  explicit BlockGroup(std::vector<std::shared_ptr<Block>> blocks,
                      std::optional<uint32_t> hash_range = std::nullopt);

  /**
   * Opens one segment per block and lets the block fill it from `sample`. Errors of the blocks
   * and of the vector pass through unchanged.
   */
  std::shared_ptr<SegmentedFeatureVector> buildVector(ColumnarInputSample& sample,
                                                      bool store_segment_feature_map) const;

  /// Calls `Block::prepareForBatch` on every block in order.
  void prepareForBatch(ColumnarInputBatch& incoming_batch);

  /**
   * Resolves every block's named columns against a CSV header and recomputes
   * `expectedNumColumns`. On a missing name the blocks resolved before it keep their numbers.
   */
  void updateColumnNumbers(const HeaderColumnMap& column_number_map);

  /// An empty vector of the group's kind: hashed, dense (all blocks dense) or sparse.
  std::shared_ptr<SegmentedFeatureVector> makeSegmentedFeatureVector(
      bool store_segment_feature_map) const;

  /// The hash range when set, else the sum of the blocks' dims.
  uint32_t expectedDim() const { return expected_dim_; }
  /// 1 + the largest column number the blocks use; 0 for name-only or column-less blocks.
  uint32_t expectedNumColumns() const { return expected_num_columns_; }
  bool allDense() const { return all_dense_; }
  std::optional<uint32_t> hashRange() const { return hash_range_; }
  const std::vector<std::shared_ptr<Block>>& blocks() const { return blocks_; }

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Replaces the group with a saved one. The block count is checked against the bytes left
   * before allocating, and the saved all_dense, expected_dim and hash_range against the loaded
   * blocks; on failure a std::runtime_error (or cereal's) is thrown and the group is unchanged.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  bool allBlocksHaveColumnNumbers() const;
  uint32_t computeExpectedNumColumns() const;

  std::vector<std::shared_ptr<Block>> blocks_;
  bool all_dense_;
  uint32_t expected_dim_;
  uint32_t expected_num_columns_;
  std::optional<uint32_t> hash_range_;
};

}  // namespace lumora::dataset
