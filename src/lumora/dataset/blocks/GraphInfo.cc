/*
 * Holds two maps keyed by node id: one of feature vectors and one of neighbour lists. insertNode
 * fills them during featurization. Lookups read them back and throw GraphConstructionError for an
 * unknown node. The same saveMap and loadMap helpers serialise both maps, after the feature dim.
 */
#include "lumora/dataset/blocks/GraphInfo.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "lumora/dataset/blocks/GraphConstructionError.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

template <class T>
void saveMap(cereal::BinaryOutputArchive& archive,
             const std::unordered_map<uint64_t, std::vector<T>>& map) {
  // Nodes are written in the map's iteration order, not insertion order; loading does not depend
  // on that order.
  archive(cereal::make_size_tag(static_cast<uint64_t>(map.size())));
  for (const auto& [node_id, values] : map) {
    archive(node_id, values);
  }
}

template <class T>
std::unordered_map<uint64_t, std::vector<T>> loadMap(cereal::BinaryInputArchive& archive,
                                                     std::string_view field) {
  uint64_t num_nodes = 0;
  archive(cereal::make_size_tag(num_nodes));
  // Each node takes at least its u64 id and its list's u64 length.
  archive::checkCount(num_nodes, 2 * sizeof(uint64_t), "GraphInfo", field);
  std::unordered_map<uint64_t, std::vector<T>> map;
  // reserve runs only after checkCount has bounded the count by the bytes left, so a corrupted
  // count cannot request a huge table.
  map.reserve(num_nodes);
  for (uint64_t i = 0; i < num_nodes; i++) {
    uint64_t node_id = 0;
    archive(node_id);
    std::vector<T> values;
    archive::loadVector(archive, values, "GraphInfo", field);
    // A repeated node keeps its last entry, as repeated insertions do.
    map.insert_or_assign(node_id, std::move(values));
  }
  return map;
}

}  // namespace

GraphInfo::GraphInfo(uint64_t feature_dim) : feature_dim_(feature_dim) {}

std::shared_ptr<GraphInfo> GraphInfo::make(uint64_t feature_dim) {
  return std::make_shared<GraphInfo>(feature_dim);
}

void GraphInfo::insertNode(uint64_t node_id, std::vector<float> features,
                           std::vector<uint64_t> neighbors) {
  // The unnamed section is the one the other featurization-time writers share, so a graph
  // insertion never overlaps them either.
#pragma omp critical
  {
    // insert_or_assign replaces a repeated node's lists, so the last insertion wins in both maps.
    node_features_.insert_or_assign(node_id, std::move(features));
    node_neighbors_.insert_or_assign(node_id, std::move(neighbors));
  }
}

// The returned reference points into the map. It must not be kept across clear, a load or a
// reinsertion of the node.
const std::vector<float>& GraphInfo::featureVector(uint64_t node_id) const {
  auto found = node_features_.find(node_id);
  if (found == node_features_.end()) {
    throw GraphConstructionError("No feature vector currently stored for node " +
                                 std::to_string(node_id));
  }
  return found->second;
}

const std::vector<uint64_t>& GraphInfo::neighbors(uint64_t node_id) const {
  auto found = node_neighbors_.find(node_id);
  if (found == node_neighbors_.end()) {
    throw GraphConstructionError("No neighbors vector currently stored for node " +
                                 std::to_string(node_id));
  }
  return found->second;
}

void GraphInfo::clear() {
  node_features_.clear();
  node_neighbors_.clear();
}

void GraphInfo::save(cereal::BinaryOutputArchive& archive) const {
  // The order (feature dim, features, neighbours) must match the order load reads.
  archive(feature_dim_);
  saveMap(archive, node_features_);
  saveMap(archive, node_neighbors_);
}

void GraphInfo::load(cereal::BinaryInputArchive& archive) {
  uint64_t feature_dim = 0;
  archive(feature_dim);
  auto features = loadMap<float>(archive, "node_features");
  auto neighbors = loadMap<uint64_t>(archive, "node_neighbors");
  // Members are assigned only after both maps have loaded, so a throw from a bad count leaves the
  // store as it was.
  feature_dim_ = feature_dim;
  node_features_ = std::move(features);
  node_neighbors_ = std::move(neighbors);
}

}  // namespace lumora::dataset
