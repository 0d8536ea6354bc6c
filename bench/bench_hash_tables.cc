// Rebuild cost of the engine's sampled hash table: SampledHashTable::insertSequential of 100k
// neuron ids into 328 tables of 2^15 buckets with reservoir 12 (the autotuned settings of a
// 100k-neuron layer at sparsity 0.01), on all cores, against a baseline in the same run that
// hands out bucket counters inside one `#pragma omp critical` section (item-parallel loop, the
// textbook scheme). Target: ours at least 3x faster.
//
// Two more lines put the figure in context: an item-parallel loop with relaxed atomic
// fetch-and-add counters (what the counters cost without the lock but without the table
// partition), and the table on a single thread.
//
// Each timing is the best of several repetitions, each after a clear outside the timed region.

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "bench_utils.h"
#include "lumora/hashtable/SampledHashTable.h"

namespace {

constexpr int kRepetitions = 5;
constexpr uint64_t kNumIds = 100'000;
constexpr uint64_t kNumTables = 328;
constexpr uint64_t kRange = uint64_t{1} << 15;
constexpr uint64_t kReservoirSize = 12;
constexpr uint64_t kMaxRand = 10'000;
constexpr uint32_t kSeed = 7;

/// Best wall time in milliseconds of `kRepetitions` runs of `body`, each after `setup`.
/// The same flat layout as SampledHashTable, filled item by item on all threads.
class FlatTable {
 public:
  FlatTable()
      : buckets_(kNumTables * kRange * kReservoirSize),
        counters_(kNumTables * kRange),
        random_numbers_(kMaxRand) {
    std::mt19937 generator(kSeed);
    for (uint64_t i = 1; i < kMaxRand; i++) {
      random_numbers_[i] = generator();
    }
  }

  void clear() { std::fill(counters_.begin(), counters_.end(), 0); }

  /// Counters handed out inside the process-wide unnamed critical section.
  void insertWithCriticalSection(const std::vector<uint32_t>& hashes) {
#pragma omp parallel for schedule(static)
    for (uint64_t i = 0; i < kNumIds; i++) {
      for (uint64_t t = 0; t < kNumTables; t++) {
        uint64_t bucket = t * kRange + hashes[i * kNumTables + t];
        uint32_t count;
#pragma omp critical
        {
          count = counters_[bucket];
          counters_[bucket] = count + 1;
        }
        place(bucket, count, static_cast<uint32_t>(i));
      }
    }
  }

  /// Counters handed out by relaxed atomic fetch-and-add, items spread over the threads.
  void insertWithFetchAdd(const std::vector<uint32_t>& hashes) {
#pragma omp parallel for schedule(static)
    for (uint64_t i = 0; i < kNumIds; i++) {
      for (uint64_t t = 0; t < kNumTables; t++) {
        uint64_t bucket = t * kRange + hashes[i * kNumTables + t];
        uint32_t count =
            std::atomic_ref<uint32_t>(counters_[bucket]).fetch_add(1, std::memory_order_relaxed);
        place(bucket, count, static_cast<uint32_t>(i));
      }
    }
  }

  uint64_t counterTotal() const {
    uint64_t total = 0;
    for (uint32_t count : counters_) {
      total += count;
    }
    return total;
  }

 private:
  void place(uint64_t bucket, uint32_t count, uint32_t label) {
    uint64_t slot = count;
    if (count >= kReservoirSize) {
      slot = random_numbers_[count % kMaxRand] % (uint64_t{count} + 1);
      if (slot >= kReservoirSize) {
        return;
      }
    }
    std::atomic_ref<uint32_t>(buckets_[bucket * kReservoirSize + slot])
        .store(label, std::memory_order_relaxed);
  }

  std::vector<uint32_t> buckets_;
  std::vector<uint32_t> counters_;
  std::vector<uint32_t> random_numbers_;
};

/// Labels held in the valid slots of all buckets of `table`.
uint64_t validSlots(const lumora::hashtable::SampledHashTable& table) {
  uint64_t total = 0;
  std::vector<uint32_t> hashes(kNumTables);
  for (uint64_t b = 0; b < kRange; b++) {
    std::fill(hashes.begin(), hashes.end(), static_cast<uint32_t>(b));
    std::vector<uint32_t> labels;
    table.queryByVector(hashes.data(), labels);
    total += labels.size();
  }
  return total;
}

}  // namespace

int main() {
  int num_threads = omp_get_max_threads();
  std::vector<uint32_t> hashes(kNumIds * kNumTables);
  std::mt19937 generator(2024);
  for (uint32_t& hash : hashes) {
    hash = generator() & (kRange - 1);
  }

  lumora::hashtable::SampledHashTable table(kNumTables, kReservoirSize, kRange, kSeed, kMaxRand);
  FlatTable flat;

  double ours = 1e3 * lumora::bench::bestSeconds(
                          kRepetitions, [&] { table.clearTables(); },
                          [&] { table.insertSequential(kNumIds, 0, hashes.data()); });
  double critical = 1e3 * lumora::bench::bestSeconds(
                              kRepetitions, [&] { flat.clear(); },
                              [&] { flat.insertWithCriticalSection(hashes); });
  uint64_t critical_total = flat.counterTotal();
  double fetch_add =
      1e3 * lumora::bench::bestSeconds(
                kRepetitions, [&] { flat.clear(); }, [&] { flat.insertWithFetchAdd(hashes); });
  uint64_t fetch_add_total = flat.counterTotal();
  omp_set_num_threads(1);
  double ours_serial = 1e3 * lumora::bench::bestSeconds(
                                 kRepetitions, [&] { table.clearTables(); },
                                 [&] { table.insertSequential(kNumIds, 0, hashes.data()); });
  omp_set_num_threads(num_threads);

  // Every insertion lands in one bucket per table: valid slots hold min(counter, reservoir)
  // labels, which the flat tables' counters cannot be compared with directly; their counter
  // totals must equal ids × tables.
  uint64_t expected_total = kNumIds * kNumTables;
  std::printf(
      "SampledHashTable::insertSequential, %lu ids x %lu tables, range %lu, reservoir %lu, "
      "%d threads\n",
      static_cast<unsigned long>(kNumIds), static_cast<unsigned long>(kNumTables),
      static_cast<unsigned long>(kRange), static_cast<unsigned long>(kReservoirSize), num_threads);
  std::printf("  %-44s %9.2f ms\n", "ours (tables partitioned between threads)", ours);
  std::printf("  %-44s %9.2f ms   ratio %.2fx (target >= 3x)%s\n",
              "baseline: omp critical counters", critical, critical / ours,
              critical / ours >= 3 ? "" : "  ** UNDER **");
  std::printf("  %-44s %9.2f ms   ratio %.2fx\n", "item-parallel atomic fetch-add", fetch_add,
              fetch_add / ours);
  std::printf("  %-44s %9.2f ms   speed-up of ours %.2fx\n", "ours on 1 thread", ours_serial,
              ours_serial / ours);
  std::printf(
      "  counters: critical %lu, fetch-add %lu (expected %lu); valid slots of ours %lu\n",
      static_cast<unsigned long>(critical_total), static_cast<unsigned long>(fetch_add_total),
      static_cast<unsigned long>(expected_total), static_cast<unsigned long>(validSlots(table)));
  return critical_total == expected_total && fetch_add_total == expected_total ? 0 : 1;
}
