#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "lumora/module/TarnVector.h"

/**
 * Walks over two rows of equal dimension neuron by neuron, as the losses compare an output row
 * with a label row. Within a row, the value at neuron j is the activation at position j (dense)
 * or at the first position whose id is j (sparse), or 0 when the row does not carry j.
 *
 * Sparse rows are looked up through an id-sorted copy of their entries kept in per-thread
 * scratch, so a pair costs O((|a| + |b|) log) instead of a linear search per neuron.
 */
namespace lumora::tarn::nn::loss {

/// Position value meaning "the row does not carry this neuron".
inline constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();

/**
 * The entries of one sparse row sorted by id, one per id: the first position at which the id
 * occurs. Meant to be kept thread_local and rebuilt per row, so steady state allocates nothing.
 */
class SortedEntries {
 public:
  struct Entry {
    uint32_t id;
    uint32_t position;
  };

  /// Rebuilds from the ids of `row` (a sparse row).
  void build(const TarnVector& row) {
    entries_.resize(row.len);
    for (uint32_t i = 0; i < row.len; i++) {
      entries_[i] = {row.active_neurons[i], i};
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.id < b.id || (a.id == b.id && a.position < b.position);
    });
    // Keeps the first of each run of equal ids, which has the smallest position.
    auto last = std::unique(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.id == b.id; });
    entries_.erase(last, entries_.end());
  }

  /// The first position of `id` in the row, or kAbsent.
  uint32_t find(uint32_t id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& entry, uint32_t value) { return entry.id < value; });
    return it != entries_.end() && it->id == id ? it->position : kAbsent;
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

/**
 * Calls visit(a_value, b_value, a_position, b_position) for every neuron present in `a` or `b`,
 * positions being kAbsent where a row does not carry the neuron:
 *  - both dense: positions 0 … max(lengths) − 1;
 *  - a dense, b sparse: the positions of a;
 *  - a sparse, b dense: the positions of b;
 *  - both sparse: every entry of a, then every entry of b whose id a does not carry (a = 0).
 * Template so that the visitor inlines into the loops (hot path).
 */
template <class Visit>
void forEachNeuronOfPair(const TarnVector& a, const TarnVector& b, Visit&& visit) {
  thread_local SortedEntries sorted_a;
  thread_local SortedEntries sorted_b;
  const bool a_dense = a.isDense();
  const bool b_dense = b.isDense();

  if (a_dense && b_dense) {
    const uint32_t len = std::max(a.len, b.len);
    for (uint32_t p = 0; p < len; p++) {
      const bool in_a = p < a.len;
      const bool in_b = p < b.len;
      visit(in_a ? a.activations[p] : 0.0F, in_b ? b.activations[p] : 0.0F, in_a ? p : kAbsent,
            in_b ? p : kAbsent);
    }
    return;
  }

  if (a_dense || b_dense) {
    // One row is dense: walk its positions and advance through the other row's sorted ids.
    const TarnVector& dense = a_dense ? a : b;
    const TarnVector& sparse = a_dense ? b : a;
    SortedEntries& sorted = a_dense ? sorted_b : sorted_a;
    sorted.build(sparse);
    const auto& entries = sorted.entries();
    size_t next = 0;
    for (uint32_t p = 0; p < dense.len; p++) {
      while (next < entries.size() && entries[next].id < p) {
        next++;
      }
      uint32_t sparse_position =
          next < entries.size() && entries[next].id == p ? entries[next].position : kAbsent;
      float sparse_value = sparse_position == kAbsent ? 0.0F : sparse.activations[sparse_position];
      if (a_dense) {
        visit(dense.activations[p], sparse_value, p, sparse_position);
      } else {
        visit(sparse_value, dense.activations[p], sparse_position, p);
      }
    }
    return;
  }

  sorted_a.build(a);
  sorted_b.build(b);
  for (uint32_t p = 0; p < a.len; p++) {
    uint32_t b_position = sorted_b.find(a.active_neurons[p]);
    visit(a.activations[p], b_position == kAbsent ? 0.0F : b.activations[b_position], p,
          b_position);
  }
  for (uint32_t q = 0; q < b.len; q++) {
    if (sorted_a.find(b.active_neurons[q]) == kAbsent) {
      visit(0.0F, b.activations[q], kAbsent, q);
    }
  }
}

}  // namespace lumora::tarn::nn::loss
