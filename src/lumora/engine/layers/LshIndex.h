#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "lumora/engine/layers/NeuronIndex.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::hashing {
class HashFunction;
}  // namespace lumora::hashing

namespace lumora::hashtable {
class SampledHashTable;
}  // namespace lumora::hashtable

namespace lumora::tarn::nn {

/**
 * The default neuron index: LSH tables over the neurons' weight rows. A query hashes the input,
 * puts the labels first, gathers the neurons sharing a bucket with it and fills up from a fixed
 * random permutation of all neurons.
 *
 * Thread safety: `query` runs concurrently for a batch's samples (with label insertion on it
 * writes into the table, which is safe under concurrent calls); the other operations and loading
 * must not overlap queries. Saved as "lumora::tarn::nn::LshIndex".
 */
class LshIndex final : public NeuronIndex {
 public:
  /**
   * Keeps the function and table (used as they are) and draws `rand_neurons` from a seed of
   * `nextRandomSeed`.
   * @throws std::invalid_argument for dim 0, null arguments, unequal table counts or a function
   *         range above the table range
   */
  LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hash_fn,
           std::shared_ptr<hashtable::SampledHashTable> hash_table);

  static std::shared_ptr<LshIndex> make(uint32_t dim,
                                        std::shared_ptr<hashing::HashFunction> hash_fn,
                                        std::shared_ptr<hashtable::SampledHashTable> hash_table);

  void query(const TarnVector& input, TarnVector& output, const TarnVector* labels) const final;
  void buildIndex(const std::vector<float>& weights, uint32_t dim, bool use_new_seed) final;
  void autotuneForNewSparsity(uint32_t dim, uint32_t input_dim, float sparsity,
                              bool experimental_autotune) final;
  void insertLabelsIfNotFound() final { insert_labels_if_not_found_ = true; }
  void summarize(std::ostream& summary) const final;

  const std::shared_ptr<hashing::HashFunction>& hashFn() const { return hash_fn_; }
  const std::shared_ptr<hashtable::SampledHashTable>& hashTable() const { return hash_table_; }
  const std::vector<uint32_t>& randNeurons() const { return rand_neurons_; }
  bool insertsLabelsIfNotFound() const { return insert_labels_if_not_found_; }
  uint32_t dim() const { return static_cast<uint32_t>(rand_neurons_.size()); }

  void save(cereal::BinaryOutputArchive& archive) const;

  /// Reads the body; bad counts or broken invariants raise std::runtime_error.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  LshIndex() = default;

  std::shared_ptr<hashing::HashFunction> hash_fn_;
  std::shared_ptr<hashtable::SampledHashTable> hash_table_;
  std::vector<uint32_t> rand_neurons_;  ///< [dim] permutation of the neuron ids
  bool insert_labels_if_not_found_ = false;
  std::vector<uint32_t> build_hashes_;  ///< [dim × tables] scratch of buildIndex, not saved
};

}  // namespace lumora::tarn::nn
