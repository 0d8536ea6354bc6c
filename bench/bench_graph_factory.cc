// Graph dataset manager: indexing a node table plus one labelled load, against a plain tabular
// load of the same rows (the composer's blocks and the label, no graph blocks) in the same run.
// Target: the graph road takes at most 3x the tabular load.
//
// The file (100k nodes, 10 random neighbours each on average, 8 numerical features and an integer
// class) is generated in a temporary folder just before timing, so every pass reads from the page
// cache. Each timing is the best of a few repetitions, on min(4, cores) OpenMP threads. Every load
// must yield every row, else the program fails.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/FeatureComposer.h"
#include "lumora/automl/data/GraphDatasetManager.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace {

using namespace lumora;
using automl::data::ColumnDataTypes;

constexpr uint64_t kNumNodes = 100000;
constexpr uint32_t kNumFeatures = 8;
constexpr uint32_t kAverageDegree = 10;
constexpr uint32_t kNumClasses = 10;
constexpr uint64_t kBatchSize = 2048;
constexpr int kRepetitions = 3;
constexpr double kMaxRatio = 3.0;

void writeCsv(const std::string& path) {
  std::mt19937 generator(2122);
  std::uniform_int_distribution<uint64_t> node(0, kNumNodes - 1);
  std::uniform_int_distribution<uint32_t> degree(0, 2 * kAverageDegree);
  std::uniform_real_distribution<float> number(0, 100);
  std::uniform_int_distribution<uint32_t> label(0, kNumClasses - 1);
  std::ofstream out(path, std::ios::binary);
  out << "id,nb";
  for (uint32_t f = 0; f < kNumFeatures; f++) {
    out << ",f" << f;
  }
  out << ",y\n";
  char cell[32];
  std::string line;
  for (uint64_t id = 0; id < kNumNodes; id++) {
    line = std::to_string(id);
    line += ',';
    uint32_t num_neighbors = degree(generator);
    for (uint32_t n = 0; n < num_neighbors; n++) {
      if (n > 0) {
        line += ' ';
      }
      line += std::to_string(node(generator));
    }
    for (uint32_t f = 0; f < kNumFeatures; f++) {
      std::snprintf(cell, sizeof(cell), ",%.3f", number(generator));
      line += cell;
    }
    line += ',';
    line += std::to_string(label(generator));
    line += '\n';
    out << line;
  }
}

ColumnDataTypes dataTypes() {
  ColumnDataTypes types = {{"id", automl::data::NodeIDDataType::make()},
                           {"nb", automl::data::NeighborsDataType::make()},
                           {"y", std::make_shared<automl::data::CategoricalDataType>()}};
  for (uint32_t f = 0; f < kNumFeatures; f++) {
    std::string name = "f";
    name += std::to_string(f);
    types[name] = automl::data::NumericalDataType::make({0, 100});
  }
  return types;
}

/// Rows of every dataset of one load, or 0 when the datasets disagree.
uint64_t rowsLoaded(const std::vector<dataset::InMemoryDatasetPtr>& datasets) {
  uint64_t rows = datasets.front()->len();
  for (const auto& dataset : datasets) {
    if (dataset->len() != rows) {
      return 0;
    }
  }
  return rows;
}

}  // namespace

int main() {
  omp_set_num_threads(std::min(4, omp_get_num_procs()));
  bench::TempFolder folder;
  std::string path = folder.file("graph.csv");
  writeCsv(path);
  bool ok = true;

  double tabular = bench::bestSeconds(kRepetitions, [&] {
    automl::data::TabularOptions options;
    automl::data::BlockList blocks = automl::data::FeatureComposer::makeNonTemporalFeatureBlocks(
        dataTypes(), {"y"}, {}, {}, options);
    auto featurizer = dataset::TabularFeaturizer::make(
        {dataset::BlockGroup(blocks, 100000),
         dataset::BlockGroup(
             {dataset::NumericalCategoricalBlock::make(std::string("y"), kNumClasses)})},
        /* has_header= */ true, ',', /* parallel= */ true);
    dataset::DatasetLoader loader(
        dataset::CsvDataSource::make(dataset::FileDataSource::make(path), ','), featurizer,
        /* shuffle= */ false, dataset::DatasetShuffleConfig(64000, 0));
    ok &= rowsLoaded(loader.loadAll(kBatchSize, /* verbose= */ false)) == kNumNodes;
  });

  double index_seconds = 0;
  double graph = bench::bestSeconds(kRepetitions, [&] {
    auto manager = automl::data::GraphDatasetManager::make(dataTypes(), "y", kNumClasses, {});
    auto start = std::chrono::steady_clock::now();
    auto loader = manager->indexAndGetLabeledDatasetLoader(dataset::FileDataSource::make(path),
                                                           /* shuffle= */ false,
                                                           dataset::DatasetShuffleConfig(64000, 0));
    index_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ok &= rowsLoaded(loader->loadAll(kBatchSize, /* verbose= */ false)) == kNumNodes;
  });

  double ratio = graph / tabular;
  std::printf("graph factory: %llu nodes, %d threads\n", static_cast<unsigned long long>(kNumNodes),
              omp_get_max_threads());
  std::printf("  tabular load (baseline)       %8.3f s\n", tabular);
  std::printf("  index + labelled load         %8.3f s  (index of the last run %.3f s)\n", graph,
              index_seconds);
  std::printf("  ratio %.2f (target <= %.1f): %s\n", ratio, kMaxRatio,
              ratio <= kMaxRatio ? "ok" : "MISSED");
  if (!ok) {
    std::printf("a load did not yield every row\n");
    return 1;
  }
  return 0;
}
