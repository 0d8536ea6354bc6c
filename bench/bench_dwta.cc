// DWTA dense hashing, the work of every neuron-index rebuild, with the autotuned settings of a
// 100k-neuron output layer at sparsity 0.01 over a hidden layer of 128 (328 tables × 5 hashes,
// binsize 8, range 2^15, 103 permutations):
//   1. hashDenseRows over 100k rows of 128, one thread   vs the row-at-a-time scan of the
//      permutation maps (each permutation visits every value and keeps a bin's best with a
//      branch and a scattered write), one thread                            (target >= 8x,
//      equal checksums); hashSingleDense row by row is printed alongside
//   2. hashBatchParallel of the same rows on all cores  vs the same call on 1 thread
//      (>= 0.6 × cores)
// Each timing is the best of several alternating repetitions; checksums of the hashes are printed
// so that no run can be optimised away.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/module/TarnBatch.h"

namespace {

using lumora::hashing::DWTAHashFunction;

constexpr int kRepetitions = 5;
constexpr uint32_t kNumRows = 100'000;
constexpr uint32_t kDim = 128;

template <class Body>
double milliseconds(Body&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

std::vector<float> makeWeights() {
  std::mt19937 generator(2024);
  std::normal_distribution<float> weight(0.0F, 0.1F);
  std::vector<float> values(static_cast<size_t>(kNumRows) * kDim);
  for (float& v : values) {
    v = weight(generator);
  }
  return values;
}

/// The row-at-a-time rule as the maps state it: the baseline of the block kernel.
void scanRow(const DWTAHashFunction& dwta, const float* values, uint32_t* output) {
  const uint32_t num_hashes = dwta.numHashes();
  thread_local std::vector<int32_t> bins;
  thread_local std::vector<float> best;
  bins.assign(num_hashes, -1);
  best.assign(num_hashes, std::numeric_limits<float>::lowest());
  const int32_t* bin_map = dwta.binMap().data();
  const int32_t* positions = dwta.positions().data();
  for (uint64_t p = 0; p < dwta.permutations(); p++) {
    const int32_t* bin_row = bin_map + p * kDim;
    const int32_t* position_row = positions + p * kDim;
    for (uint32_t i = 0; i < kDim; i++) {
      const auto bin = static_cast<uint32_t>(bin_row[i]);
      if (bin < num_hashes && values[i] > best[bin]) {
        best[bin] = values[i];
        bins[bin] = position_row[i];
      }
    }
  }
  const uint32_t mask = dwta.binsize() - 1;
  const uint32_t per_table = dwta.hashesPerTable();
  for (uint32_t t = 0; t < dwta.numTables(); t++) {
    uint32_t hash = 0;
    for (uint32_t j = 0; j < per_table; j++) {
      const uint32_t shift = (dwta.logBinsize() * (per_table - 1 - j)) & 31U;
      hash += (static_cast<uint32_t>(bins[t * per_table + j]) & mask) << shift;
    }
    output[t] = hash;
  }
}

uint64_t checksum(const std::vector<uint32_t>& hashes) {
  uint64_t sum = 0;
  for (uint32_t h : hashes) {
    sum = sum * 1000003U + h;
  }
  return sum;
}

}  // namespace

int main() {
  const DWTAHashFunction dwta(kDim, 5, 328, 15, 8, std::nullopt, 7);
  const std::vector<float> weights = makeWeights();
  const uint32_t tables = dwta.numTables();
  std::vector<uint32_t> scanned(static_cast<size_t>(kNumRows) * tables);
  std::vector<uint32_t> single(scanned.size());
  std::vector<uint32_t> block(scanned.size());

  auto scanAll = [&] {
    for (uint32_t r = 0; r < kNumRows; r++) {
      scanRow(dwta, weights.data() + uint64_t{r} * kDim, scanned.data() + uint64_t{r} * tables);
    }
  };
  auto singleAll = [&] {
    for (uint32_t r = 0; r < kNumRows; r++) {
      dwta.hashSingleDense(weights.data() + uint64_t{r} * kDim, kDim,
                           single.data() + uint64_t{r} * tables);
    }
  };
  auto blockAll = [&] { dwta.hashDenseRows(weights.data(), kNumRows, kDim, block.data()); };

  double scan_ms = std::numeric_limits<double>::max();
  double single_ms = std::numeric_limits<double>::max();
  double block_ms = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; ++rep) {
    scan_ms = std::min(scan_ms, milliseconds(scanAll));
    single_ms = std::min(single_ms, milliseconds(singleAll));
    block_ms = std::min(block_ms, milliseconds(blockAll));
  }
  const uint64_t scan_sum = checksum(scanned);
  const bool equal = checksum(single) == scan_sum && checksum(block) == scan_sum;
  const double block_ratio = scan_ms / block_ms;
  std::printf("DWTA dense hashing, %u rows of dim %u, %u tables x %u, binsize %u, %u permutations\n",
              kNumRows, kDim, tables, dwta.hashesPerTable(), dwta.binsize(), dwta.permutations());
  std::printf("one thread:\n");
  std::printf("  %-32s %9.2f ms (%.2f us/row)\n", "row-at-a-time scan (baseline)", scan_ms,
              scan_ms * 1000 / kNumRows);
  std::printf("  %-32s %9.2f ms (%.2f us/row)  %.2fx\n", "hashSingleDense per row", single_ms,
              single_ms * 1000 / kNumRows, scan_ms / single_ms);
  std::printf("  %-32s %9.2f ms (%.2f us/row)  %.2fx (target >= 8)%s\n", "hashDenseRows (blocks)",
              block_ms, block_ms * 1000 / kNumRows, block_ratio,
              block_ratio >= 8.0 ? "" : "  ** UNDER **");
  std::printf("  checksums %s (%llu)\n", equal ? "equal" : "** DIFFER **",
              static_cast<unsigned long long>(scan_sum));

  std::vector<lumora::TarnVector> rows;
  rows.reserve(kNumRows);
  for (uint32_t r = 0; r < kNumRows; r++) {
    const float* row = weights.data() + uint64_t{r} * kDim;
    rows.push_back(lumora::TarnVector::makeDenseVector(std::vector<float>(row, row + kDim)));
  }
  const lumora::TarnBatch batch(std::move(rows));
  std::vector<uint32_t> batch_hashes(scanned.size());
  auto hashBatch = [&] { dwta.hashBatchParallel(batch, batch_hashes.data()); };
  // The two cases alternate so that other load on the machine hits both alike.
  const int cores = omp_get_num_procs();
  double serial = std::numeric_limits<double>::max();
  double parallel = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; ++rep) {
    omp_set_num_threads(1);
    serial = std::min(serial, milliseconds(hashBatch));
    omp_set_num_threads(cores);
    parallel = std::min(parallel, milliseconds(hashBatch));
  }
  const double speedup = serial / parallel;
  const double target = 0.6 * cores;
  std::printf("hashBatchParallel of the same rows:\n");
  std::printf("  %-32s %9.2f ms\n", "1 thread", serial);
  std::printf("  %-32s %9.2f ms\n", (std::to_string(cores) + " threads").c_str(), parallel);
  std::printf("  speed-up %.2f (target >= %.1f = 0.6 x %d cores)%s, checksum %s\n", speedup,
              target, cores, speedup >= target ? "" : "  ** UNDER **",
              checksum(batch_hashes) == scan_sum ? "equal" : "** DIFFERS **");
  return 0;
}
