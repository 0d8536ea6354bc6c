// Recurrent dataset factory: samples per second of its labelled loader (every row expanded into
// one sample per element of its target sequence) against rows per second of the same file
// through the same blocks without the expansion, in the same run.
// Target: samples/s of the factory >= 0.5 x rows/s of the baseline.
//
// The file (50k rows: a categorical, a numerical and a text column, and a target sequence of 1 to
// 12 elements out of 100, cut at L = 10) is generated in a temporary folder just before timing,
// so every pass reads from the page cache. Each timing is the best of a few repetitions, on
// min(4, cores) OpenMP threads.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/RecurrentDatasetFactory.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace {

using namespace lumora;

constexpr uint64_t kNumRows = 50000;
constexpr uint32_t kMaxLength = 10;
constexpr uint32_t kNumElements = 100;
constexpr uint64_t kBatchSize = 2048;
constexpr int kRepetitions = 3;
constexpr double kMinRatio = 0.5;

void writeCsv(const std::string& path) {
  std::mt19937 generator(2121);
  std::uniform_int_distribution<uint32_t> category(0, 999);
  std::uniform_real_distribution<float> number(0, 100);
  std::uniform_int_distribution<uint32_t> word(0, 4999);
  std::uniform_int_distribution<uint32_t> length(1, 12);
  std::uniform_int_distribution<uint32_t> element(0, kNumElements - 1);
  std::ofstream out(path, std::ios::binary);
  out << "c,n,t,s\n";
  char cell[32];
  for (uint64_t row = 0; row < kNumRows; row++) {
    std::string line = "c";
    line += std::to_string(category(generator));
    std::snprintf(cell, sizeof(cell), ",%.3f,", number(generator));
    line += cell;
    for (int w = 0; w < 8; w++) {
      line += w > 0 ? " w" : "w";
      line += std::to_string(word(generator));
    }
    line += ',';
    uint32_t num_elements = length(generator);
    for (uint32_t e = 0; e < num_elements; e++) {
      line += e > 0 ? " e" : "e";
      line += std::to_string(element(generator));
    }
    out << line << '\n';
  }
}

}  // namespace

int main() {
  omp_set_num_threads(std::min(4, omp_get_num_procs()));
  bench::TempFolder folder;
  std::string path = folder.file("sequences.csv");
  writeCsv(path);

  auto target = automl::data::SequenceDataType::make(' ', kMaxLength);
  automl::data::ColumnDataTypes types = {
      {"c", std::make_shared<automl::data::CategoricalDataType>()},
      {"n", automl::data::NumericalDataType::make({0, 100})},
      {"t", automl::data::TextDataType::make()},
      {"s", target}};

  uint64_t samples = 0;
  double factory_seconds = bench::bestSeconds(kRepetitions, [&] {
    auto factory =
        automl::data::RecurrentDatasetFactory::make(types, "s", target, kNumElements, {});
    auto loader =
        factory->getDatasetLoader(dataset::FileDataSource::make(path),
                                  /* shuffle= */ false, dataset::DatasetShuffleConfig(64000, 0));
    samples = loader->loadAll(kBatchSize, /* verbose= */ false).front()->len();
  });

  uint64_t rows = 0;
  double baseline_seconds = bench::bestSeconds(kRepetitions, [&] {
    auto factory =
        automl::data::RecurrentDatasetFactory::make(types, "s", target, kNumElements, {});
    auto featurizer = dataset::TabularFeaturizer::make(factory->labelledFeaturizer()->blockGroups(),
                                                       /* has_header= */ true, ',',
                                                       /* parallel= */ true);
    dataset::DatasetLoader loader(
        dataset::CsvDataSource::make(dataset::FileDataSource::make(path), ','), featurizer,
        /* shuffle= */ false, dataset::DatasetShuffleConfig(64000, 0));
    rows = loader.loadAll(kBatchSize, /* verbose= */ false).front()->len();
  });

  double samples_per_second = static_cast<double>(samples) / factory_seconds;
  double rows_per_second = static_cast<double>(rows) / baseline_seconds;
  double ratio = samples_per_second / rows_per_second;
  std::printf("recurrent factory: %llu rows, L %u, %d threads\n",
              static_cast<unsigned long long>(kNumRows), kMaxLength, omp_get_max_threads());
  std::printf("  same blocks, no expansion (baseline) %8.3f s  %10.0f rows/s\n", baseline_seconds,
              rows_per_second);
  std::printf("  labelled loader                      %8.3f s  %10.0f samples/s (%llu samples)\n",
              factory_seconds, samples_per_second, static_cast<unsigned long long>(samples));
  std::printf("  ratio %.2f (target >= %.1f): %s\n", ratio, kMinRatio,
              ratio >= kMinRatio ? "ok" : "MISSED");
  return rows == kNumRows ? 0 : 1;
}
