// The column pipeline's hot paths, each against a baseline timed in the same run:
//
// 1. The value casts (tokens, decimals, timestamps) over 1M cells at all cores against 1 thread.
//    Target: speed-up >= 0.6 x threads. ToTokens at 1 thread is also set against a plain
//    std::from_chars loop over the same cells into a vector. Target: <= 1.5x.
// 2. Cold-start augmentation over 100k documents of ~200 words, all cores against 1 thread.
//    Target: speed-up >= 0.6 x threads.
// 3. The Loader over a 1M-line token-array CSV (batch 2048, shuffle buffer 64000, next(16) until
//    the end) against the column-map iterator and the token-array cast alone over the same file
//    (the reading and parsing every load needs). Target: <= 2x.
//
// For reference it first times a compute-only loop the same way: on a machine shared with other
// work, its speed-up is the parallelism actually available to the scaling targets above.
//
// Data is generated just before timing (the CSV in a temporary folder, so reads come from the
// page cache); each figure is the best of a few repetitions. Row counts are checked, else the
// program fails.

#include <omp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/data/CastToArray.h"
#include "lumora/data/CastToValue.h"
#include "lumora/data/ColdStartTextAugmentation.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/data/ColumnMapIterator.h"
#include "lumora/data/Loader.h"
#include "lumora/data/TransformationList.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace {

using lumora::bench::bestSeconds;
using namespace lumora::data;

constexpr size_t kNumCells = 1000000;
constexpr size_t kNumDocuments = 100000;
constexpr size_t kWordsPerDocument = 200;
constexpr size_t kNumLines = 1000000;
constexpr uint32_t kTokenDim = 100000;
constexpr int kRepetitions = 3;
constexpr double kSpeedupPerThread = 0.6;

uint64_t sink = 0;

void check(bool condition, const char* what) {
  if (!condition) {
    throw std::runtime_error(what);
  }
}

double atThreads(int threads, int repetitions, const std::function<void()>& body) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  double seconds = bestSeconds(repetitions, body);
  omp_set_num_threads(saved);
  return seconds;
}

void reportSpeedup(const char* name, double serial, double parallel, int threads) {
  double speedup = serial / parallel;
  std::printf("%-26s 1 thread %.3f s | %d threads %.3f s | speed-up %.2f (target >= %.2f) %s\n",
              name, serial, threads, parallel, speedup, kSpeedupPerThread * threads,
              speedup >= kSpeedupPerThread * threads ? "ok" : "BELOW TARGET");
}

void benchAvailableParallelism(int threads) {
  auto body = [] {
    double sum = 0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
    for (int64_t i = 0; i < 200000000; i++) {
      sum += std::sqrt(static_cast<double>(i));
    }
    sink += static_cast<uint64_t>(sum);
  };
  double serial = atThreads(1, kRepetitions, body);
  double parallel = atThreads(threads, kRepetitions, body);
  std::printf("%-26s 1 thread %.3f s | %d threads %.3f s | speed-up %.2f (available parallelism)\n",
              "compute-only loop", serial, threads, parallel, serial / parallel);
}

ColumnMap cellsMap(const std::vector<std::string>& cells) {
  return ColumnMap({{"a", ValueColumn<std::string>::make(cells)}});
}

void benchValueCasts(int threads) {
  std::mt19937 generator(17);
  std::uniform_int_distribution<uint32_t> token(0, 4000000000U);
  std::uniform_real_distribution<float> decimal(-1e4F, 1e4F);
  std::uniform_int_distribution<int> day(0, 27);
  std::uniform_int_distribution<int> month(1, 12);
  std::uniform_int_distribution<int> year(1950, 2049);
  std::vector<std::string> tokens(kNumCells);
  std::vector<std::string> decimals(kNumCells);
  std::vector<std::string> dates(kNumCells);
  char buffer[32];
  for (size_t i = 0; i < kNumCells; i++) {
    tokens[i] = std::to_string(token(generator));
    std::snprintf(buffer, sizeof(buffer), "%.5g", decimal(generator));
    decimals[i] = buffer;
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d", year(generator), month(generator),
                  day(generator) + 1);
    dates[i] = buffer;
  }
  ColumnMap token_map = cellsMap(tokens);
  ColumnMap decimal_map = cellsMap(decimals);
  ColumnMap date_map = cellsMap(dates);

  auto timeCast = [&](const char* name, const Transformation& cast, const ColumnMap& map) {
    auto body = [&] { sink += cast.applyStateless(map).getColumn("o")->numRows(); };
    double serial = atThreads(1, kRepetitions, body);
    double parallel = atThreads(threads, kRepetitions, body);
    reportSpeedup(name, serial, parallel, threads);
    return serial;
  };
  double tokens_serial =
      timeCast("ToTokens", CastToValue<uint32_t>("a", "o", std::nullopt), token_map);
  timeCast("ToDecimals", CastToValue<float>("a", "o"), decimal_map);
  timeCast("ToTimestamps", CastToValue<int64_t>("a", "o", "%Y-%m-%d"), date_map);

  // Baseline: the least a token cast must do, on one thread.
  double from_chars = bestSeconds(kRepetitions, [&] {
    std::vector<uint32_t> parsed(kNumCells);
    for (size_t i = 0; i < kNumCells; i++) {
      const std::string& cell = tokens[i];
      std::from_chars(cell.data(), cell.data() + cell.size(), parsed[i]);
    }
    sink += parsed[kNumCells / 2];
  });
  double ratio = tokens_serial / from_chars;
  std::printf("ToTokens at 1 thread %.3f s vs from_chars loop %.3f s: %.2fx (target <= 1.50) %s\n",
              tokens_serial, from_chars, ratio, ratio <= 1.5 ? "ok" : "ABOVE TARGET");
}

