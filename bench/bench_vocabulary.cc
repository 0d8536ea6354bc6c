// ThreadSafeVocabulary::getUid on all cores: a full bounded vocabulary answers without the
// insertion lock; one that still has room takes it on every lookup.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"

namespace {

using lumora::dataset::ThreadSafeVocabulary;

// The full vocabulary is sized to exactly this many strings, so inserting all keys leaves it with
// no room.
constexpr uint32_t kNumStrings = 1000;
// The total number of lookups per timed run, shared among all threads.
constexpr int64_t kLookups = 8'000'000;

double lookupsPerSecond(ThreadSafeVocabulary& vocabulary, const std::vector<std::string>& keys) {
  // Summing the uids gives the calls a result that is used, so they cannot be dropped; the
  // reduction merges each thread's partial sum.
  uint64_t sink = 0;
  auto start = std::chrono::steady_clock::now();
#pragma omp parallel for reduction(+ : sink) schedule(static)
  for (int64_t i = 0; i < kLookups; i++) {
    // i % keys.size() cycles through all 1000 keys; with the static schedule each thread gets one
    // contiguous range of i.
    sink += vocabulary.getUid(keys[static_cast<size_t>(i) % keys.size()]);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The test makes sink observable; it is not expected to print.
  if (sink == 42) {
    std::puts("");
  }
  return static_cast<double>(kLookups) / seconds;
}

}  // namespace

int main() {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < kNumStrings; i++) {
    keys.push_back("class_" + std::to_string(i));
  }

  // Same known strings in both; only the remaining room differs.
  ThreadSafeVocabulary full(kNumStrings);
  // Twice the capacity: after the 1000 inserts, 1000 slots are still free.
  ThreadSafeVocabulary with_room(2 * kNumStrings);
  for (const auto& key : keys) {
    full.getUid(key);
    with_room.getUid(key);
  }

  double best_full = 0;
  double best_with_room = 0;
  // Each vocabulary keeps its best of three runs, and the runs alternate between the two
  // vocabularies.
  for (int repeat = 0; repeat < 3; repeat++) {
    best_full = std::max(best_full, lookupsPerSecond(full, keys));
    best_with_room = std::max(best_with_room, lookupsPerSecond(with_room, keys));
  }
  std::printf("threads %d\n", omp_get_max_threads());
  std::printf("full vocabulary (lock-free):   %.3g lookups/s\n", best_full);
  std::printf("vocabulary with room (locked): %.3g lookups/s\n", best_with_room);
  std::printf("ratio %.2fx (target >= 3x)\n", best_full / best_with_room);
  return 0;
}
