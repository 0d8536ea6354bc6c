// Parallel scaling of DWTA batch hashing, the work of every neuron-index rebuild:
//   hashBatchParallel over 100k dense rows of dim 256 with the autotuned settings of a
//   100k-neuron layer at sparsity 0.01 (328 tables × 5 hashes, binsize 8, range 2^15),
//   all cores                                        vs the same call on 1 thread (>= 0.6 × cores)
// Each timing is the best of several alternating repetitions; the hashes feed a printed sink so
// that no run can be optimised away.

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

constexpr int kRepetitions = 5;
constexpr uint32_t kNumRows = 100'000;
constexpr uint32_t kDim = 256;

uint64_t sink = 0;

template <class Body>
double milliseconds(Body&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

lumora::TarnBatch makeRows() {
  std::mt19937 generator(2024);
  std::normal_distribution<float> weight(0.0F, 0.1F);
  std::vector<lumora::TarnVector> rows;
  rows.reserve(kNumRows);
  std::vector<float> values(kDim);
  for (uint32_t r = 0; r < kNumRows; r++) {
    for (float& v : values) {
      v = weight(generator);
    }
    rows.push_back(lumora::TarnVector::makeDenseVector(values));
  }
  return lumora::TarnBatch(std::move(rows));
}

}  // namespace

int main() {
  const lumora::hashing::DWTAHashFunction dwta(kDim, 5, 328, 15, 8, std::nullopt, 7);
  const lumora::TarnBatch rows = makeRows();
  std::vector<uint32_t> hashes(static_cast<size_t>(kNumRows) * dwta.numTables());

  auto hashAll = [&] {
    dwta.hashBatchParallel(rows, hashes.data());
    sink += hashes[sink % hashes.size()];
  };

  // The two cases alternate so that other load on the machine hits both alike; the best run of
  // each counts.
  const int cores = omp_get_num_procs();
  double serial = std::numeric_limits<double>::max();
  double parallel = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; ++rep) {
    omp_set_num_threads(1);
    serial = std::min(serial, milliseconds(hashAll));
    omp_set_num_threads(cores);
    parallel = std::min(parallel, milliseconds(hashAll));
  }

  const double speedup = serial / parallel;
  const double target = 0.6 * cores;
  std::printf("DWTA dense hashing, %u rows of dim %u, %u tables x %u, %u permutations\n", kNumRows,
              kDim, dwta.numTables(), dwta.hashesPerTable(), dwta.permutations());
  std::printf("%-34s %9.2f ms (%.2f us/row)\n", "1 thread", serial, serial * 1000 / kNumRows);
  std::printf("%-34s %9.2f ms (%.2f us/row)\n", (std::to_string(cores) + " threads").c_str(),
              parallel, parallel * 1000 / kNumRows);
  std::printf("speed-up %.2f (target >= %.1f = 0.6 x %d cores)%s\n", speedup, target, cores,
              speedup >= target ? "" : "  ** UNDER **");
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
