#include "lumora/engine/nn/StripeLocks.h"

#include <thread>
#include <utility>

namespace lumora::tarn::nn {

namespace {

// Spins before a waiting thread gives its core away: a lock is held for one slice's adds, far
// shorter than a reschedule, unless its holder was itself descheduled.
constexpr int kSpinsBeforeYield = 256;

void acquire(std::atomic<bool>& held) {
  int spins = 0;
  while (held.exchange(true, std::memory_order_acquire)) {
    while (held.load(std::memory_order_relaxed)) {
      if (++spins == kSpinsBeforeYield) {
        spins = 0;
        std::this_thread::yield();
      }
    }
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
  acquire(locks_[a].held);
  if (b != a) {
    acquire(locks_[b].held);
  }
}

void StripeLocks::unlock(uint64_t first, uint64_t second) {
  const uint64_t a = first % kNumLocks;
  const uint64_t b = second % kNumLocks;
  if (b != a) {
    locks_[b].held.store(false, std::memory_order_release);
  }
  locks_[a].held.store(false, std::memory_order_release);
}

}  // namespace lumora::tarn::nn
