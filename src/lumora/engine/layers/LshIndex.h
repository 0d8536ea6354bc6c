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
 * With label insertion on (frozen tables), a training query inserts the sample's labels that its
 * buckets did not yield into those buckets. The query only gathers these insertions;
 * `applyTrainingBatch` makes them after the batch's rows, ordered by row, so that every row of a
 * batch reads the tables as the batch found them and the tables change the same way on any
 * number of threads. `query` itself never changes the tables.
 *
 * Thread safety: `query` and `queryForTraining` run concurrently for a batch's rows (a training
 * query writes only into its thread's share of the gathered insertions); the other operations
 * and loading must not overlap queries. Saved as "lumora::tarn::nn::LshIndex"; the gathered
 * insertions are not saved.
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

  /**
   * The candidates in a fixed order: the labels, then the neurons of the input's buckets in table
   * and slot order, then the random fill. With label insertion on, the buckets yield at most
   * `output.len` − (number of labels) entries, duplicates included.
   */
  void query(const TarnVector& input, TarnVector& output, const TarnVector* labels) const final;

  /// `query`, gathering the insertion of the labels that the buckets did not yield.
  void queryForTraining(const TarnVector& input, TarnVector& output, const TarnVector* labels,
                        uint32_t index_in_batch) final;

  /**
   * Forgets the gathered insertions and makes room for the threads of the coming batch; training
   * queries gather only from here to `applyTrainingBatch`.
   */
  void beginTrainingBatch() final;

  /// Inserts the gathered labels into the table, row by row in batch order.
  void applyTrainingBatch() final;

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

  /// `query`; calls gather(hashes, missing labels) when label insertion finds labels to insert.
  template <class Gather>
  void queryImpl(const TarnVector& input, TarnVector& output, const TarnVector* labels,
                 Gather&& gather) const;

  /**
   * The label insertions that one thread's training queries gathered since the batch began:
   * records of [row, label count, the query's `numTables()` hashes, the labels]. A cache line
   * of its own per thread.
   */
  struct alignas(64) GatheredInsertions {
    std::vector<uint32_t> words;
  };

  /// Where a gathered record lies, for putting the records in row order.
  struct GatheredRecord {
    uint32_t row;
    uint32_t thread;
    uint64_t offset;
  };

  std::shared_ptr<hashing::HashFunction> hash_fn_;
  std::shared_ptr<hashtable::SampledHashTable> hash_table_;
  std::vector<uint32_t> rand_neurons_;  ///< [dim] permutation of the neuron ids
  bool insert_labels_if_not_found_ = false;
  std::vector<uint32_t> build_hashes_;  ///< [dim × tables] scratch of buildIndex, not saved
  std::vector<GatheredInsertions> gathered_;  ///< one per thread of the batch, not saved
  bool gathering_ = false;  ///< between beginTrainingBatch and applyTrainingBatch
  // Scratch of applyTrainingBatch, kept between batches.
  std::vector<GatheredRecord> gathered_order_;
  std::vector<const uint32_t*> insertion_hashes_;
  std::vector<uint32_t> insertion_labels_;
};

}  // namespace lumora::tarn::nn
