#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "lumora/module/parallel.h"

namespace lumora::hashtable {

/**
 * Abstract base of the LSH tables: `numTables()` tables of `tableRange()` buckets each. An item
 * is stored under its label in one bucket of every table, the bucket being the item's hash for
 * that table (from a hashing::HashFunction); a query with its own hashes gathers the labels found
 * in its buckets.
 *
 * Labels are LABEL_T (uint32_t or uint64_t); hashes are always uint32_t. Hash arrays are
 * item-major: the hash of item i for table t is hashes[i × numTables() + t]. Every hash must be
 * below `tableRange()`; insertions and queries check this before touching the table and raise
 * std::out_of_range otherwise.
 *
 * Tables are shared through std::shared_ptr and saved through a pointer to this base (each
 * implementation is registered with the binary archive under its qualified name).
 */
template <class LABEL_T>
class HashTable {
 public:
  /**
   * Stores item i under labels[i] in bucket hashes[i × numTables() + t] of every table t.
   * @param labels  [n] the labels
   * @param hashes  [n × numTables()] item-major hashes
   * @throws std::out_of_range when a hash is not below tableRange(); nothing is inserted then
   */
  virtual void insert(uint64_t n, const LABEL_T* labels, const uint32_t* hashes) = 0;

  /// `insert` with the labels start, start + 1, ..., start + n − 1 (wrapping in LABEL_T).
  virtual void insertSequential(uint64_t n, LABEL_T start, const uint32_t* hashes) = 0;

  /**
   * Adds to `result` every label found in the query's bucket of every table.
   * @param hashes  [numTables()] the query's hashes
   */
  virtual void queryBySet(const uint32_t* hashes, std::unordered_set<LABEL_T>& result) const = 0;

  /**
   * Adds 1 to counts[label] for every label found, once per occurrence.
   * @param counts  indexed by label; sized by the caller above every label the table holds
   * @throws std::out_of_range when a found label is not below counts.size(); counts is then
   *         left unchanged
   */
  virtual void queryByCount(const uint32_t* hashes, std::vector<uint32_t>& counts) const = 0;

  /// Appends every label found, duplicates included, table by table.
  virtual void queryByVector(const uint32_t* hashes, std::vector<LABEL_T>& result) const = 0;

  /// Empties all buckets.
  virtual void clearTables() = 0;

  virtual uint32_t numTables() const = 0;

  /// Buckets per table; every hash must be below it.
  virtual uint64_t tableRange() const = 0;

  virtual ~HashTable() = default;

 protected:
  /**
   * Throws std::out_of_range unless all `count` hashes are below `range`. Large batches are
   * scanned in parallel: a table rebuild checks tens of millions of hashes before inserting.
   * Inline because it is shared by every implementation of this template.
   */
  static void checkHashes(uint64_t count, const uint32_t* hashes, uint64_t range) {
    if (range > std::numeric_limits<uint32_t>::max()) {
      return;
    }
    uint32_t max_hash = 0;
    if (count < kParallelCheckThreshold) {
      for (uint64_t i = 0; i < count; i++) {
        max_hash = std::max(max_hash, hashes[i]);
      }
    } else {
      max_hash = parallelChunkMax<uint32_t>(count, kParallelCheckThreshold,
                                            [hashes](uint64_t first, uint64_t last) {
                                              uint32_t largest = 0;
#pragma omp simd reduction(max : largest)
                                              for (uint64_t i = first; i < last; i++) {
                                                largest = std::max(largest, hashes[i]);
                                              }
                                              return largest;
                                            });
    }
    if (max_hash >= range) {
      throw std::out_of_range(
          fmt::format("Hash value {} is not below the hash table range {}.", max_hash, range));
    }
  }

  /// Throws std::out_of_range unless `label` indexes a count list of `size` entries.
  static void checkCountIndex(LABEL_T label, uint64_t size) {
    if (static_cast<uint64_t>(label) >= size) {
      throw std::out_of_range(fmt::format(
          "Label {} found by the query is not below the size {} of the count list.", label, size));
    }
  }

 private:
  static constexpr uint64_t kParallelCheckThreshold = uint64_t{1} << 16;
};

}  // namespace lumora::hashtable
