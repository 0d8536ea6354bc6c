/*
 * Builds a dense feature for a row from its node's neighbourhood. The node id is parsed, each
 * neighbour's stored feature vector is added into a per-thread buffer, and the buffer is then
 * divided by the sum of its entries. The feature dimension comes from the shared GraphInfo and
 * must fit in 32 bits, because featureDim() narrows it. This is checked on construction and again
 * on load. Save and load handle the column and then the store, in that order.
 */
#include "lumora/dataset/blocks/NormalizedNeighborVectorsBlock.h"

#include <fmt/format.h>

#include <algorithm>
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

bool fitsInDimension(const std::shared_ptr<GraphInfo>& graph) {
  // The store reports its dimension in 64 bits while Block::featureDim returns 32, and this guard
  // keeps that narrowing exact.
  return graph->featureDim() <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

NormalizedNeighborVectorsBlock::NormalizedNeighborVectorsBlock(ColumnIdentifier node_id_col,
                                                               std::shared_ptr<GraphInfo> graph)
    : node_id_col_(std::move(node_id_col)), graph_(std::move(graph)) {
  LUMORA_CHECK_ARG(graph_ != nullptr, "NormalizedNeighborVectorsBlock needs a graph.");
  LUMORA_CHECK_ARG(fitsInDimension(graph_),
                   fmt::format("The graph's feature dimension {} is larger than 4294967295.",
                               graph_->featureDim()));
}

std::shared_ptr<NormalizedNeighborVectorsBlock> NormalizedNeighborVectorsBlock::make(
    ColumnIdentifier node_id_col, std::shared_ptr<GraphInfo> graph) {
  return std::make_shared<NormalizedNeighborVectorsBlock>(std::move(node_id_col), std::move(graph));
}

Explanation NormalizedNeighborVectorsBlock::explainIndex(uint32_t index_within_block,
                                                         ColumnarInputSample& input) {
  throw NotImplemented("Graph blocks do not yet support explanations");
}

void NormalizedNeighborVectorsBlock::buildSegment(ColumnarInputSample& input,
                                                  SegmentedFeatureVector& vec) {
  const std::vector<uint64_t>& neighbors =
      graph_->neighbors(parseIdText(input.column(node_id_col_), "node id"));
  const uint64_t dim = graph_->featureDim();

  // One buffer per thread: rows are featurized in parallel, and the sum is rebuilt per row.
  thread_local std::vector<float> sum;
  // assign both resizes and zeroes the buffer, so values left by the previous row on this thread
  // never leak into this one.
  sum.assign(dim, 0.0F);
  for (uint64_t neighbor : neighbors) {
    const std::vector<float>& features = graph_->featureVector(neighbor);
    for (uint64_t i = 0; i < dim; i++) {
      sum[i] += features.at(i);  // a short stored vector raises std::out_of_range
    }
  }

  // Worked example: neighbour vectors [1, 3] and [0, 4] sum to [1, 7] with total 8, so the segment
  // gets 0.125 and 0.875.
  float total = 0;
  for (float value : sum) {
    total += value;
  }
  // A NaN total is not 0, so it is divided through like any other.
  if (total == 0.0F) {
    // Nothing is added and the segment stays empty. This covers a node without neighbours and also
    // components that cancel out, such as [2, -2].
    return;
  }
  for (float value : sum) {
    vec.addDenseFeatureToSegment(value / total);
  }
}

void NormalizedNeighborVectorsBlock::save(cereal::BinaryOutputArchive& archive) const {
  archive(node_id_col_, graph_);
}

void NormalizedNeighborVectorsBlock::load(cereal::BinaryInputArchive& archive) {
  archive(node_id_col_);
  graph_ = archive::loadSharedOrNull<GraphInfo>(archive, "NormalizedNeighborVectorsBlock", "graph");
  LUMORA_CHECK_STATE(graph_ != nullptr,
                     "Unable to load NormalizedNeighborVectorsBlock: the graph is missing.");
  // A loaded block never runs the constructor, so both of its checks are repeated here.
  LUMORA_CHECK_STATE(fitsInDimension(graph_),
                     "Unable to load NormalizedNeighborVectorsBlock: the graph's feature "
                     "dimension is larger than 4294967295.");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::NormalizedNeighborVectorsBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block,
                                     lumora::dataset::NormalizedNeighborVectorsBlock)
