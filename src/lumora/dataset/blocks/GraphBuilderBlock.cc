/*
 * Parses each row into a node id, a list of finite feature values and a list of neighbour ids, and
 * records them in a shared `GraphInfo` instead of producing features. All parsing happens before
 * the single insertion, so a row that fails leaves the store untouched. Saving writes the columns
 * and then the store as a cereal shared pointer, so blocks that share one store still share it
 * after loading.
 */
#include "lumora/dataset/blocks/GraphBuilderBlock.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/dataset/sources/number_text.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/text.h"

namespace lumora::dataset {

GraphBuilderBlock::GraphBuilderBlock(ColumnIdentifier node_id_col, ColumnIdentifier neighbors_col,
                                     std::vector<ColumnIdentifier> feature_cols,
                                     std::shared_ptr<GraphInfo> graph)
    : node_id_col_(std::move(node_id_col)),
      neighbors_col_(std::move(neighbors_col)),
      feature_cols_(std::move(feature_cols)),
      graph_(std::move(graph)) {
  // Only the store is checked here; buildSegment and save both dereference it without a test.
  LUMORA_CHECK_ARG(graph_ != nullptr, "GraphBuilderBlock needs a graph.");
}

std::shared_ptr<GraphBuilderBlock> GraphBuilderBlock::make(GraphBuilderColumns columns,
                                                           std::shared_ptr<GraphInfo> graph) {
  return std::make_shared<GraphBuilderBlock>(std::move(columns.node_id),
                                             std::move(columns.neighbors),
                                             std::move(columns.features), std::move(graph));
}

// The index and the row are ignored; every call throws.
Explanation GraphBuilderBlock::explainIndex(uint32_t index_within_block,
                                            ColumnarInputSample& input) {
  throw NotImplemented("Graph blocks do not yet support explanations");
}

void GraphBuilderBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  // The node id is parsed first, so a bad id throws before any feature cell is read.
  uint64_t node_id = parseIdText(input.column(node_id_col_), "node id");

  std::vector<float> features;
  features.reserve(feature_cols_.size());
  for (const ColumnIdentifier& column : feature_cols_) {
    std::string cell = input.column(column);
    // An empty cell is a missing value and reads as 0; other text must be a finite number, as a
    // NaN or an infinity would spread through every neighbour's normalised sum.
    std::optional<float> value = cell.empty() ? 0.0F : parseFiniteFloat(cell);
    if (!value) {
      throw MalformedLine(0, fmt::format("The node feature '{}' is not a finite number.",
                                         printableText(cell)));
    }
    features.push_back(*value);
  }

  std::vector<uint64_t> neighbors;
  // Each space-separated piece must pass parseIdText, and the list keeps the cell's order.
  for (const std::string& piece : text::split(input.column(neighbors_col_), ' ')) {
    neighbors.push_back(parseIdText(piece, "neighbour id"));
  }

  // The vectors are moved into the store. A node seen again replaces both of its earlier lists.
  graph_->insertNode(node_id, std::move(features), std::move(neighbors));
}

std::vector<ColumnIdentifier*> GraphBuilderBlock::columnIdentifiers() {
  std::vector<ColumnIdentifier*> columns;
  // The pointers address this block's own members, so they stay valid only while feature_cols_ is
  // not resized.
  columns.reserve(feature_cols_.size() + 2);
  for (ColumnIdentifier& column : feature_cols_) {
    columns.push_back(&column);
  }
  columns.push_back(&node_id_col_);
  columns.push_back(&neighbors_col_);
  return columns;
}

void GraphBuilderBlock::save(cereal::BinaryOutputArchive& archive) const {
  archive(node_id_col_, neighbors_col_,
          cereal::make_size_tag(static_cast<uint64_t>(feature_cols_.size())));
  for (const ColumnIdentifier& column : feature_cols_) {
    archive(column);
  }
  // cereal tracks shared pointers within one archive. A store also written by another block is
  // therefore stored once and shared again on load.
  archive(graph_);
}

void GraphBuilderBlock::load(cereal::BinaryInputArchive& archive) {
  archive(node_id_col_, neighbors_col_);
  // loadVector receives the class and field names for its error messages.
  archive::loadVector(archive, feature_cols_, "GraphBuilderBlock", "feature_cols");
  // Checked as a graph store: a corrupted id could otherwise name any object read earlier.
  graph_ = archive::loadSharedOrNull<GraphInfo>(archive, "GraphBuilderBlock", "graph");
  LUMORA_CHECK_STATE(graph_ != nullptr, "Unable to load GraphBuilderBlock: the graph is missing.");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::GraphBuilderBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::GraphBuilderBlock)
