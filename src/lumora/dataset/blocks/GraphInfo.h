#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace lumora::dataset {

/**
 * The graph a graph node classifier learns from: for every node id seen in the indexed rows,
 * its numeric feature vector and its neighbour ids in row order. A neighbour need not be a
 * stored node itself. One store is shared by the graph blocks and the graph dataset manager.
 *
 * Saved form: feature dim (u64); the feature map as a u64 count, then per node the id (u64),
 * the vector length (u64) and the f32 values; the neighbour map as a u64 count, then per node
 * the id (u64), the list length (u64) and the u64 ids. Loading checks every count against the
 * bytes left.
 *
 * Thread safety: `insertNode` may run from many threads at once (it holds the process-wide
 * unnamed OpenMP critical section while it touches the maps). Lookups take no lock and must not
 * overlap insertions; `clear`, saving and loading run with no featurization under way.
 */
class GraphInfo {
 public:
  /// An empty store whose nodes carry `feature_dim` features (the numerical columns).
  explicit GraphInfo(uint64_t feature_dim);

  static std::shared_ptr<GraphInfo> make(uint64_t feature_dim);

  /// Stores (or replaces) both lists of `node_id`, moving them in.
  void insertNode(uint64_t node_id, std::vector<float> features, std::vector<uint64_t> neighbors);

  /**
   * @throws GraphConstructionError "…No feature vector currently stored for node <id>" when the
   *         node has none.
   */
  const std::vector<float>& featureVector(uint64_t node_id) const;

  /**
   * @throws GraphConstructionError "…No neighbors vector currently stored for node <id>" when the
   *         node has none.
   */
  const std::vector<uint64_t>& neighbors(uint64_t node_id) const;

  /// Empties both maps; the feature dim stays.
  void clear();

  uint64_t featureDim() const { return feature_dim_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  GraphInfo() = default;  // for loading

  uint64_t feature_dim_ = 0;
  std::unordered_map<uint64_t, std::vector<float>> node_features_;
  std::unordered_map<uint64_t, std::vector<uint64_t>> node_neighbors_;
};

}  // namespace lumora::dataset
