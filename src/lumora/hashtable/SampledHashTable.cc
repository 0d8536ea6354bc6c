#include "lumora/hashtable/SampledHashTable.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::hashtable {

namespace {

constexpr const char* kClassName = "SampledHashTable";

// Slots and counters are plain words in the flat arrays (so they can be zeroed lazily and written
// to archives in one block) and are accessed through atomic references in the concurrent paths.
inline uint32_t loadRelaxed(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}

inline void storeRelaxed(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
}

inline uint32_t fetchAddRelaxed(uint32_t& word) {
  return std::atomic_ref<uint32_t>(word).fetch_add(1, std::memory_order_relaxed);
}

/**
 * The slot that the item counted as number count + 1 of a full bucket draws: the pre-drawn number
 * of that count (modulo max_rand) modulo count + 1. The same value as the plain 64-bit formula,
 * with 32-bit divisions and none where the count is below max_rand: divisions are most of an
 * insertion's time, and 64-bit ones cost several times as much.
 */
inline uint64_t reservoirDraw(const uint32_t* random_numbers, uint64_t max_rand, uint32_t count) {
  const uint32_t index =
      count < max_rand ? count : count % static_cast<uint32_t>(max_rand);  // max_rand <= count
  const uint32_t number = random_numbers[index];
  if (count == std::numeric_limits<uint32_t>::max()) {
    return number;  // below count + 1 = 2^32
  }
  return number % (count + 1);
}

/// Why these sizes cannot make a table, or nothing when they can.
std::optional<std::string> sizeProblem(uint64_t num_tables, uint64_t reservoir_size, uint64_t range,
                                       uint64_t max_rand) {
  for (auto [name, value] :
       {std::pair{"num_tables", num_tables}, std::pair{"reservoir_size", reservoir_size},
        std::pair{"range", range}, std::pair{"max_rand", max_rand}}) {
    if (value == 0) {
      return fmt::format("{} must be positive", name);
    }
  }
  if (num_tables > std::numeric_limits<uint32_t>::max()) {
    return fmt::format("num_tables must be below 2^32, got {}", num_tables);
  }
  uint64_t num_buckets = 0;
  uint64_t num_slots = 0;
  uint64_t num_bytes = 0;
  if (__builtin_mul_overflow(num_tables, range, &num_buckets) ||
      __builtin_mul_overflow(num_buckets, reservoir_size, &num_slots) ||
      __builtin_mul_overflow(num_slots, sizeof(uint32_t), &num_bytes)) {
    return fmt::format("{} tables × {} buckets × {} slots do not fit in memory", num_tables, range,
                       reservoir_size);
  }
  return std::nullopt;
}

}  // namespace

SampledHashTable::Storage SampledHashTable::allocateZeroed(uint64_t count) {
  // calloc hands out large blocks as fresh zero pages without writing them, so a table costs
  // memory only where something is inserted.
  auto* memory = static_cast<uint32_t*>(std::calloc(count, sizeof(uint32_t)));
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return Storage(memory);
}

SampledHashTable::SampledHashTable(uint64_t num_tables, uint64_t reservoir_size, uint64_t range,
                                   uint32_t seed, uint64_t max_rand)
    : num_tables_(num_tables), reservoir_size_(reservoir_size), range_(range), max_rand_(max_rand) {
  std::optional<std::string> problem = sizeProblem(num_tables, reservoir_size, range, max_rand);
  LUMORA_CHECK_ARG(!problem, fmt::format("Invalid SampledHashTable: {}.", *problem));
  buckets_ = allocateZeroed(numSlots());
  counters_ = allocateZeroed(numBuckets());
  random_numbers_.resize(max_rand);
  // Entry 0 is never drawn: a full bucket whose counter is a multiple of max_rand replaces slot 0.
  std::mt19937 generator(seed);
  for (uint64_t i = 1; i < max_rand; i++) {
    random_numbers_[i] = generator();
  }
}

std::shared_ptr<SampledHashTable> SampledHashTable::make(uint64_t num_tables,
                                                         uint64_t reservoir_size, uint64_t range,
                                                         uint32_t seed, uint64_t max_rand) {
  return std::make_shared<SampledHashTable>(num_tables, reservoir_size, range, seed, max_rand);
}

template <SampledHashTable::FullBucket kFull, class LabelOf, class HashOf>
void SampledHashTable::insertIntoTable(uint64_t t, uint64_t n, LabelOf label_of, HashOf hash_of) {
  const uint64_t reservoir_size = reservoir_size_;
  uint32_t* counters = counters_.get() + t * range_;
  uint32_t* slots = buckets_.get() + t * range_ * reservoir_size;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t bucket = hash_of(i, t);
    uint32_t count = loadRelaxed(counters[bucket]);
    storeRelaxed(counters[bucket], count + 1);
    uint64_t slot = count;
    if (count >= reservoir_size) {
      if constexpr (kFull == FullBucket::Reservoir) {
        // Reservoir sampling with pre-drawn numbers: the item counted as number count + 1 of its
        // bucket takes a slot when its number modulo count + 1 falls below the reservoir size.
        slot = reservoirDraw(random_numbers_.data(), max_rand_, count);
        if (slot >= reservoir_size) {
          continue;
        }
      } else {
        slot = labelSlot(label_of(i));
      }
    }
    storeRelaxed(slots[bucket * reservoir_size + slot], label_of(i));
  }
}

