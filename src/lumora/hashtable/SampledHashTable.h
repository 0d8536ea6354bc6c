#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumora/hashtable/HashTable.h"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
class access;
}  // namespace cereal

namespace lumora::hashtable {

/**
 * Fixed-capacity LSH tables with uint32_t labels: `numTables()` tables of `tableRange()` buckets,
 * every bucket a reservoir of `reservoirSize()` slots. A bucket that is full keeps a random sample
 * of what was inserted into it, decided by pre-drawn random numbers indexed by the bucket's
 * insertion counter, so no generator is touched while inserting.
 *
 * Storage is three flat arrays allocated once: slot s of bucket b of table t at
 * ((t × range + b) × reservoir_size + s), one counter per bucket (insertions seen since the last
 * clear), and `max_rand` random numbers. The labels of a bucket are its first
 * min(counter, reservoir_size) slots; the other slots are never read. Slots and counters are
 * zeroed lazily: fresh pages of the operating system, touched only where something is inserted.
 *
 * Thread safety: nothing takes a lock. `insert`, `insertSequential` and `insertMissingLabels`
 * partition the tables between the threads, so each counter is advanced by one thread only;
 * `queryWithLabelInsertion`
 * advances counters with relaxed atomic fetch-and-add. Either way each counter value is handed
 * out once and writers below the reservoir size own distinct slots. Slots and counters are read
 * and written as relaxed atomic 32-bit values. Queries may run on many threads, also concurrently
 * with `queryWithLabelInsertion` on other threads (a query sees each slot before or after a
 * write). `insert`, `insertSequential`, `insertMissingLabels`, `clearTables` and loading must not
 * overlap queries.
 */
class SampledHashTable final : public HashTable<uint32_t> {
 public:
  /**
   * Empty tables. random_numbers[0] = 0 and, for i = 1 ... max_rand − 1, random_numbers[i] is the
   * next draw of std::mt19937(seed).
   * @throws std::invalid_argument when num_tables, reservoir_size, range or max_rand is 0, when
   *         num_tables does not fit 32 bits or when the slot count overflows 64 bits
   */
  SampledHashTable(uint64_t num_tables, uint64_t reservoir_size, uint64_t range, uint32_t seed,
                   uint64_t max_rand);

  static std::shared_ptr<SampledHashTable> make(uint64_t num_tables, uint64_t reservoir_size,
                                                uint64_t range, uint32_t seed, uint64_t max_rand);

  SampledHashTable(const SampledHashTable&) = delete;
  SampledHashTable& operator=(const SampledHashTable&) = delete;

  /**
   * Inserts on all threads. Tables are partitioned between the threads, each taking its tables'
   * items in order, so the result does not depend on the number of threads.
   */
  void insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) final;
  void insertSequential(uint64_t n, uint32_t start, const uint32_t* hashes) final;

  /**
   * `insertSequential` with the hashes laid out table by table: item i's hash in table t at
   * hashes[t·n + i]. The same tables result; each thread then reads its tables' hashes
   * contiguously, which is what makes a full rebuild fast.
   */
  void insertSequentialByTable(uint64_t n, uint32_t start, const uint32_t* hashes);

  /**
   * `clearTables` then `insertSequentialByTable`, in one pass: each thread clears, checks and
   * fills whole tables while their counters are in its cache. The same tables result. A hash not
   * below the range throws std::out_of_range and leaves every table empty.
   */
  void rebuildSequentialByTable(uint64_t n, uint32_t start, const uint32_t* hashes);

  void queryBySet(const uint32_t* hashes, std::unordered_set<uint32_t>& result) const final;
  void queryByCount(const uint32_t* hashes, std::vector<uint32_t>& counts) const final;
  void queryByVector(const uint32_t* hashes, std::vector<uint32_t>& result) const final;

  /**
   * Visits the labels that `queryByVector` lists, in its order, until `visit` (bool(uint32_t))
   * returns false: a caller that needs only the first few stops early.
   */
  template <class Visit>
  void queryUntil(const uint32_t* hashes, Visit visit) const {
    checkHashes(num_tables_, hashes, range_);
    for (uint64_t t = 0; t < num_tables_; t++) {
      const uint64_t bucket = t * range_ + hashes[t];
      const uint64_t size = std::min<uint64_t>(
          std::atomic_ref<uint32_t>(counters_[bucket]).load(std::memory_order_relaxed),
          reservoir_size_);
      uint32_t* slots = buckets_.get() + bucket * reservoir_size_;
      for (uint64_t s = 0; s < size; s++) {
        if (!visit(std::atomic_ref<uint32_t>(slots[s]).load(std::memory_order_relaxed))) {
          return;
        }
      }
    }
  }

  /// Sets every counter to 0; slot contents stay and are overwritten by later insertions.
  void clearTables() final;

  uint32_t numTables() const final { return static_cast<uint32_t>(num_tables_); }
  uint64_t tableRange() const final { return range_; }
  uint64_t reservoirSize() const { return reservoir_size_; }
  uint64_t maxRand() const { return max_rand_; }

