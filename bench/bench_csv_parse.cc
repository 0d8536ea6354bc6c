// Throughput of reading a CSV file through FileDataSource::nextBatch(2048) and splitting every
// line with parseCsvLine, against a plain std::getline pass over the same file in the same run.
// Target: reading plus parsing within 2x of the raw getline read.
//
// The file (about 200 MB) is generated in a temporary folder: 10 short cells per line, 5% of
// the cells quoted, half of those holding the delimiter. It is written just before timing, so
// all passes read from the page cache; each timing is the best of a few repetitions. Every
// parsed line must give exactly 10 cells, else the program fails. The file is removed at exit.
//
// Parsing is timed on one thread and, as the loader does it (a batch read on the calling
// thread, then its rows parsed by the featurization threads), with the rows of each batch
// spread over the OpenMP threads.

#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace {

constexpr size_t kFileBytes = 200u << 20;
constexpr size_t kCellsPerLine = 10;
constexpr size_t kBatchSize = 2048;
constexpr int kRepetitions = 3;
constexpr double kTargetRatio = 2.0;

uint64_t sink = 0;

size_t writeCsv(const std::string& path) {
  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 generator(2102);
  std::uniform_int_distribution<size_t> length(1, 8);
  std::uniform_int_distribution<size_t> letter(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);

  std::ofstream out(path, std::ios::binary);
  std::string line;
  size_t num_bytes = 0;
  size_t num_lines = 0;
  while (num_bytes < kFileBytes) {
    line.clear();
    for (size_t cell = 0; cell < kCellsPerLine; ++cell) {
      if (cell > 0) {
        line += ',';
      }
      const bool quoted = percent(generator) < 5;
      if (quoted) {
        line += '"';
      }
      const size_t cell_length = length(generator);
      for (size_t i = 0; i < cell_length; ++i) {
        line += kAlphabet[letter(generator)];
      }
      if (quoted) {
        if (percent(generator) < 50) {
          line += ",x";
        }
        line += '"';
      }
    }
    line += '\n';
    out << line;
    num_bytes += line.size();
    ++num_lines;
  }
  return num_lines;
}

}  // namespace

int main() {
  lumora::bench::TempFolder folder;
  const std::string path = folder.file("bench.csv");

  const size_t num_lines = writeCsv(path);
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  bool cells_ok = true;

  const double getline_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      sink += line.size();
    }
  });

  const double batch_only_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    lumora::dataset::FileDataSource source(path);
    while (auto batch = source.nextBatch(kBatchSize)) {
      sink += batch->size();
    }
  });

  const double parse_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    lumora::dataset::FileDataSource source(path);
    while (auto batch = source.nextBatch(kBatchSize)) {
      for (const std::string& line : *batch) {
        std::vector<std::string> cells = lumora::dataset::parseCsvLine(line, ',');
        cells_ok &= cells.size() == kCellsPerLine;
        sink += cells.back().size();
      }
    }
  });

  const double parse_reused_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    lumora::dataset::FileDataSource source(path);
    std::vector<std::string> cells;
    while (auto batch = source.nextBatch(kBatchSize)) {
      for (const std::string& line : *batch) {
        lumora::dataset::parseCsvLine(line, ',', cells);
        cells_ok &= cells.size() == kCellsPerLine;
        sink += cells.back().size();
      }
    }
  });

  // The loader's way: one thread reads a batch, then its rows are parsed across the OpenMP
  // threads during featurization.
  std::vector<uint8_t> row_ok(kBatchSize);
  const double parse_parallel_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    lumora::dataset::FileDataSource source(path);
    while (auto batch = source.nextBatch(kBatchSize)) {
      const auto num_rows = static_cast<int64_t>(batch->size());
#pragma omp parallel for schedule(static)
      for (int64_t row = 0; row < num_rows; ++row) {
        std::vector<std::string> cells = lumora::dataset::parseCsvLine((*batch)[row], ',');
        row_ok[row] = cells.size() == kCellsPerLine;
      }
      for (int64_t row = 0; row < num_rows; ++row) {
        cells_ok &= row_ok[row] != 0;
      }
    }
  });

  if (!cells_ok) {
    std::printf("FAILED: a line did not parse into %zu cells\n", kCellsPerLine);
    return 1;
  }

  auto report = [&](const char* name, double seconds, bool versus_target) {
    const double ratio = seconds / getline_s;
    std::printf("%-52s %8.1f MB/s | %.2fx the getline time", name, megabytes / seconds, ratio);
    if (versus_target) {
      std::printf(" (target <= %.1fx)%s", kTargetRatio,
                  ratio <= kTargetRatio ? "" : "  ** OVER **");
    }
    std::printf("\n");
  };
  std::printf("input: %.1f MB, %zu lines of %zu cells\n", megabytes, num_lines, kCellsPerLine);
  std::printf("%-52s %8.1f MB/s (baseline)\n", "std::getline pass", megabytes / getline_s);
  report("FileDataSource::nextBatch(2048) only", batch_only_s, false);
  report("nextBatch(2048) + parseCsvLine (new cell list)", parse_s, true);
  report("nextBatch(2048) + parseCsvLine (reused cell list)", parse_reused_s, true);
  char name[96];
  std::snprintf(name, sizeof(name), "nextBatch(2048) + parseCsvLine on %d OpenMP threads",
                omp_get_max_threads());
  report(name, parse_parallel_s, true);
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