template <SampledHashTable::FullBucket kFull, class LabelOf, class HashOf>
void SampledHashTable::insertItems(uint64_t n, LabelOf label_of, HashOf hash_of) {
  dropLoadedBound();
  const uint64_t num_tables = num_tables_;
  // A few insertions cost less than handing tables out to threads.
  constexpr uint64_t kMinParallelInsertions = 4096;
  if (n * num_tables < kMinParallelInsertions) {
    for (uint64_t t = 0; t < num_tables; t++) {
      insertIntoTable<kFull>(t, n, label_of, hash_of);
    }
    return;
  }
  // Each thread owns whole tables: a table's counters and slots (under 2 MB at the engine's
  // sizes) stay in that core's cache, no counter line moves between cores, and the outcome is the
  // one a serial insertion gives. As no other thread touches these counters while inserting
  // (queries must not overlap an insertion), a counter needs no read-modify-write: a locked
  // fetch-and-add here halves the throughput, since each one stalls the core's pending misses.
  // Tables go to whichever thread is free, so that one that lost its core holds up nobody.
  parallelFor(
      0, static_cast<int64_t>(num_tables),
      [&](int64_t t) { insertIntoTable<kFull>(static_cast<uint64_t>(t), n, label_of, hash_of); },
      Schedule::Dynamic);
}

void SampledHashTable::insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) {
  checkHashes(n * num_tables_, hashes, range_);
  const uint64_t num_tables = num_tables_;
  insertItems(
      n, [labels](uint64_t i) { return labels[i]; },
      [hashes, num_tables](uint64_t i, uint64_t t) { return hashes[i * num_tables + t]; });
}

void SampledHashTable::insertSequential(uint64_t n, uint32_t start, const uint32_t* hashes) {
  checkHashes(n * num_tables_, hashes, range_);
  const uint64_t num_tables = num_tables_;
  insertItems(
      n, [start](uint64_t i) { return static_cast<uint32_t>(start + i); },
      [hashes, num_tables](uint64_t i, uint64_t t) { return hashes[i * num_tables + t]; });
}

void SampledHashTable::insertSequentialByTable(uint64_t n, uint32_t start, const uint32_t* hashes) {
  checkHashes(n * num_tables_, hashes, range_);
  insertItems(
      n, [start](uint64_t i) { return static_cast<uint32_t>(start + i); },
      [hashes, n](uint64_t i, uint64_t t) { return hashes[t * n + i]; });
}

void SampledHashTable::rebuildSequentialByTable(uint64_t n, uint32_t start,
                                                const uint32_t* hashes) {
  dropLoadedBound();
  const uint64_t num_tables = num_tables_;
  const uint64_t range = range_;
  // Each table's largest hash is checked before that table is filled; the largest of all names
  // the offending value in the error.
  std::vector<uint32_t> table_max(num_tables, 0);
  std::vector<uint8_t> table_out_of_range(num_tables, 0);
  parallelFor(
      0, static_cast<int64_t>(num_tables),
      [&](int64_t table) {
        const auto t = static_cast<uint64_t>(table);
        std::memset(counters_.get() + t * range, 0, range * sizeof(uint32_t));
        const uint32_t* table_hashes = hashes + t * n;
        uint32_t max_hash = 0;
#pragma omp simd reduction(max : max_hash)
        for (uint64_t i = 0; i < n; i++) {
          max_hash = std::max(max_hash, table_hashes[i]);
        }
        table_max[t] = max_hash;
        if (n > 0 && range <= std::numeric_limits<uint32_t>::max() && max_hash >= range) {
          table_out_of_range[t] = 1;
          return;
        }
        insertIntoTable(
            t, n, [start](uint64_t i) { return static_cast<uint32_t>(start + i); },
            [table_hashes](uint64_t i, uint64_t) { return table_hashes[i]; });
      },
      Schedule::Dynamic);
  const uint32_t largest_hash =
      num_tables == 0 ? 0 : *std::max_element(table_max.begin(), table_max.end());
  const bool out_of_range = std::find(table_out_of_range.begin(), table_out_of_range.end(), 1) !=
                            table_out_of_range.end();
  if (out_of_range) {
    clearTables();
    throw std::out_of_range(
        fmt::format("Hash value {} is not below the hash table range {}.", largest_hash, range));
  }
}