  /**
   * The neuron-index query with label insertion. `store` normally holds a sample's true labels.
   * Collects labels from the query's buckets, table by table in slot order, until
   * limit − store.size() (unsigned 32-bit) labels are taken; inserts every label of `store` that
   * was not taken into the query's bucket of every table (a full bucket always replaces a slot,
   * chosen by random_numbers[(label × 13) mod max_rand] mod reservoir_size); then adds the taken
   * labels to `store`. Safe to call concurrently from several threads.
   * @param hashes  [numTables()] the query's hashes
   */
  void queryWithLabelInsertion(const uint32_t* hashes, std::unordered_set<uint32_t>& store,
                               uint32_t limit);

  /**
   * The insertions of labels that queries found missing, gathered and made later in one pass:
   * insertion i puts labels[i] into bucket hashes[i][t] of every table t, as
   * `queryWithLabelInsertion` inserts a label (a full bucket always replaces the slot that the
   * label draws). Each table takes the insertions in the given order on one thread, so the tables
   * come out the same on any number of threads. Must not overlap queries or other insertions.
   * @param hashes  [n] pointers to the hashes of the insertions' queries, numTables() each
   * @throws std::out_of_range for a hash not below the range, before anything is inserted
   */
  void insertMissingLabels(uint64_t n, const uint32_t* const* hashes, const uint32_t* labels);

  /// The largest label held in any bucket (valid slots only); 0 when all buckets are empty.
  uint32_t maxElement() const;

  /**
   * An upper bound of `maxElement()` that is cheap right after loading: the largest value read
   * into any slot, valid or not, found while the slots were read. Once anything has been
   * inserted since loading, and for a table that was not loaded, `maxElement()` itself.
   */
  uint32_t maxElementBound() const;

  /// Writes the saved form as one binary archive.
  void saveToStream(std::ostream& out) const;

  /**
   * Reads a table saved by `saveToStream`. Counts are checked against the bytes left and the
   * table's invariants after reading.
   * @throws std::runtime_error for a short or corrupt stream; no table is made then
   */
  static std::shared_ptr<SampledHashTable> loadFromStream(std::istream& in);

  /// Saves atomically: a failed save leaves any previous file at `path` intact.
  void saveToFile(const std::string& path) const;
  static std::shared_ptr<SampledHashTable> loadFromFile(const std::string& path);

  /// The saved form: four u64 sizes, then buckets, counters and random numbers as vectors.
  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  SampledHashTable() = default;  // for loading

  struct FreeDeleter {
    void operator()(uint32_t* memory) const noexcept { std::free(memory); }
  };
  using Storage = std::unique_ptr<uint32_t[], FreeDeleter>;

  /// Zero-filled storage of `count` words; large blocks come as untouched zero pages.
  static Storage allocateZeroed(uint64_t count);

  /**
   * Reads a saved u32 vector that must hold exactly `expected` entries (`rule` names the product
   * in the error), checking its count before allocating.
   */
  static Storage loadStorage(cereal::BinaryInputArchive& archive, uint64_t expected,
                             const char* field, const char* rule, uint32_t* max_value = nullptr);

  /// Forgets the bound found at loading; called before anything is inserted.
  void dropLoadedBound() {
    if (loaded_max_value_.load(std::memory_order_relaxed) >= 0) {
      loaded_max_value_.store(-1, std::memory_order_relaxed);
    }
  }

  /// Which slot of a full bucket an inserted item takes.
  enum class FullBucket {
    Reservoir,  ///< reservoir sampling: a slot by the item's draw, or none
    LabelSlot,  ///< always the slot that the label draws (`labelSlot`), as query insertion does
  };

  /// Inserts item i of n, label label_of(i), with hash hash_of(i, t) into every table t.
  template <FullBucket kFull = FullBucket::Reservoir, class LabelOf, class HashOf>
  void insertItems(uint64_t n, LabelOf label_of, HashOf hash_of);

  /// The items of `insertItems` into table t alone, in item order (one thread per table).
  template <FullBucket kFull = FullBucket::Reservoir, class LabelOf, class HashOf>
  void insertIntoTable(uint64_t t, uint64_t n, LabelOf label_of, HashOf hash_of);

  /// The slot of a full bucket that a label inserted by a query replaces.
  uint64_t labelSlot(uint32_t label) const {
    return random_numbers_[static_cast<uint32_t>(label * 13U) % max_rand_] % reservoir_size_;
  }

  /// Visits the valid labels of the query's bucket in every table, in table and slot order.
  template <class Visit>
  void forEachQueryLabel(const uint32_t* hashes, Visit visit) const;

  uint64_t numSlots() const { return num_tables_ * range_ * reservoir_size_; }
  uint64_t numBuckets() const { return num_tables_ * range_; }

  uint64_t num_tables_ = 0;               ///< number of tables
  uint64_t reservoir_size_ = 0;           ///< slots per bucket
  uint64_t range_ = 0;                    ///< buckets per table
  uint64_t max_rand_ = 0;                 ///< number of pre-drawn random numbers
  Storage buckets_;                       ///< [num_tables × range × reservoir_size] slots
  Storage counters_;                      ///< [num_tables × range] insertions since the last clear
  std::vector<uint32_t> random_numbers_;  ///< [max_rand], entry 0 is 0
  /// The largest slot value read at loading, or -1 when not loaded or inserted into since.
  std::atomic<int64_t> loaded_max_value_{-1};
};

}  // namespace lumora::hashtable
