#include "lumora/hashtable/VectorHashTable.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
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

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::hashtable {

namespace {

constexpr const char* kClassName = "VectorHashTable";

// Bucket offsets and sizes are 32-bit, so an arena ends below 2^32 labels.
constexpr uint64_t kMaxArenaSize = std::numeric_limits<uint32_t>::max();

// How many buckets ahead saving asks for a bucket's labels.
constexpr uint64_t kPrefetchDistance = 16;

// The smallest arena worth allocating: avoids a string of tiny reallocations as a table starts.
constexpr uint64_t kMinArenaCapacity = 64;

/// Labels a bucket region of `size` labels has room for; a function of the size alone, so the
/// region's capacity never needs to be stored.
uint64_t regionCapacity(uint64_t size) {
  return size == 0 ? 0 : std::max<uint64_t>(2, std::bit_ceil(size));
}

template <class T>
T* allocateZeroed(uint64_t count) {
  // calloc hands out large blocks as fresh zero pages without writing them, so an index of
  // hundreds of millions of buckets costs memory only where buckets are used.
  auto* memory = static_cast<T*>(std::calloc(std::max<uint64_t>(count, 1), sizeof(T)));
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

std::optional<std::string> sizeProblem(uint64_t num_tables, uint64_t range) {
  if (num_tables == 0) {
    return "num_tables must be positive";
  }
  if (range == 0) {
    return "range must be positive";
  }
  uint64_t num_buckets = 0;
  uint64_t num_bytes = 0;
  if (__builtin_mul_overflow(num_tables, range, &num_buckets) ||
      __builtin_mul_overflow(num_buckets, 2 * sizeof(uint32_t), &num_bytes)) {
    return fmt::format("{} tables × {} buckets do not fit in memory", num_tables, range);
  }
  return std::nullopt;
}

std::optional<std::string> reservoirProblem(uint64_t reservoir_size, uint64_t max_rand) {
  if (reservoir_size == 0) {
    return "reservoir_size must be positive";
  }
  if (reservoir_size > max_rand) {
    // The random number of a replacement is picked modulo the reservoir size.
    return fmt::format("reservoir_size {} exceeds the {} random numbers (max_rand)", reservoir_size,
                       max_rand);
  }
  return std::nullopt;
}

void checkConstruction(const std::optional<std::string>& problem) {
  LUMORA_CHECK_ARG(!problem, fmt::format("Invalid VectorHashTable: {}.", *problem));
}

void checkLoad(const std::optional<std::string>& problem) {
  LUMORA_CHECK_STATE(!problem, fmt::format("Unable to load VectorHashTable: {}.", *problem));
}

}  // namespace

template <class LABEL_T, bool USE_RESERVOIR>
VectorHashTable<LABEL_T, USE_RESERVOIR>::VectorHashTable(uint32_t num_tables,
                                                         uint64_t reservoir_size, uint64_t range,
                                                         uint32_t seed, uint64_t max_rand)
  requires(USE_RESERVOIR)
    : num_tables_(num_tables), range_(range), reservoir_size_(reservoir_size) {
  checkConstruction(sizeProblem(num_tables, range));
  checkConstruction(reservoirProblem(reservoir_size, max_rand));
  buckets_.reset(allocateZeroed<Bucket>(numBuckets()));
  arenas_.resize(num_tables);
  counters_.reset(allocateZeroed<uint32_t>(numBuckets()));
  random_numbers_.resize(max_rand);
  std::mt19937 generator(seed);
  for (uint32_t& number : random_numbers_) {
    number = generator();
  }
}

template <class LABEL_T, bool USE_RESERVOIR>
VectorHashTable<LABEL_T, USE_RESERVOIR>::VectorHashTable(uint32_t num_tables, uint64_t range)
  requires(!USE_RESERVOIR)
    : num_tables_(num_tables), range_(range) {
  checkConstruction(sizeProblem(num_tables, range));
  buckets_.reset(allocateZeroed<Bucket>(numBuckets()));
  arenas_.resize(num_tables);
}

template <class LABEL_T, bool USE_RESERVOIR>
std::shared_ptr<VectorHashTable<LABEL_T, USE_RESERVOIR>>
VectorHashTable<LABEL_T, USE_RESERVOIR>::make(uint32_t num_tables, uint64_t reservoir_size,
                                              uint64_t range, uint32_t seed, uint64_t max_rand)
  requires(USE_RESERVOIR)
{
  return std::make_shared<VectorHashTable>(num_tables, reservoir_size, range, seed, max_rand);
}

template <class LABEL_T, bool USE_RESERVOIR>
std::shared_ptr<VectorHashTable<LABEL_T, USE_RESERVOIR>>
VectorHashTable<LABEL_T, USE_RESERVOIR>::make(uint32_t num_tables, uint64_t range)
  requires(!USE_RESERVOIR)
{
  return std::make_shared<VectorHashTable>(num_tables, range);
}

namespace {

/// Grows `labels` (a malloc'd block of `capacity` elements) to hold at least `needed`.
template <class Arena>
void reserveArena(Arena& arena, uint64_t needed) {
  if (needed <= arena.capacity) {
    return;
  }
  using Label = std::remove_reference_t<decltype(arena.labels[0])>;
  uint64_t capacity = std::max({needed, 2 * arena.capacity, kMinArenaCapacity});
  // realloc moves large blocks by remapping pages rather than copying them.
  void* memory = std::realloc(arena.labels.get(), capacity * sizeof(Label));
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  arena.labels.release();
  arena.labels.reset(static_cast<Label*>(memory));
  arena.capacity = capacity;
}

/**
 * Writes many small pieces (bucket counts and short label lists) through one buffer, so that the
 * stream sees a few large writes instead of two calls per bucket.
 */
class BufferedWriter {
 public:
  explicit BufferedWriter(cereal::BinaryOutputArchive& archive)
      : archive_(archive), buffer_(new unsigned char[archive::kReadChunkBytes]) {}

  void write(const void* data, uint64_t num_bytes) {
    if (num_bytes > archive::kReadChunkBytes - used_) {
      flush();
      if (num_bytes >= archive::kReadChunkBytes) {
        archive_(cereal::binary_data(data, num_bytes));
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, data, num_bytes);
    used_ += num_bytes;
  }

  /// `write` for one value; the common case copies a fixed size, which compiles to a move.
  template <class T>
  void writeValue(T value) {
    if (sizeof(T) <= archive::kReadChunkBytes - used_) {
      std::memcpy(buffer_.get() + used_, &value, sizeof(T));
      used_ += sizeof(T);
    } else {
      write(&value, sizeof(T));
    }
  }

  void flush() {
    if (used_ > 0) {
      archive_(cereal::binary_data(buffer_.get(), used_));
      used_ = 0;
    }
  }

 private:
  cereal::BinaryOutputArchive& archive_;
  std::unique_ptr<unsigned char[]> buffer_;
  uint64_t used_ = 0;
};

/**
 * Reads a part of the input whose length is learnt while parsing it (bucket counts, each followed
 * by its labels) through the thread's staging buffer. It never takes from the stream more than
 * the bytes certain to belong to the part (`expect`), so whatever follows stays in the stream.
 */
class BufferedReader {
 public:
  /// `certain` bytes are known to belong to the part from the start.
  BufferedReader(cereal::BinaryInputArchive& archive, uint64_t certain)
      : archive_(archive), buffer_(archive::readStagingBuffer()), certain_(certain) {}

  /// Another `num_bytes` bytes are known to belong to the part.
  void expect(uint64_t num_bytes) { certain_ += num_bytes; }

  /// Bytes taken from the stream and not yet read.
  uint64_t buffered() const { return end_ - position_; }

  /// `read` for one value; the common case copies a fixed size, which compiles to a move.
  template <class T>
  T readValue() {
    T value;
    if (buffered() >= sizeof(T)) {
      std::memcpy(&value, buffer_ + position_, sizeof(T));
      position_ += sizeof(T);
    } else {
      read(&value, sizeof(T));
    }
    return value;
  }

  /// Reads `num_bytes` bytes of the part, which must have been counted as certain.
  void read(void* dest, uint64_t num_bytes) {
    auto* out = static_cast<unsigned char*>(dest);
    uint64_t take = std::min(num_bytes, buffered());
    std::memcpy(out, buffer_ + position_, take);
    position_ += take;
    out += take;
    num_bytes -= take;
    if (num_bytes == 0) {
      return;
    }
    certain_ -= num_bytes;
    if (num_bytes >= archive::kReadChunkBytes) {
      archive_(cereal::binary_data(out, num_bytes));
      return;
    }
    // The buffer is empty: refill it with the rest of this read and as much of the part beyond.
    const uint64_t extra = std::min(certain_, archive::kReadChunkBytes - num_bytes);
    archive_(cereal::binary_data(buffer_, num_bytes + extra));
    certain_ -= extra;
    std::memcpy(out, buffer_, num_bytes);
    position_ = num_bytes;
    end_ = num_bytes + extra;
  }

 private:
  cereal::BinaryInputArchive& archive_;
  unsigned char* buffer_;
  uint64_t certain_;  ///< bytes of the part still in the stream
  uint64_t position_ = 0;
  uint64_t end_ = 0;
};

}  // namespace

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::append(Arena& arena, Bucket& bucket, LABEL_T label) {
  uint64_t size = bucket.size;
  uint64_t capacity = regionCapacity(size);
  if (size == capacity) {
    // A region that ends the arena grows in place; any other moves to the end, leaving a gap
    // that amortised doubling bounds by the bucket's own size.
    bool at_end = bucket.offset + capacity == arena.size;
    uint64_t offset = at_end ? bucket.offset : arena.size;
    uint64_t end = offset + regionCapacity(size + 1);
    if (end > kMaxArenaSize) {
      throw std::length_error(fmt::format(
          "VectorHashTable cannot hold more than {} labels in one table.", kMaxArenaSize));
    }
    reserveArena(arena, end);
    if (!at_end && size > 0) {
      std::memcpy(arena.labels.get() + offset, arena.labels.get() + bucket.offset,
                  size * sizeof(LABEL_T));
    }
    arena.size = end;
    bucket.offset = static_cast<uint32_t>(offset);
  }
  arena.labels[bucket.offset + size] = label;
  bucket.size = static_cast<uint32_t>(size + 1);
}

template <class LABEL_T, bool USE_RESERVOIR>
template <class LabelOf>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::insertItems(uint64_t n, LabelOf label_of,
                                                          const uint32_t* hashes) {
  this->checkHashes(n * num_tables_, hashes, range_);
  const uint64_t num_tables = num_tables_;
  parallelFor(0, static_cast<int64_t>(num_tables), [&](int64_t t) {
    Arena& arena = arenas_[t];
    Bucket* buckets = buckets_.get() + t * range_;
    for (uint64_t i = 0; i < n; i++) {
      uint64_t b = hashes[i * num_tables + t];
      Bucket& bucket = buckets[b];
      if constexpr (USE_RESERVOIR) {
        if (bucket.size == reservoir_size_) {
          uint32_t g = insertion_count_.fetch_add(1, std::memory_order_relaxed);
          uint32_t& counter = counters_[t * range_ + b];
          // h counts only the insertions that met this bucket full, so the first one (h = 1)
          // always replaces position 0. Widened so that a wrapped counter cannot divide by 0.
          uint64_t h = uint64_t{counter} + 1;
          counter = static_cast<uint32_t>(h);
          uint64_t s = random_numbers_[g % reservoir_size_] % h;
          if (s < reservoir_size_) {
            arena.labels[bucket.offset + s] = label_of(i);
          }
          continue;
        }
      }
      append(arena, bucket, label_of(i));
    }
  });
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::insert(uint64_t n, const LABEL_T* labels,
                                                     const uint32_t* hashes) {
  insertItems(
      n, [labels](uint64_t i) { return labels[i]; }, hashes);
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::insertSequential(uint64_t n, LABEL_T start,
                                                               const uint32_t* hashes) {
  insertItems(
      n, [start](uint64_t i) { return static_cast<LABEL_T>(start + i); }, hashes);
}

template <class LABEL_T, bool USE_RESERVOIR>
template <class Visit>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::forEachQueryLabel(const uint32_t* hashes,
                                                                Visit visit) const {
  this->checkHashes(num_tables_, hashes, range_);
  for (uint64_t t = 0; t < num_tables_; t++) {
    const Bucket& bucket = buckets_[t * range_ + hashes[t]];
    if (bucket.size == 0) {
      continue;
    }
    const LABEL_T* labels = arenas_[t].labels.get() + bucket.offset;
    for (uint32_t s = 0; s < bucket.size; s++) {
      visit(labels[s]);
    }
  }
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::queryBySet(
    const uint32_t* hashes, std::unordered_set<LABEL_T>& result) const {
  forEachQueryLabel(hashes, [&result](LABEL_T label) { result.insert(label); });
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::queryByCount(const uint32_t* hashes,
                                                           std::vector<uint32_t>& counts) const {
  LABEL_T max_label = 0;
  bool any = false;
  forEachQueryLabel(hashes, [&](LABEL_T label) {
    max_label = std::max(max_label, label);
    any = true;
  });
  if (any) {
    this->checkCountIndex(max_label, counts.size());
  }
  forEachQueryLabel(hashes, [&counts](LABEL_T label) { counts[label]++; });
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::queryByVector(const uint32_t* hashes,
                                                            std::vector<LABEL_T>& result) const {
  forEachQueryLabel(hashes, [&result](LABEL_T label) { result.push_back(label); });
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::clearTables() {
  // Zeroed in place, table by table on the threads that refill the same tables next. A fresh
  // zero-page index would cost a page fault per page on the next fill, and since the fill reads a
  // bucket before writing it, each of those faults also flushes every core's TLB: at 2.5·10^8
  // buckets that made a refill five times slower than this memset.
  const uint64_t num_tables = num_tables_;
  parallelFor(0, static_cast<int64_t>(num_tables), [&](int64_t table) {
    const auto t = static_cast<uint64_t>(table);
    std::memset(buckets_.get() + t * range_, 0, range_ * sizeof(Bucket));
    arenas_[t].size = 0;
  });
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::save(cereal::BinaryOutputArchive& archive) const {
  archive(num_tables_, range_);
  archive(cereal::make_size_tag(numBuckets()));
  BufferedWriter writer(archive);
  for (uint64_t t = 0; t < num_tables_; t++) {
    const LABEL_T* labels = arenas_[t].labels.get();
    const Bucket* buckets = buckets_.get() + t * range_;
    for (uint64_t b = 0; b < range_; b++) {
      // Buckets sit in the arena in the order they last grew, not in bucket order: asking for
      // the labels some buckets ahead overlaps those cache misses.
      if (b + kPrefetchDistance < range_ && buckets[b + kPrefetchDistance].size > 0) {
        __builtin_prefetch(labels + buckets[b + kPrefetchDistance].offset);
      }
      const Bucket& bucket = buckets[b];
      const uint64_t size = bucket.size;
      writer.writeValue(size);
      if (size > 0) {
        writer.write(labels + bucket.offset, size * sizeof(LABEL_T));
      }
    }
  }
  writer.flush();
  archive(random_numbers_);
  uint64_t num_counters = USE_RESERVOIR ? numBuckets() : 0;
  archive(cereal::make_size_tag(num_counters));
  if (num_counters > 0) {
    archive(cereal::binary_data(counters_.get(), num_counters * sizeof(uint32_t)));
  }
  archive(reservoir_size_);
}

template <class LABEL_T, bool USE_RESERVOIR>
void VectorHashTable<LABEL_T, USE_RESERVOIR>::load(cereal::BinaryInputArchive& archive) {
  uint32_t num_tables = 0;
  uint64_t range = 0;
  archive(num_tables, range);
  checkLoad(sizeProblem(num_tables, range));

  uint64_t num_buckets = 0;
  archive(cereal::make_size_tag(num_buckets));
  // Every bucket takes at least its u64 count.
  archive::checkCount(num_buckets, sizeof(uint64_t), kClassName, "buckets");
  LUMORA_CHECK_STATE(num_buckets == uint64_t{num_tables} * range,
                     fmt::format("Unable to load VectorHashTable: field 'buckets' holds {} "
                                 "buckets but num_tables × range is {}.",
                                 num_buckets, uint64_t{num_tables} * range));
  std::unique_ptr<Bucket[], FreeDeleter> buckets(allocateZeroed<Bucket>(num_buckets));
  std::vector<Arena> arenas(num_tables);
  uint64_t max_bucket_size = 0;
  // The counts and labels are parsed from large reads; the count check below consults the stream
  // only for a bucket that reaches past what has been read.
  BufferedReader reader(archive, num_buckets * sizeof(uint64_t));
  for (uint64_t t = 0; t < num_tables; t++) {
    Arena& arena = arenas[t];
    for (uint64_t b = 0; b < range; b++) {
      const auto size = reader.readValue<uint64_t>();
      if (size == 0) {
        continue;
      }
      if (size > reader.buffered() / sizeof(LABEL_T)) {
        archive::checkCount(size, sizeof(LABEL_T), kClassName, "bucket labels", reader.buffered());
      }
      uint64_t end = arena.size + regionCapacity(size);
      LUMORA_CHECK_STATE(end <= kMaxArenaSize,
                         fmt::format("Unable to load VectorHashTable: table {} holds more than {} "
                                     "labels.",
                                     t, kMaxArenaSize));
      reserveArena(arena, end);
      reader.expect(size * sizeof(LABEL_T));
      reader.read(arena.labels.get() + arena.size, size * sizeof(LABEL_T));
      buckets[t * range + b] =
          Bucket{static_cast<uint32_t>(arena.size), static_cast<uint32_t>(size)};
      arena.size = end;
      max_bucket_size = std::max(max_bucket_size, size);
    }
  }

  std::vector<uint32_t> random_numbers;
  archive::loadVector(archive, random_numbers, kClassName, "random_numbers");

  uint64_t num_counters = 0;
  archive(cereal::make_size_tag(num_counters));
  archive::checkCount(num_counters, sizeof(uint32_t), kClassName, "counters");
  uint64_t expected_counters = USE_RESERVOIR ? num_buckets : 0;
  LUMORA_CHECK_STATE(num_counters == expected_counters,
                     fmt::format("Unable to load VectorHashTable: field 'counters' holds {} "
                                 "entries but {} are expected.",
                                 num_counters, expected_counters));
  std::unique_ptr<uint32_t[], FreeDeleter> counters;
  if (num_counters > 0) {
    counters.reset(allocateZeroed<uint32_t>(num_counters));
    archive(cereal::binary_data(counters.get(), num_counters * sizeof(uint32_t)));
  }

  uint64_t reservoir_size = 0;
  archive(reservoir_size);
  if constexpr (USE_RESERVOIR) {
    checkLoad(reservoirProblem(reservoir_size, random_numbers.size()));
    LUMORA_CHECK_STATE(max_bucket_size <= reservoir_size,
                       fmt::format("Unable to load VectorHashTable: a bucket holds {} labels, "
                                   "more than the reservoir size {}.",
                                   max_bucket_size, reservoir_size));
  } else {
    LUMORA_CHECK_STATE(random_numbers.empty() && reservoir_size == 0,
                       "Unable to load VectorHashTable: a table without reservoir has no random "
                       "numbers and reservoir size 0.");
  }

  // Committed only once everything has been read and checked.
  num_tables_ = num_tables;
  range_ = range;
  buckets_ = std::move(buckets);
  arenas_ = std::move(arenas);
  random_numbers_ = std::move(random_numbers);
  counters_ = std::move(counters);
  reservoir_size_ = reservoir_size;
  insertion_count_.store(0, std::memory_order_relaxed);
}

template class VectorHashTable<uint32_t, true>;
template class VectorHashTable<uint32_t, false>;
template class VectorHashTable<uint64_t, true>;
template class VectorHashTable<uint64_t, false>;

// Names for the registrations below (the registration macros split template arguments).
using VectorHashTableU32Reservoir = VectorHashTable<uint32_t, true>;
using VectorHashTableU32 = VectorHashTable<uint32_t, false>;
using VectorHashTableU64Reservoir = VectorHashTable<uint64_t, true>;
using VectorHashTableU64 = VectorHashTable<uint64_t, false>;

}  // namespace lumora::hashtable

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashtable::VectorHashTableU32Reservoir,
                               "lumora::hashtable::VectorHashTable<uint32_t, true>")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashtable::VectorHashTableU32,
                               "lumora::hashtable::VectorHashTable<uint32_t, false>")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashtable::VectorHashTableU64Reservoir,
                               "lumora::hashtable::VectorHashTable<uint64_t, true>")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashtable::VectorHashTableU64,
                               "lumora::hashtable::VectorHashTable<uint64_t, false>")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashtable::HashTable<uint32_t>,
                                     lumora::hashtable::VectorHashTableU32Reservoir)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashtable::HashTable<uint32_t>,
                                     lumora::hashtable::VectorHashTableU32)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashtable::HashTable<uint64_t>,
                                     lumora::hashtable::VectorHashTableU64Reservoir)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashtable::HashTable<uint64_t>,
                                     lumora::hashtable::VectorHashTableU64)
