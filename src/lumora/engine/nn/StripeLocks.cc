#include "lumora/engine/nn/StripeLocks.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lumora::tarn::nn {

namespace {

// Spins before a waiting thread sleeps: a lock is held for one slice's adds, far shorter than a
// sleep and a wake, unless its holder was itself descheduled.
constexpr int kSpinsBeforeSleep = 512;

constexpr uint32_t kFree = 0;
constexpr uint32_t kHeld = 1;
constexpr uint32_t kHeldWithSleepers = 2;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

uint32_t* futexWord(std::atomic<uint32_t>& state) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(&state);
}

void acquire(std::atomic<uint32_t>& state) {
  uint32_t expected = kFree;
  if (state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) {
    return;
  }
  for (int spins = 0; spins < kSpinsBeforeSleep; spins++) {
    if (state.load(std::memory_order_relaxed) == kFree) {
      expected = kFree;
      if (state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire)) {
        return;
      }
    }
    cpuRelax();
  }
  // Marked as having sleepers before each sleep, so that the unlock wakes one; a thread that
  // takes the lock this way keeps the mark, which costs at most one spare wake.
  while (state.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, futexWord(state), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr,
            0);
  }
}

void release(std::atomic<uint32_t>& state) {
  if (state.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) {
    syscall(SYS_futex, futexWord(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace

StripeLocks::StripeLocks() : locks_(std::make_unique<Lock[]>(kNumLocks)) {}

void StripeLocks::lock(uint64_t first, uint64_t second) {
  uint64_t a = first % kNumLocks;
  uint64_t b = second % kNumLocks;
  if (b < a) {
    std::swap(a, b);
  }
  acquire(locks_[a].state);
  if (b != a) {
    acquire(locks_[b].state);
  }
}

void StripeLocks::unlock(uint64_t first, uint64_t second) {
  const uint64_t a = first % kNumLocks;
  const uint64_t b = second % kNumLocks;
  if (b != a) {
    release(locks_[b].state);
  }
  release(locks_[a].state);
}

}  // namespace lumora::tarn::nn
