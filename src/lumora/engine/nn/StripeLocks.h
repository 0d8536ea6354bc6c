#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace lumora::tarn::nn {

/**
 * Spin locks that let the samples of a batch add into one shared gradient array without a data
 * race and without an atomic read-modify-write per float: the array is cut into stripes, stripe
 * s is guarded by lock s mod `kNumLocks`, and a thread adds a whole slice, vectorised, under the
 * locks of the stripes it overlaps. Shared by the embedding layer (block stripes) and the
 * Embedding op (one stripe per table row, one for the biases).
 *
 * Each lock sits alone on its cache line, so that threads spinning on one leave the others
 * alone. A waiting thread spins briefly, then sleeps until the holder unlocks: on a busy machine
 * the holder may have lost its core, and waiters that kept spinning or yielding would hold its
 * core's share away from it. Not copyable; any number of threads may lock and unlock at once.
 */
class StripeLocks {
 public:
  static constexpr uint64_t kNumLocks = 1024;

  StripeLocks();

  /**
   * Locks the stripes `first` and `second` (which may be equal). Their locks are taken in index
   * order, so two threads that each need two locks never wait on each other.
   */
  void lock(uint64_t first, uint64_t second);

  /// Unlocks what `lock(first, second)` locked.
  void unlock(uint64_t first, uint64_t second);

  void lock(uint64_t stripe) { lock(stripe, stripe); }
  void unlock(uint64_t stripe) { unlock(stripe, stripe); }

 private:
  // 0 free, 1 held, 2 held with a thread asleep on it (the futex word).
  struct alignas(64) Lock {
    std::atomic<uint32_t> state{0};
  };

  std::unique_ptr<Lock[]> locks_;
};

}  // namespace lumora::tarn::nn