template <class Visit>
void SampledHashTable::forEachQueryLabel(const uint32_t* hashes, Visit visit) const {
  checkHashes(num_tables_, hashes, range_);
  for (uint64_t t = 0; t < num_tables_; t++) {
    uint64_t bucket = t * range_ + hashes[t];
    uint64_t size = std::min<uint64_t>(loadRelaxed(counters_[bucket]), reservoir_size_);
    const uint32_t* slots = buckets_.get() + bucket * reservoir_size_;
    for (uint64_t s = 0; s < size; s++) {
      visit(loadRelaxed(slots[s]));
    }
  }
}

void SampledHashTable::queryBySet(const uint32_t* hashes,
                                  std::unordered_set<uint32_t>& result) const {
  forEachQueryLabel(hashes, [&result](uint32_t label) { result.insert(label); });
}

void SampledHashTable::queryByCount(const uint32_t* hashes, std::vector<uint32_t>& counts) const {
  uint32_t max_label = 0;
  bool any = false;
  forEachQueryLabel(hashes, [&](uint32_t label) {
    max_label = std::max(max_label, label);
    any = true;
  });
  if (any) {
    checkCountIndex(max_label, counts.size());
  }
  forEachQueryLabel(hashes, [&counts](uint32_t label) { counts[label]++; });
}

void SampledHashTable::queryByVector(const uint32_t* hashes, std::vector<uint32_t>& result) const {
  forEachQueryLabel(hashes, [&result](uint32_t label) { result.push_back(label); });
}

void SampledHashTable::clearTables() {
  // Cleared table by table on the threads that insert into the same tables next.
  const uint64_t num_tables = num_tables_;
  parallelFor(0, static_cast<int64_t>(num_tables), [&](int64_t t) {
    std::memset(counters_.get() + static_cast<uint64_t>(t) * range_, 0, range_ * sizeof(uint32_t));
  });
}

void SampledHashTable::queryWithLabelInsertion(const uint32_t* hashes,
                                               std::unordered_set<uint32_t>& store,
                                               uint32_t limit) {
  checkHashes(num_tables_, hashes, range_);
  // Scratch kept per thread: the engine calls this for every sample of every batch.
  thread_local std::vector<uint32_t> found;
  thread_local std::vector<uint32_t> store_labels_found;
  found.clear();
  store_labels_found.clear();

  uint32_t room = limit - static_cast<uint32_t>(store.size());
  for (uint64_t t = 0; t < num_tables_; t++) {
    uint64_t bucket = t * range_ + hashes[t];
    uint64_t size = std::min<uint64_t>(loadRelaxed(counters_[bucket]), reservoir_size_);
    const uint32_t* slots = buckets_.get() + bucket * reservoir_size_;
    uint64_t take = std::min<uint64_t>(size, room);
    for (uint64_t s = 0; s < take; s++) {
      found.push_back(loadRelaxed(slots[s]));
    }
    if (room < size) {
      break;
    }
    room -= static_cast<uint32_t>(size);
  }

  for (uint32_t label : found) {
    if (store.count(label) != 0 && std::find(store_labels_found.begin(), store_labels_found.end(),
                                             label) == store_labels_found.end()) {
      store_labels_found.push_back(label);
    }
  }
  for (uint32_t label : store) {
    if (std::find(store_labels_found.begin(), store_labels_found.end(), label) !=
        store_labels_found.end()) {
      continue;
    }
    dropLoadedBound();
    // Unlike insert, this path always replaces a slot once the bucket is full.
    const uint64_t full_slot = labelSlot(label);
    for (uint64_t t = 0; t < num_tables_; t++) {
      uint64_t bucket = t * range_ + hashes[t];
      uint32_t count = fetchAddRelaxed(counters_[bucket]);
      uint64_t slot = count < reservoir_size_ ? count : full_slot;
      storeRelaxed(buckets_[bucket * reservoir_size_ + slot], label);
    }
  }
  store.insert(found.begin(), found.end());
}

void SampledHashTable::insertMissingLabels(uint64_t n, const uint32_t* const* hashes,
                                           const uint32_t* labels) {
  if (n == 0) {
    return;
  }
  for (uint64_t i = 0; i < n; i++) {
    checkHashes(num_tables_, hashes[i], range_);
  }
  insertItems<FullBucket::LabelSlot>(
      n, [labels](uint64_t i) { return labels[i]; },
      [hashes](uint64_t i, uint64_t t) { return hashes[i][t]; });
}

