#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/GraphInfo.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/** The columns of a `GraphBuilderBlock`, named so that the two id columns cannot be swapped. */
struct GraphBuilderColumns {
  ColumnIdentifier node_id;                ///< the row's node id
  ColumnIdentifier neighbors;              ///< neighbour ids separated by spaces
  std::vector<ColumnIdentifier> features;  ///< numeric feature columns, in feature order
};

/**
 * Records each row's node in a shared `GraphInfo` (features read as finite floats, an empty
 * cell as 0; neighbour ids split on spaces) and adds nothing to the vector: dense, dimension 0.
 * It runs in the featurizer that indexes a data source, before any featurizer reading the store.
 *
 * Thread safety: the store's insertion is synchronised. A node indexed twice must keep its last
 * row, so featurizers take the rows of this block one at a time, in order (`needsOrderedRows`).
 *
 * Saved (registered as "lumora::dataset::GraphBuilderBlock"): node id column, neighbours column,
 * the feature columns (u64 count, then each), then the store as a shared pointer.
 */
class GraphBuilderBlock final : public Block {
 public:
  /// @throws std::invalid_argument for a null store.
  GraphBuilderBlock(ColumnIdentifier node_id_col, ColumnIdentifier neighbors_col,
                    std::vector<ColumnIdentifier> feature_cols, std::shared_ptr<GraphInfo> graph);

  static std::shared_ptr<GraphBuilderBlock> make(GraphBuilderColumns columns,
                                                 std::shared_ptr<GraphInfo> graph);

  uint32_t featureDim() const final { return 0; }
  bool isDense() const final { return true; }

  /// @throws NotImplemented "…Graph blocks do not yet support explanations".
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  /**
   * Stores the row's features and neighbours under its node id; adds no feature.
   * @throws MalformedLine for a node or neighbour id that `parseIdText` refuses, or a
   *         feature cell that is neither empty nor a finite number; nothing is stored then
   */
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  /// Rows in parallel would let an earlier row of a node overwrite a later one.
  bool needsOrderedRows() const final { return true; }

  /// The feature columns in order, then the node id column, then the neighbours column.
  std::vector<ColumnIdentifier*> columnIdentifiers() final;

  const std::shared_ptr<GraphInfo>& graph() const { return graph_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  GraphBuilderBlock() = default;  // for loading

  ColumnIdentifier node_id_col_;
  ColumnIdentifier neighbors_col_;
  std::vector<ColumnIdentifier> feature_cols_;
  std::shared_ptr<GraphInfo> graph_;
};

}  // namespace lumora::dataset
