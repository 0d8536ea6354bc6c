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
 * Emits the sum of the feature vectors of the row's neighbours divided by the sum of its
 * components, so the features add up to 1; adds nothing when that sum is exactly 0 (also for a
 * node without neighbours). Dense, of the store's feature dimension.
 *
 * Reads the shared `GraphInfo` without a lock: it must only run after indexing has finished.
 * Rows may be featurized in parallel.
 *
 * Saved (registered as "lumora::dataset::NormalizedNeighborVectorsBlock"): the node id column, then
 * the store as a shared pointer.
 */
class NormalizedNeighborVectorsBlock final : public Block {
 public:
  /// @throws std::invalid_argument for a null store or one whose feature dim passes 32 bits.
  NormalizedNeighborVectorsBlock(ColumnIdentifier node_id_col, std::shared_ptr<GraphInfo> graph);

  static std::shared_ptr<NormalizedNeighborVectorsBlock> make(ColumnIdentifier node_id_col,
                                                              std::shared_ptr<GraphInfo> graph);

  uint32_t featureDim() const final { return static_cast<uint32_t>(graph_->featureDim()); }
  bool isDense() const final { return true; }

  /// @throws NotImplemented "…Graph blocks do not yet support explanations".
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  /**
   * Adds the normalised neighbour sum. Fails with `GraphConstructionError` for a node or
   * neighbour that was never indexed and with std::out_of_range for a stored feature vector
   * shorter than the feature dimension.
   */
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&node_id_col_}; }

  const std::shared_ptr<GraphInfo>& graph() const { return graph_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  NormalizedNeighborVectorsBlock() = default;  // for loading

  ColumnIdentifier node_id_col_;
  std::shared_ptr<GraphInfo> graph_;
};

}  // namespace lumora::dataset
