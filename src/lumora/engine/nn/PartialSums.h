#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/StripeLocks.h"

namespace lumora::tarn::nn {

/**
 * Sums of an array that every sample of a batch adds to (the biases of an embedding, the whole
 * gradient of a small dense layer), kept per thread while the batch runs and added into the real
 * array once it is done. With one shared array its cache lines would move between all cores on
 * every sample, each thread queueing on the array's locks in turn; here each thread adds into its
 * own shard, on its own cache lines.
 *
 * A thread adds into shard `parallelThreadIndex() mod kShards` under that shard's stripe lock,
 * which no other thread wants unless more than kShards threads run; `drainInto` adds the shards
 * that were written, in shard order, and clears them. Not copyable.
 */
class PartialSums {
 public:
  static constexpr uint32_t kShards = 16;

  /// The calling thread's shard, locked while the lease lives.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    /// The shard's `size()` floats, or null for an empty lease.
    float* data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

   private:
    friend class PartialSums;
    Lease(float* data, StripeLocks* locks, uint32_t shard)
        : data_(data), locks_(locks), shard_(shard) {}
    void release();

    float* data_ = nullptr;
    StripeLocks* locks_ = nullptr;
    uint32_t shard_ = 0;
  };

  PartialSums() = default;

  /// Zeroed shards of `size` floats (none for 0); discards any sums. Not while threads add.
  void resize(uint64_t size);

  uint64_t size() const { return size_; }

  /// Locks the calling thread's shard and marks it written. `size()` must not be 0.
  Lease lease();

  /// Adds values[0 .. size) into the calling thread's shard.
  void add(const float* values);

  /// Adds every written shard into target[0 .. size), in shard order, and clears them. Called
  /// between batches, when no thread adds.
  void drainInto(float* target);

 private:
  uint64_t size_ = 0;
  uint64_t stride_ = 0;  ///< floats per shard, a whole number of cache lines
  std::unique_ptr<float[]> sums_;
  std::unique_ptr<bool[]> written_;     ///< per shard: added into since the last drain
  std::unique_ptr<StripeLocks> locks_;  ///< stripe s guards shard s
};

}  // namespace lumora::tarn::nn
