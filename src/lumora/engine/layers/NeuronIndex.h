#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::tarn::nn {

/**
 * Chooses, for one sample, the output neurons a sparse fully connected layer computes.
 *
 * `query` is called concurrently for the samples of a batch and must not allocate per call once
 * a thread has warmed up; `buildIndex`, `autotuneForNewSparsity` and loading run between batches
 * on the calling thread. Held through shared pointers and saved polymorphically under the
 * implementations' qualified names.
 */
class NeuronIndex {
 public:
  /**
   * Writes the active neuron ids into the `output.len` id slots of `output`.
   * @param input   the layer's input for the sample (dense or sparse)
   * @param output  sparse output vector; its ids are overwritten
   * @param labels  the sample's labels or null; a dense label vector names the positions with a
   *                non-zero value
   */
  virtual void query(const TarnVector& input, TarnVector& output,
                     const TarnVector* labels) const = 0;

  /**
   * The query of row `index_in_batch` of a training batch. An index that training queries change
   * (one that inserts missing labels into its tables) answers as `query` and gathers the change,
   * which `applyTrainingBatch` makes after the batch's rows in batch order: no query of a batch
   * sees what the batch's other rows change, so what a row finds does not depend on the threads.
   * The other indexes answer as `query`. Runs concurrently for the rows of a batch.
   */
  virtual void queryForTraining(const TarnVector& input, TarnVector& output,
                                const TarnVector* labels, uint32_t index_in_batch) {
    (void)index_in_batch;
    query(input, output, labels);
  }

  /// Forgets what training queries gathered; called before the rows of each training batch.
  virtual void beginTrainingBatch() {}

  /**
   * Makes the changes that the training queries since `beginTrainingBatch` gathered, ordered by
   * row (a row's own in query order), then forgets them. Runs between batches; may use threads.
   */
  virtual void applyTrainingBatch() {}

  /**
   * Rebuilds from the layer's weights ([dim × input_dim], row-major by neuron); with
   * `use_new_seed` the hash functions are redrawn first. Does nothing for indexes without tables.
   */
  virtual void buildIndex(const std::vector<float>& weights, uint32_t dim, bool use_new_seed) = 0;

  /// Retunes the tables for a new sparsity below 1; they stay empty until the next build.
  virtual void autotuneForNewSparsity(uint32_t dim, uint32_t input_dim, float sparsity,
                                      bool experimental_autotune) = 0;

  /// Turns on insertion of missing labels into the tables by queries.
  virtual void insertLabelsIfNotFound() = 0;

  /// Writes a one-line description (no end of line).
  virtual void summarize(std::ostream& summary) const = 0;

  virtual ~NeuronIndex() = default;
};

/**
 * The 32-bit integer mix shared by the neuron indexes; wrapping arithmetic. Inline: once per
 * query on the hot path.
 */
inline uint32_t mixNeuronSeed(uint32_t x) {
  x ^= x >> 16;
  x *= 0x45d9f3bU;
  x ^= x >> 16;
  x *= 0x45d9f3bU;
  x ^= x >> 16;
  return x;
}

/**
 * Calls visit(id) for every label of `labels` in order: the ids of a sparse vector, the
 * positions of non-zero values of a dense one (a label tensor made from a dense batch).
 */
template <class Visit>
inline void forEachLabel(const TarnVector& labels, Visit&& visit) {
  if (labels.isDense()) {
    for (uint32_t i = 0; i < labels.len; i++) {
      if (labels.activations[i] != 0.0F) {
        visit(i);
      }
    }
  } else {
    for (uint32_t i = 0; i < labels.len; i++) {
      visit(labels.active_neurons[i]);
    }
  }
}

/**
 * A per-thread set of neuron ids reused across queries: membership by epoch stamps over an array
 * of `capacity` entries and insertion order in a list, so a query allocates nothing once the
 * thread has seen its largest index. Valid until the thread's next `threadLocalCandidates`.
 */
class CandidateSet {
 public:
  /// Empties the set and makes room for ids below `capacity`.
  void reset(uint32_t capacity);

  /// Inserts `id` (below the capacity); false when it was already present.
  bool insert(uint32_t id) {
    if (stamps_[id] == epoch_) {
      return false;
    }
    stamps_[id] = epoch_;
    order_.push_back(id);
    return true;
  }

  bool contains(uint32_t id) const { return stamps_[id] == epoch_; }

  /// Removes `id` from membership; it stays in the insertion list, which readers filter.
  void erase(uint32_t id) { stamps_[id] = 0; }

  /// Ids in insertion order, erased ones included (filter with `contains`).
  const std::vector<uint32_t>& order() const { return order_; }

  /// Number of insertions since the reset (erasures not subtracted).
  size_t inserted() const { return order_.size(); }

 private:
  std::vector<uint32_t> stamps_;
  std::vector<uint32_t> order_;
  uint32_t epoch_ = 0;
};

/// This thread's candidate set.
CandidateSet& threadLocalCandidates();

}  // namespace lumora::tarn::nn
