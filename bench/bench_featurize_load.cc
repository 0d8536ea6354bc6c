// Throughput of DatasetLoader::loadAll over a TabularFeaturizer, at 1 thread and at
// min(4, cores) OpenMP threads, against the raw FileDataSource::nextBatch(2048) read of the same
// file in the same run.
// Target: the speed-up of T threads over 1 is at least 0.6 x T, unless the T-thread load is
// already within 3x of the raw read (then the serial read and buffering bound it).
//
// The file (1M rows of 8 numeric cells and an integer label) is generated in a temporary folder
// just before timing, so every pass reads from the page cache; each timing is the best of a few
// repetitions. The featurizer has two groups: the 8 numbers through dense MockBlocks, the label
// through a sparse one. The loader does not shuffle, so the timing is the featurization road
// (read, parse, featurize, gather, buffer, batch). Every load must yield 1M rows in both
// datasets, else the program fails. The file is removed at exit.
//
// For the breakdown it also times the featurizer alone over the same chunks held in memory
// (TabularFeaturizer::featurize per chunk of 2048 lines, results kept): the difference to loadAll
// is the loader's own work on the calling thread (reading, buffering, batching).

#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/MockBlock.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/module/TarnBatch.h"

namespace {

using lumora::dataset::BlockGroup;
using lumora::dataset::MockBlock;

constexpr size_t kNumRows = 1000000;
constexpr uint32_t kNumNumeric = 8;
constexpr uint64_t kBatchSize = 2048;
constexpr int kRepetitions = 3;
constexpr double kSpeedupPerThread = 0.6;
constexpr double kRawRatioBound = 3.0;

uint64_t sink = 0;

void writeCsv(const std::string& path) {
  std::mt19937 generator(2107);
  std::uniform_real_distribution<float> number(-100, 100);
  std::uniform_int_distribution<int> label(0, 99);
  std::ofstream out(path, std::ios::binary);
  char cell[32];
  std::string line;
  for (size_t row = 0; row < kNumRows; ++row) {
    line.clear();
    for (uint32_t column = 0; column < kNumNumeric; ++column) {
      std::snprintf(cell, sizeof(cell), "%.4f,", number(generator));
      line += cell;
    }
    line += std::to_string(label(generator));
    line += '\n';
    out << line;
  }
}

std::shared_ptr<lumora::dataset::TabularFeaturizer> makeFeaturizer() {
  std::vector<std::shared_ptr<lumora::dataset::Block>> numeric;
  for (uint32_t column = 0; column < kNumNumeric; ++column) {
    numeric.push_back(MockBlock::make(column, /* dense= */ true));
  }
  BlockGroup input(numeric);
  BlockGroup label({MockBlock::make(kNumNumeric, /* dense= */ false)});
  return lumora::dataset::TabularFeaturizer::make({input, label}, /* has_header= */ false, ',',
                                                  /* parallel= */ true);
}

/**
 * Best time of loadAll on `num_threads` threads, from making the loader to the return of the
 * datasets; freeing them afterwards is not timed. False when a dataset does not hold every row.
 */
bool timeLoadAll(const std::string& path, int num_threads, double& seconds) {
  omp_set_num_threads(num_threads);
  bool rows_ok = true;
  seconds = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; ++rep) {
    auto start = std::chrono::steady_clock::now();
    lumora::dataset::DatasetLoader loader(lumora::dataset::FileDataSource::make(path),
                                          makeFeaturizer(), /* shuffle= */ false,
                                          lumora::dataset::DatasetShuffleConfig(64000, 0));
    auto datasets = loader.loadAll(kBatchSize, /* verbose= */ false);
    auto stop = std::chrono::steady_clock::now();
    seconds = std::min(seconds, std::chrono::duration<double>(stop - start).count());
    for (const auto& dataset : datasets) {
      rows_ok &= dataset->len() == kNumRows;
    }
    sink += datasets.size();
  }
  return rows_ok;
}

/// Best time of featurizing every chunk on `num_threads` threads; the results are freed untimed.
double timeFeaturizeOnly(const std::vector<std::vector<std::string>>& chunks, int num_threads) {
  omp_set_num_threads(num_threads);
  auto featurizer = makeFeaturizer();
  double seconds = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; ++rep) {
    std::vector<std::vector<lumora::TarnBatch>> results;
    results.reserve(chunks.size());
    auto start = std::chrono::steady_clock::now();
    for (const auto& chunk : chunks) {
      results.push_back(featurizer->featurize(chunk));
    }
    auto stop = std::chrono::steady_clock::now();
    seconds = std::min(seconds, std::chrono::duration<double>(stop - start).count());
    sink += results.size();
  }
  return seconds;
}

}  // namespace

int main() {
  lumora::bench::TempFolder folder;
  const std::string path = folder.file("bench.csv");

  writeCsv(path);
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  const int cores = std::max(1, omp_get_num_procs());
  const int threads = std::min(4, cores);

  const double raw_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    lumora::dataset::FileDataSource source(path);
    while (auto batch = source.nextBatch(kBatchSize)) {
      sink += batch->size();
    }
  });

  double serial_s = 0;
  double parallel_s = 0;
  bool rows_ok = timeLoadAll(path, 1, serial_s);
  rows_ok &= timeLoadAll(path, threads, parallel_s);
  if (!rows_ok) {
    std::printf("FAILED: a load did not yield %zu rows per dataset\n", kNumRows);
    return 1;
  }

  std::vector<std::vector<std::string>> chunks;
  {
    lumora::dataset::FileDataSource source(path);
    while (auto batch = source.nextBatch(kBatchSize)) {
      chunks.push_back(std::move(*batch));
    }
  }
  const double featurize_serial_s = timeFeaturizeOnly(chunks, 1);
  const double featurize_parallel_s = timeFeaturizeOnly(chunks, threads);

  const double speedup = serial_s / parallel_s;
  const double target_speedup = kSpeedupPerThread * threads;
  const double raw_ratio = parallel_s / raw_s;
  const bool met = speedup >= target_speedup || raw_ratio <= kRawRatioBound;

  std::printf("input: %.1f MB, %zu rows of %u numbers and a label; %d cores\n", megabytes, kNumRows,
              kNumNumeric, cores);
  std::printf("%-44s %7.3f s %8.1f MB/s (baseline)\n", "FileDataSource::nextBatch(2048) read",
              raw_s, megabytes / raw_s);
  std::printf("%-44s %7.3f s %8.1f MB/s | %.2fx the raw read\n", "loadAll, 1 thread", serial_s,
              megabytes / serial_s, serial_s / raw_s);
  char name[64];
  std::snprintf(name, sizeof(name), "loadAll, %d threads", threads);
  std::printf("%-44s %7.3f s %8.1f MB/s | %.2fx the raw read\n", name, parallel_s,
              megabytes / parallel_s, raw_ratio);
  std::printf("speed-up %.2fx on %d threads (target >= %.2fx, or within %.0fx of the raw read)%s\n",
              speedup, threads, target_speedup, kRawRatioBound, met ? "" : "  ** MISSED **");
  std::printf(
      "breakdown: featurize only (chunks in memory) %.3f s on 1 thread, %.3f s on %d "
      "(speed-up %.2fx); the loader's own work %.3f s on 1 thread, %.3f s on %d\n",
      featurize_serial_s, featurize_parallel_s, threads, featurize_serial_s / featurize_parallel_s,
      serial_s - featurize_serial_s, parallel_s - featurize_parallel_s, threads);
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
