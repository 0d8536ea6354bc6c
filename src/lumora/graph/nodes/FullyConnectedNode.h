#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumora/graph/nodes/LayerNode.h"

namespace lumora::hashing {
class HashFunction;
}  // namespace lumora::hashing

namespace lumora::hashtable {
class SampledHashTable;
}  // namespace lumora::hashtable

namespace lumora::tarn {

class FullyConnectedLayerConfig;

/**
 * A node over one sparse `FullyConnectedLayer`. It holds the layer's configuration until
 * `compile` creates the layer from it and the predecessor's output dimension. With sparsity below
 * 1 and use_sparsity, its outputs are sparse vectors of the layer's sparse dimension.
 */
class FullyConnectedNode final : public LayerNode<FullyConnectedLayer, FullyConnectedLayerConfig>,
                                 public std::enable_shared_from_this<FullyConnectedNode> {
 public:
  /// A dense node (sparsity 1.0).
  FullyConnectedNode(uint64_t dim, const std::string& activation);

  /**
   * A node whose sampling configuration is autotuned for (dim, sparsity).
   * @throws std::invalid_argument "Layer sparsity must be in the range (0.0, 1.0]." before any
   *         tuning, and the configuration's errors
   */
  FullyConnectedNode(uint64_t dim, float sparsity, const std::string& activation);

  static std::shared_ptr<FullyConnectedNode> make(uint64_t dim, const std::string& activation);
  static std::shared_ptr<FullyConnectedNode> make(uint64_t dim, float sparsity,
                                                  const std::string& activation);

  /// Records the one predecessor; requires a non-null node and `Constructed`. Returns this node.
  std::shared_ptr<FullyConnectedNode> addPredecessor(std::shared_ptr<Node> node);

  /// The configuration's sparsity before `compile`, the layer's after.
  float getSparsity() const;

  uint32_t outputDim() const final;
  void compile() final;
  void forward(uint32_t vec_index, const TarnVector* labels) final;
  void backpropagate(uint32_t vec_index) final;
  void summarize(std::ostream& summary, bool detailed) const final;

  // Operations on the layer; each requires a compiled node.
  std::shared_ptr<FullyConnectedNode> setSparsity(float sparsity, bool rebuild_hash_tables,
                                                  bool experimental_autotune);
  std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
  getHashTable() const;
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table);
  float* getWeightsPtr();
  float* getBiasesPtr();
  /// The gradient arrays; missing optimizer state is created (zeros).
  float* getWeightGradientsPtr();
  float* getBiasGradientsPtr();

  /// Writes the layer alone (atomically: a failed save keeps the previous file).
  void saveParameters(const std::string& filename) const;

  /**
   * Reads a layer written by `saveParameters` and installs it when its dim, input dim,
   * activation (and, for a prepared node, sparse dim) match the current layer's; otherwise a
   * logic error and the current layer stays.
   */
  void loadParameters(const std::string& filename);

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  FullyConnectedNode();

  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const final;
  void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) final;
  uint32_t numNonzerosInOutputImpl() const final { return outputs_->len(); }
  std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const final { return {predecessor_}; }
  bool predecessorSet() const final { return predecessor_ != nullptr; }

  std::shared_ptr<Node> predecessor_;
};

}  // namespace lumora::tarn
