#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "lumora/module/parallel.h"

namespace lumora::tarn::train::metrics {

/**
 * A counter that the threads of a recording loop add to at once: one atomic per shard, each on
 * its own cache line, picked by the loop's thread number (`parallelThreadIndex`). Every sample of a
 * batch adds to every metric, so a single shared atomic would bounce its cache line between all
 * threads on each sample; spread out, the adds stay on the adding core. Adds are atomic, so any
 * thread layout is still correct (threads past the shard count share shards).
 *
 * For floats the shards are summed in shard order, so with a static schedule and a fixed thread
 * count a float total is the same on every run. Header-only: `add` sits in the per-sample path
 * and must inline.
 */
template <class T>
class ShardedCounter {
 public:
  static constexpr int kShards = 16;

  void add(T delta) {
    std::atomic<T>& shard = shards_[static_cast<unsigned>(parallelThreadIndex()) % kShards].value;
    if constexpr (std::is_floating_point_v<T>) {
      T current = shard.load(std::memory_order_relaxed);
      while (!shard.compare_exchange_weak(current, current + delta, std::memory_order_relaxed)) {
      }
    } else {
      shard.fetch_add(delta, std::memory_order_relaxed);
    }
  }

  /// The sum of every shard; meant for the calling thread between batches.
  T load() const {
    T total = 0;
    for (const Shard& shard : shards_) {
      total += shard.value.load();
    }
    return total;
  }

  void reset() {
    for (Shard& shard : shards_) {
      shard.value.store(0);
    }
  }

 private:
  struct alignas(64) Shard {
    std::atomic<T> value{0};
  };

  std::array<Shard, kShards> shards_;
};

}  // namespace lumora::tarn::train::metrics