uint32_t SampledHashTable::maxElement() const {
  constexpr uint64_t kBucketsPerChunk = uint64_t{1} << 14;
  return parallelChunkMax<uint32_t>(
      numBuckets(), kBucketsPerChunk, [this](uint64_t first, uint64_t last) {
        uint32_t largest = 0;
        for (uint64_t bucket = first; bucket < last; bucket++) {
          uint64_t size = std::min<uint64_t>(loadRelaxed(counters_[bucket]), reservoir_size_);
          const uint32_t* slots = buckets_.get() + bucket * reservoir_size_;
          for (uint64_t s = 0; s < size; s++) {
            largest = std::max(largest, loadRelaxed(slots[s]));
          }
        }
        return largest;
      });
}

uint32_t SampledHashTable::maxElementBound() const {
  const int64_t loaded = loaded_max_value_.load(std::memory_order_relaxed);
  return loaded >= 0 ? static_cast<uint32_t>(loaded) : maxElement();
}

void SampledHashTable::save(cereal::BinaryOutputArchive& archive) const {
  archive(num_tables_, reservoir_size_, range_, max_rand_);
  archive(cereal::make_size_tag(numSlots()));
  archive(cereal::binary_data(buckets_.get(), numSlots() * sizeof(uint32_t)));
  archive(cereal::make_size_tag(numBuckets()));
  archive(cereal::binary_data(counters_.get(), numBuckets() * sizeof(uint32_t)));
  archive(random_numbers_);
}

SampledHashTable::Storage SampledHashTable::loadStorage(cereal::BinaryInputArchive& archive,
                                                        uint64_t expected, const char* field,
                                                        const char* rule, uint32_t* max_value) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  archive::checkCount(count, sizeof(uint32_t), kClassName, field);
  LUMORA_CHECK_STATE(count == expected,
                     fmt::format("Unable to load SampledHashTable: field '{}' holds {} entries "
                                 "but {} is {}.",
                                 field, count, rule, expected));
  // Every word is read from the input: no zero-filling first.
  auto* memory =
      static_cast<uint32_t*>(std::malloc(std::max<uint64_t>(count, 1) * sizeof(uint32_t)));
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  Storage storage(memory);
  uint32_t max = 0;
  archive::readArray(archive, memory, count, [&max, max_value](const uint32_t* words, uint64_t n) {
    if (max_value != nullptr) {
      // Taken while the chunk just read is still in the cache.
#pragma omp simd reduction(max : max)
      for (uint64_t i = 0; i < n; i++) {
        max = std::max(max, words[i]);
      }
    }
  });
  if (max_value != nullptr) {
    *max_value = max;
  }
  return storage;
}

void SampledHashTable::load(cereal::BinaryInputArchive& archive) {
  uint64_t num_tables = 0;
  uint64_t reservoir_size = 0;
  uint64_t range = 0;
  uint64_t max_rand = 0;
  archive(num_tables, reservoir_size, range, max_rand);
  std::optional<std::string> problem = sizeProblem(num_tables, reservoir_size, range, max_rand);
  LUMORA_CHECK_STATE(!problem, fmt::format("Unable to load SampledHashTable: {}.", *problem));

  uint32_t max_slot_value = 0;
  Storage buckets = loadStorage(archive, num_tables * range * reservoir_size, "buckets",
                                "num_tables × range × reservoir_size", &max_slot_value);
  Storage counters = loadStorage(archive, num_tables * range, "counters", "num_tables × range");
  std::vector<uint32_t> random_numbers;
  archive::loadVector(archive, random_numbers, kClassName, "random_numbers");
  LUMORA_CHECK_STATE(random_numbers.size() == max_rand,
                     fmt::format("Unable to load SampledHashTable: field 'random_numbers' holds "
                                 "{} entries but max_rand is {}.",
                                 random_numbers.size(), max_rand));

  // Committed only once everything has been read and checked.
  num_tables_ = num_tables;
  reservoir_size_ = reservoir_size;
  range_ = range;
  max_rand_ = max_rand;
  buckets_ = std::move(buckets);
  counters_ = std::move(counters);
  random_numbers_ = std::move(random_numbers);
  loaded_max_value_.store(max_slot_value, std::memory_order_relaxed);
}

void SampledHashTable::saveToStream(std::ostream& out) const { archive::saveBinary(*this, out); }

std::shared_ptr<SampledHashTable> SampledHashTable::loadFromStream(std::istream& in) {
  std::shared_ptr<SampledHashTable> table(new SampledHashTable());
  archive::loadBinary(*table, in);
  return table;
}

void SampledHashTable::saveToFile(const std::string& path) const {
  saveFileAtomically(path, [this](std::ostream& out) { saveToStream(out); });
}

std::shared_ptr<SampledHashTable> SampledHashTable::loadFromFile(const std::string& path) {
  std::ifstream in = openInputFile(path, std::ios::binary);
  return loadFromStream(in);
}

}  // namespace lumora::hashtable

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashtable::SampledHashTable,
                               "lumora::hashtable::SampledHashTable")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashtable::HashTable<uint32_t>,
                                     lumora::hashtable::SampledHashTable)
