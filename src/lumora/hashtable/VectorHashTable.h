#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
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
 * Growable LSH tables: every bucket is a list of labels in insertion order. With USE_RESERVOIR,
 * a bucket stops growing at `reservoirSize()` labels and later insertions that meet it full
 * replace a random position: the insertion number g of the whole table (an atomic count of
 * insertions that met a full bucket) picks random_numbers[g mod reservoir_size], taken modulo h,
 * the bucket's own count of such insertions; position s = that value is replaced when it is below
 * the reservoir size. The bucket counters survive `clearTables`, so a refilled bucket continues
 * from its old count; the insertion number starts at 0 in every new or loaded table.
 *
 * Instantiated for LABEL_T uint32_t and uint64_t, with and without reservoir; the four are
 * registered with the binary archive as "lumora::hashtable::VectorHashTable<uint32_t, true>" and
 * so on.
 *
 * Storage: at hundreds of millions of buckets a list object per bucket would cost more than the
 * labels, so each table keeps its labels in one arena, and a bucket is a 32-bit offset into its
 * table's arena and a 32-bit size (8 bytes; a new table's bucket index is zeroed lazily by the
 * operating system). A bucket's region holds max(2, bit_ceil(size)) labels; a bucket that outgrows
 * it moves to the end of the arena (or grows in place when it is already there). `clearTables`
 * keeps the arenas' memory, so a table rebuilt with similar data reallocates little.
 *
 * Thread safety: insertion splits the tables between threads (each table's items in order), so
 * buckets and counters need no lock. Queries lock nothing and may run on many threads, but not
 * concurrently with an insertion, which may move buckets.
 */
template <class LABEL_T, bool USE_RESERVOIR>
class VectorHashTable final : public HashTable<LABEL_T> {
 public:
  /**
   * Empty reservoir tables. random_numbers[i], i = 0 ... max_rand − 1, are the successive draws
   * of std::mt19937(seed).
   * @throws std::invalid_argument when num_tables, range or reservoir_size is 0, when
   *         reservoir_size exceeds max_rand (the random number is picked modulo reservoir_size),
   *         or when the index of num_tables × range buckets cannot be addressed in 64 bits
   */
  VectorHashTable(uint32_t num_tables, uint64_t reservoir_size, uint64_t range, uint32_t seed,
                  uint64_t max_rand)
    requires(USE_RESERVOIR);

  /**
   * Empty tables without reservoir.
   * @throws std::invalid_argument when num_tables or range is 0
   */
  VectorHashTable(uint32_t num_tables, uint64_t range)
    requires(!USE_RESERVOIR);

  static std::shared_ptr<VectorHashTable> make(uint32_t num_tables, uint64_t reservoir_size,
                                               uint64_t range, uint32_t seed, uint64_t max_rand)
    requires(USE_RESERVOIR);
  static std::shared_ptr<VectorHashTable> make(uint32_t num_tables, uint64_t range)
    requires(!USE_RESERVOIR);

  VectorHashTable(const VectorHashTable&) = delete;
  VectorHashTable& operator=(const VectorHashTable&) = delete;

  /**
   * Inserts on all threads (tables split between them). Beyond the hash check, fails only when a
   * table's arena would pass 2^32 − 1 labels (std::length_error) or memory runs out; the tables
   * then hold part of the batch.
   */
  void insert(uint64_t n, const LABEL_T* labels, const uint32_t* hashes) final;
  void insertSequential(uint64_t n, LABEL_T start, const uint32_t* hashes) final;

  void queryBySet(const uint32_t* hashes, std::unordered_set<LABEL_T>& result) const final;
  void queryByCount(const uint32_t* hashes, std::vector<uint32_t>& counts) const final;
  void queryByVector(const uint32_t* hashes, std::vector<LABEL_T>& result) const final;

  /// Empties every bucket; keeps the arenas' memory, the counters and the insertion number.
  void clearTables() final;

  uint32_t numTables() const final { return num_tables_; }
  uint64_t tableRange() const final { return range_; }
  /// The most labels a bucket holds; 0 without reservoir.
  uint64_t reservoirSize() const { return reservoir_size_; }

  /**
   * The saved form: u32 num_tables, u64 range, the buckets (u64 number of buckets, then each as a
   * u64 count and its labels), random numbers and counters (u64 count and u32 each), u64
   * reservoir_size. Loading checks counts against the bytes left and the table's invariants, and
   * throws std::runtime_error before changing anything.
   */
  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  VectorHashTable() = default;  // for loading

  struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
  };

  /// One bucket: its region in the table's arena and the labels it holds.
  struct Bucket {
    uint32_t offset;
    uint32_t size;
  };

  /// The labels of one table: bucket regions one after another, moved buckets leaving gaps.
  struct Arena {
    std::unique_ptr<LABEL_T[], FreeDeleter> labels;
    uint64_t size = 0;      ///< labels in use, gaps included
    uint64_t capacity = 0;  ///< labels allocated
  };

  template <class LabelOf>
  void insertItems(uint64_t n, LabelOf label_of, const uint32_t* hashes);

  /// Appends `label` to `bucket` of the table whose arena is `arena`.
  static void append(Arena& arena, Bucket& bucket, LABEL_T label);

  template <class Visit>
  void forEachQueryLabel(const uint32_t* hashes, Visit visit) const;

  uint64_t numBuckets() const { return uint64_t{num_tables_} * range_; }

  uint32_t num_tables_ = 0;                            ///< number of tables
  uint64_t range_ = 0;                                 ///< buckets per table
  std::unique_ptr<Bucket[], FreeDeleter> buckets_;     ///< [num_tables × range]
  std::vector<Arena> arenas_;                          ///< [num_tables]
  std::vector<uint32_t> random_numbers_;               ///< [max_rand]; empty without reservoir
  std::unique_ptr<uint32_t[], FreeDeleter> counters_;  ///< [num_tables × range] or none
  uint64_t reservoir_size_ = 0;                        ///< 0 without reservoir
  std::atomic<uint32_t> insertion_count_{0};  ///< insertions that met a full bucket; not saved
};

extern template class VectorHashTable<uint32_t, true>;
extern template class VectorHashTable<uint32_t, false>;
extern template class VectorHashTable<uint64_t, true>;
extern template class VectorHashTable<uint64_t, false>;

}  // namespace lumora::hashtable
