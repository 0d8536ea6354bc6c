#pragma once

#include <cstdint>
#include <vector>

#include "lumora/dataset/blocks/Explanation.h"

namespace lumora::dataset {

class ColumnIdentifier;
class ColumnarInputBatch;
class ColumnarInputSample;
class SegmentedFeatureVector;

/**
 * Turns one or a few columns of a row into one segment of a feature vector. A `BlockGroup`
 * lines blocks up; each owns a contiguous segment of the group's output, in group order.
 * Blocks are shared (`std::shared_ptr`) and one block may sit in several groups.
 *
 * Contract of `buildSegment`: the group has already opened the block's segment of `featureDim()`
 * features; the block adds to that segment only. A sparse block adds any number of features
 * (repeats allowed) with indices below `featureDim()`; a dense block adds exactly `featureDim()`
 * values in order; a block never mixes the two. Cells are read only through
 * `ColumnarInputSample::column` with the block's own identifiers, so one block serves CSV rows
 * (numbers) and dictionary rows (names).
 *
 * Thread safety: `buildSegment` and `explainIndex` run concurrently for different rows, so any
 * state they change is guarded by the block itself. `prepareForBatch`, `columnIdentifiers` and
 * `hasColumnNumbers` run on the driving thread outside parallel regions.
 *
 * Saving: every block that can be saved is registered with cereal under its qualified name
 * (for example "lumora::dataset::PlaceholderBlock") with `Block` as its base; the base adds no
 * bytes.
 */
class Block {
 public:
  /// Dimension of the block's segment; fixed once the block is in a group.
  virtual uint32_t featureDim() const = 0;

  /// True when the block fills its segment with dense values instead of sparse features.
  virtual bool isDense() const = 0;

  /// Called once per batch before any of its rows is featurized. Most blocks need nothing.
  virtual void prepareForBatch(ColumnarInputBatch& incoming_batch) {}

  /**
   * The column and keyword that produced feature `index_within_block` of this block's segment
   * for `input`. Blocks that cannot explain throw their own error.
   */
  virtual Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) = 0;

  virtual ~Block() = default;

  /// Adds the block's features of `input` to the current segment of `vec` (see the contract).
  virtual void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) = 0;

  /**
   * Pointers to the block's own column identifiers, in a fixed order; the group resolves names
   * through them. The pointers live as long as the block.
   */
  virtual std::vector<ColumnIdentifier*> columnIdentifiers() = 0;

  /**
   * True for blocks whose features depend on the rows featurized before (a history updated while
   * featurizing): featurizers then take rows one at a time, in order, so that results do not
   * depend on thread scheduling.
   */
  virtual bool needsOrderedRows() const { return false; }

  /**
   * Whether the block addresses its columns by number: whether its first identifier has a
   * number, false when it has none.
   * @throws std::invalid_argument "ColumnIdentifiers are inconsistent; some have numbers/names
   *         while others don't." when its identifiers are not all of one kind.
   */
  bool hasColumnNumbers();
};

}  // namespace lumora::dataset