void benchColdStart(int threads) {
  std::mt19937 generator(29);
  std::uniform_int_distribution<int> word(0, 49999);
  std::uniform_int_distribution<int> punctuation(0, 11);
  std::vector<std::string> titles(kNumDocuments);
  std::vector<std::string> bodies(kNumDocuments);
  std::vector<std::string> labels(kNumDocuments);
  for (size_t d = 0; d < kNumDocuments; d++) {
    for (int w = 0; w < 6; w++) {
      titles[d].append("t").append(std::to_string(word(generator))).append(" ");
    }
    std::string& body = bodies[d];
    for (size_t w = 0; w < kWordsPerDocument; w++) {
      body.append("w").append(std::to_string(word(generator)));
      body.append(punctuation(generator) == 0 ? ". " : " ");
    }
    labels[d] = std::to_string(d);
  }
  ColumnMap documents({{"title", ValueColumn<std::string>::make(titles)},
                       {"body", ValueColumn<std::string>::make(bodies)},
                       {"label", ValueColumn<std::string>::make(labels)}});
  ColdStartConfig config;
  config.weak_min_len = 10;
  config.weak_max_len = 50;
  config.weak_chunk_len = 25;
  config.weak_sample_reps = 1;
  config.strong_sample_num_words = 3;
  ColdStartTextAugmentation augmentation({"title"}, {"body"}, "label", "text", config, 5);

  // The result of a run is freed before the next one starts, outside the timing.
  std::optional<ColumnMap> result;
  auto timed = [&](int thread_count) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(thread_count);
    double seconds = bestSeconds(
        2, [&] { result.reset(); }, [&] { result = augmentation.applyStateless(documents); });
    omp_set_num_threads(saved);
    return seconds;
  };
  double serial = timed(1);
  double parallel = timed(threads);
  const uint64_t phrases = result->numRows();
  check(phrases > kNumDocuments, "cold-start augmentation made too few phrases");
  reportSpeedup("ColdStartTextAugmentation", serial, parallel, threads);
}

void benchLoader(const std::string& path) {
  {
    std::mt19937 generator(41);
    std::uniform_int_distribution<uint32_t> token(0, kTokenDim - 1);
    std::uniform_int_distribution<int> length(5, 15);
    std::ofstream out(path, std::ios::binary);
    out << "t,label\n";
    std::string line;
    for (size_t i = 0; i < kNumLines; i++) {
      line.clear();
      int count = length(generator);
      for (int j = 0; j < count; j++) {
        line += std::to_string(token(generator));
        if (j + 1 < count) {
          line.push_back(' ');
        }
      }
      line.append(",").append(std::to_string(token(generator) % 100)).append("\n");
      out << line;
    }
  }
  auto transformation = std::make_shared<CastToArray<uint32_t>>("t", "t", ' ', kTokenDim);
  auto label_cast = std::make_shared<CastToValue<uint32_t>>("label", "label", 100);

  double baseline = bestSeconds(2, [&] {
    ColumnMapIterator iterator(std::make_shared<lumora::dataset::FileDataSource>(path), ',', 10000);
    uint64_t rows = 0;
    while (auto chunk = iterator.next()) {
      ColumnMap tokens = transformation->applyStateless(std::move(*chunk));
      rows += label_cast->applyStateless(std::move(tokens)).numRows();
    }
    check(rows == kNumLines, "iterator read the wrong number of rows");
  });

  TransformationPtr both = std::make_shared<lumora::data::TransformationList>(
      std::vector<TransformationPtr>{transformation, label_cast});
  double loader_seconds = bestSeconds(2, [&] {
    ColumnMapIterator iterator(std::make_shared<lumora::dataset::FileDataSource>(path), ',', 10000);
    Loader loader(iterator, both, nullptr, {{"t", std::nullopt}}, {{"label", std::nullopt}}, 2048,
                  /* shuffle= */ true, /* verbose= */ false, 64000, 7);
    uint64_t rows = 0;
    while (auto batches = loader.next(16)) {
      for (const auto& batch : batches->first) {
        rows += batch.at(0)->batchSize();
      }
    }
    check(rows == kNumLines, "loader returned the wrong number of rows");
  });
  double ratio = loader_seconds / baseline;
  std::printf("Loader %.3f s vs iterator + casts %.3f s: %.2fx (target <= 2.00) %s\n",
              loader_seconds, baseline, ratio, ratio <= 2.0 ? "ok" : "ABOVE TARGET");
}

}  // namespace

// With arguments, runs only the named parts: casts, cold_start, loader.
int main(int argc, char** argv) {
  auto wanted = [&](const std::string& part) {
    return argc == 1 || std::find(argv + 1, argv + argc, part) != argv + argc;
  };
  const int threads = omp_get_max_threads();
  std::printf("threads: %d\n", threads);
  benchAvailableParallelism(threads);
  if (wanted("casts")) {
    benchValueCasts(threads);
  }
  if (wanted("cold_start")) {
    benchColdStart(threads);
  }
  if (wanted("loader")) {
    lumora::bench::TempFolder folder;
    benchLoader(folder.file("tokens.csv"));
  }
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
