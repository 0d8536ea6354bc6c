#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/GraphInfo.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Emits the stored neighbour ids of the row's node as sparse tokens of value 1.0 (a neighbour
 * listed twice gives two features), or the single token 4294967294 for a node without
 * neighbours. Sparse, dimension 4294967295.
 *
 * Reads the shared `GraphInfo` without a lock: it must only run after indexing has finished.
 * Rows may be featurized in parallel.
 *
 * Saved (registered as "lumora::dataset::NeighborTokensBlock"): the node id column, then the store
 * as a shared pointer.
 */
class NeighborTokensBlock final : public Block {
 public:
  /// @throws std::invalid_argument for a null store.
  NeighborTokensBlock(ColumnIdentifier node_id_col, std::shared_ptr<GraphInfo> graph);

  static std::shared_ptr<NeighborTokensBlock> make(ColumnIdentifier node_id_col,
                                                   std::shared_ptr<GraphInfo> graph);

  uint32_t featureDim() const final { return std::numeric_limits<uint32_t>::max(); }
  bool isDense() const final { return false; }

  /// @throws NotImplemented "…Graph blocks do not yet support explanations".
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  /// Adds the neighbour tokens of the row's node; fails for a node that was never indexed.
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&node_id_col_}; }

  const std::shared_ptr<GraphInfo>& graph() const { return graph_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  NeighborTokensBlock() = default;  // for loading

  ColumnIdentifier node_id_col_;
  std::shared_ptr<GraphInfo> graph_;
};

}  // namespace lumora::dataset
