/*
 * Turns a row's node id into sparse tokens for its stored neighbours. The id cell is parsed, the
 * shared GraphInfo is asked for that node's neighbour list, and each neighbour becomes a feature
 * of value 1.0. The store is held by a shared pointer and only read, so the block keeps no per-row
 * state. Saving writes the column and then the store; loading reads them back in that same order
 * and refuses a null store.
 */
#include "lumora/dataset/blocks/NeighborTokensBlock.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <utility>

#include "lumora/dataset/blocks/GraphBuilderBlock.h"
#include "lumora/dataset/sources/number_text.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

// Stands in for the neighbours of an isolated node, so that every row has at least one token.
constexpr uint32_t kNoNeighborsToken = std::numeric_limits<uint32_t>::max() - 1;

}  // namespace

NeighborTokensBlock::NeighborTokensBlock(ColumnIdentifier node_id_col,
                                         std::shared_ptr<GraphInfo> graph)
    : node_id_col_(std::move(node_id_col)), graph_(std::move(graph)) {
  // The same check runs again on load, so buildSegment can dereference graph_ without testing it.
  LUMORA_CHECK_ARG(graph_ != nullptr, "NeighborTokensBlock needs a graph.");
}

std::shared_ptr<NeighborTokensBlock> NeighborTokensBlock::make(ColumnIdentifier node_id_col,
                                                               std::shared_ptr<GraphInfo> graph) {
  return std::make_shared<NeighborTokensBlock>(std::move(node_id_col), std::move(graph));
}

Explanation NeighborTokensBlock::explainIndex(uint32_t index_within_block,
                                              ColumnarInputSample& input) {
  throw NotImplemented("Graph blocks do not yet support explanations");
}

void NeighborTokensBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  const std::vector<uint64_t>& neighbors =
      graph_->neighbors(parseIdText(input.column(node_id_col_), "node id"));
  // For an isolated node, the empty list adds the one token 4294967294. That token lies inside
  // featureDim 4294967295, so the segment never comes out empty.
  if (neighbors.empty()) {
    vec.addSparseFeatureToSegment(kNoNeighborsToken, 1.0F);
    return;
  }
  for (uint64_t neighbor : neighbors) {
    // Ids are parsed within 32 bits, so the narrowing keeps them.
    vec.addSparseFeatureToSegment(static_cast<uint32_t>(neighbor), 1.0F);
  }
}

void NeighborTokensBlock::save(cereal::BinaryOutputArchive& archive) const {
  // This order must match load: the column first, then the store.
  archive(node_id_col_, graph_);
}

void NeighborTokensBlock::load(cereal::BinaryInputArchive& archive) {
  archive(node_id_col_);
  graph_ = archive::loadSharedOrNull<GraphInfo>(archive, "NeighborTokensBlock", "graph");
  LUMORA_CHECK_STATE(graph_ != nullptr,
                     "Unable to load NeighborTokensBlock: the graph is missing.");
}

}  // namespace lumora::dataset

// Registration lets a Block pointer to this type be saved and restored polymorphically through
// cereal.
CEREAL_REGISTER_TYPE(lumora::dataset::NeighborTokensBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::NeighborTokensBlock)
