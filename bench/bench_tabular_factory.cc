// Two roads of the tabular dataset factory against baselines timed in the same run.
//
// 1. Loading: labelled-loader rows/s of a 200k-row CSV (4 categorical, 4 numerical and 1 text
//    column, and a label) through TabularDatasetFactory::getDatasetLoader, against a
//    DatasetLoader of the same labelled featurizer over the bare FileDataSource (no CSV record
//    joining). Target: at most 1.2x the baseline's time on all cores. The all-cores speed-up over
//    one thread is printed too.
// 2. Cold start: preprocessColdStartTrainSource over 10k documents of about 1 KB (title and
//    body), every prepared line read, against ColumnMap::fromCsvSource of the same table (the
//    read it starts with). Target: at most 3x the baseline's time.
//
// Files are generated in a temporary folder just before timing (so reads come from the page
// cache) and removed at exit; each timing is the best of a few repetitions.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/automl/data/cold_start_preprocessing.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace {

namespace automl = lumora::automl::data;
namespace dataset = lumora::dataset;

// loadEverything requires every loaded dataset to have exactly this many rows and exits otherwise.
constexpr size_t kNumRows = 200000;
constexpr uint32_t kNumCategorical = 4;
constexpr uint32_t kNumNumerical = 4;
// writeTable draws labels from 0 to kNumClasses - 1, which matches the class count given to the
// label block in tableFactory.
constexpr uint32_t kNumClasses = 100;
constexpr size_t kNumDocuments = 10000;
// This is a minimum: writeDocuments appends whole words until the body reaches it, so each body
// ends a few bytes past it.
constexpr size_t kDocumentBytes = 1000;
constexpr uint64_t kBatchSize = 2048;
constexpr int kRepetitions = 3;
// Both bounds are ratios of a timed road to its baseline's time, and a ratio equal to the bound
// still passes.
constexpr double kLoaderBound = 1.2;
constexpr double kColdStartBound = 3.0;

// Counts from every timed read are added here and printed at the end, so the reads produce an
// observable result.
uint64_t sink = 0;

// Each call advances the caller's generator, so the number and order of calls determine the
// generated text.
std::string word(std::mt19937& generator) {
  static const char* const kWords[] = {"red",  "blue",  "car",   "bike", "fast",  "light",
                                       "road", "city",  "green", "seat", "wheel", "frame",
                                       "tire", "brake", "gear",  "bell", "lamp",  "chain"};
  // The index range runs from 0 to the last element of the 18-word list, both ends included.
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  return kWords[pick(generator)];
}

// The header order must match the column names given in tableFactory; a row looks like
// cat12,cat907,cat3,cat450,41.250,7.003,88.100,0.512,red car fast road city bell lamp gear,57.
void writeTable(const std::string& path) {
  std::mt19937 generator(24);
  std::uniform_int_distribution<int> category(0, 999);
  std::uniform_real_distribution<float> number(0, 100);
  std::uniform_int_distribution<uint32_t> label(0, kNumClasses - 1);
  std::ofstream out(path, std::ios::binary);
  out << "c0,c1,c2,c3,n0,n1,n2,n3,text,y\n";
  std::string line;
  char cell[32];
  for (size_t row = 0; row < kNumRows; row++) {
    line.clear();
    for (uint32_t c = 0; c < kNumCategorical; c++) {
      line += "cat" + std::to_string(category(generator)) + ",";
    }
    for (uint32_t n = 0; n < kNumNumerical; n++) {
      std::snprintf(cell, sizeof(cell), "%.3f,", number(generator));
      line += cell;
    }
    for (int w = 0; w < 8; w++) {
      // The eighth word ends with a comma instead of a space, which closes the text column before
      // the label.
      line += word(generator) + (w < 7 ? " " : ",");
    }
    line += std::to_string(label(generator)) + "\n";
    out << line;
  }
}

// y appears both as a categorical column type and in the single label group, where it is read as a
// number with kNumClasses classes.
std::shared_ptr<automl::TabularDatasetFactory> tableFactory() {
  automl::ColumnDataTypes types;
  // Column names c0.. and n0.. as written by writeTable.
  for (uint32_t c = 0; c < kNumCategorical; c++) {
    // Builds c0 to c3 by appending the index to the letter, and n0 to n3 below in the same way.
    types[std::string(1, 'c').append(std::to_string(c))] = automl::CategoricalDataType::make();
  }
  for (uint32_t n = 0; n < kNumNumerical; n++) {
    types[std::string(1, 'n').append(std::to_string(n))] =
        automl::NumericalDataType::make({0, 100});
  }
  types["text"] = automl::TextDataType::make();
  types["y"] = automl::CategoricalDataType::make();
  std::vector<dataset::BlockGroup> labels;
  labels.emplace_back(
      automl::BlockList{dataset::NumericalCategoricalBlock::make(std::string("y"), kNumClasses)});
  return automl::TabularDatasetFactory::make(std::move(types), {}, std::move(labels), {"y"},
                                             automl::TabularOptions(), false);
}

/// Loads every row of `loader`; fails the program unless both datasets hold every row.
void loadEverything(dataset::DatasetLoader& loader) {
  // The loop checks every dataset that loadAll returns, not only the first.
  auto datasets = loader.loadAll(kBatchSize, /* verbose= */ false);
  for (const auto& data : datasets) {
    if (data->len() != kNumRows) {
      std::printf("FAILED: a load yielded %llu rows, not %zu\n",
                  static_cast<unsigned long long>(data->len()), kNumRows);
      std::exit(1);
    }
  }
  sink += datasets.size();
}

struct LoaderTimes {
  double factory_s;
  double bare_s;
};

LoaderTimes timeLoaders(const std::string& path, int num_threads) {
  // The thread count is set before the factory is built, and the factory is then shared by every
  // repetition of both roads.
  omp_set_num_threads(num_threads);
  auto factory = tableFactory();
  const dataset::DatasetShuffleConfig config(64000, 0);
  LoaderTimes times{};
  times.factory_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    // A new loader is built in each repetition, so constructing it counts toward the time just as
    // draining it does.
    auto loader = factory->getDatasetLoader(dataset::FileDataSource::make(path), false, config);
    loadEverything(*loader);
  });
  times.bare_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    // The baseline reads raw physical lines with no CSV record joining; this gives the same rows
    // here only because writeTable emits no quotes or embedded newlines.
    dataset::DatasetLoader loader(dataset::FileDataSource::make(path), factory->labeledFeaturizer(),
                                  false, config, kBatchSize);
    loadEverything(loader);
  });
  return times;
}

// Each body contains a comma in its closing text, so it is written inside quotes, and the file has
// to be read as CSV to keep the columns intact.
void writeDocuments(const std::string& path) {
  std::mt19937 generator(6120);
  std::ofstream out(path, std::ios::binary);
  out << "id,title,body\n";
  std::string body;
  for (size_t doc = 0; doc < kNumDocuments; doc++) {
    body.clear();
    int words = 0;
    // For every twelfth word a full stop follows instead of a plain space.
    while (body.size() < kDocumentBytes) {
      body += word(generator);
      body += ++words % 12 == 0 ? ". " : " ";
    }
    out << doc << "," << word(generator) << " " << word(generator) << ",\"" << body << ", end\"\n";
  }
}

// id is the label, mapped through a string lookup block with a new vocabulary; query is declared
// as a text column, while the documents file itself has title and body columns.
std::shared_ptr<automl::TabularDatasetFactory> queryFactory() {
  automl::ColumnDataTypes types{{"id", automl::CategoricalDataType::make()},
                                {"query", automl::TextDataType::make()}};
  std::vector<dataset::BlockGroup> labels;
  labels.emplace_back(automl::BlockList{dataset::StringLookupCategoricalBlock::make(
      std::string("id"), dataset::ThreadSafeVocabulary::make())});
  return automl::TabularDatasetFactory::make(std::move(types), {}, std::move(labels), {"id"},
                                             automl::TabularOptions(), false);
}

void benchLoading(const lumora::bench::TempFolder& folder, int cores) {
  const std::string table = folder.file("table.csv");
  writeTable(table);
  const double table_mb = static_cast<double>(std::filesystem::file_size(table)) / 1e6;
  // The one-thread run comes first, and only the all-cores run is checked against the target.
  LoaderTimes serial = timeLoaders(table, 1);
  LoaderTimes parallel = timeLoaders(table, cores);
  // For example, a factory time of 0.60 s against a bare time of 0.50 s gives 1.20, which still
  // passes the 1.2 bound.
  const double loader_ratio = parallel.factory_s / parallel.bare_s;

  std::printf(
      "loading: %.1f MB, %zu rows of %u categorical, %u numerical, 1 text column and a "
      "label; %d cores\n",
      table_mb, kNumRows, kNumCategorical, kNumNumerical, cores);
  for (const auto& [name, times] :
       {std::pair{"1 thread", serial}, std::pair{"all cores", parallel}}) {
    std::printf("  %-10s DatasetLoader over FileDataSource %7.3f s %9.0f rows/s (baseline)\n", name,
                times.bare_s, kNumRows / times.bare_s);
    std::printf("  %-10s getDatasetLoader                  %7.3f s %9.0f rows/s | %.2fx\n", name,
                times.factory_s, kNumRows / times.factory_s, times.factory_s / times.bare_s);
  }
  std::printf(
      "  getDatasetLoader on all cores: %.2fx the baseline's time (target <= %.1fx)%s; "
      "speed-up over 1 thread %.2fx\n",
      loader_ratio, kLoaderBound, loader_ratio <= kLoaderBound ? "" : "  ** MISSED **",
      serial.factory_s / parallel.factory_s);

  // The serial part that the factory's loader adds: joining physical lines into CSV records.
  auto readAll = [&](bool as_csv) {
    // Only reading is timed here, with no featurization, so the gap between the two results is the
    // cost of joining lines into CSV records.
    return lumora::bench::bestSeconds(kRepetitions, [&] {
      dataset::DataSourcePtr source = dataset::FileDataSource::make(table);
      if (as_csv) {
        source = dataset::CsvDataSource::make(source, ',');
      }
      // The loop ends when nextBatch yields nothing that tests true.
      while (auto lines = source->nextBatch(kBatchSize)) {
        sink += lines->size();
      }
    });
  };
  const double file_read_s = readAll(false);
  const double csv_read_s = readAll(true);
  std::printf("  breakdown: reading the lines %.3f s bare, %.3f s as CSV records\n", file_read_s,
              csv_read_s);
}

void benchColdStart(const lumora::bench::TempFolder& folder) {
  const std::string documents = folder.file("documents.csv");
  writeDocuments(documents);
  const double documents_mb = static_cast<double>(std::filesystem::file_size(documents)) / 1e6;
  auto factory = queryFactory();
  auto metadata = lumora::automl::cold_start::ColdStartMetaData::make(std::nullopt, "id");
  uint64_t num_lines = 0;
  // The timing covers the preparation plus draining every prepared line, which together give the
  // numerator of the cold start ratio.
  const double cold_start_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    auto source = lumora::automl::cold_start::preprocessColdStartTrainSource(
        dataset::FileDataSource::make(documents), {"title"}, {"body"}, factory, metadata);
    // The count is reset in each repetition, so the printed line count comes from a single pass.
    num_lines = 0;
    while (auto lines = source->nextBatch(kBatchSize)) {
      num_lines += lines->size();
    }
  });
  // Breakdown: the preparation alone, and the lines of one prepared source read again.
  std::shared_ptr<dataset::cold_start::ColdStartDataSource> prepared;
  const double prepare_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    // prepared keeps the source from the last repetition, and the next timing reads its lines
    // again.
    prepared = lumora::automl::cold_start::preprocessColdStartTrainSource(
        dataset::FileDataSource::make(documents), {"title"}, {"body"}, factory, metadata);
  });
  const double lines_s = lumora::bench::bestSeconds(
      kRepetitions, [&] { prepared->restart(); },
      [&] {
        while (auto lines = prepared->nextBatch(kBatchSize)) {
          sink += lines->size();
        }
      });
  // The baseline only parses the documents as CSV into a column map, with no cold start
  // processing.
  const double read_s = lumora::bench::bestSeconds(kRepetitions, [&] {
    auto source = dataset::CsvDataSource::make(dataset::FileDataSource::make(documents), ',');
    sink += lumora::data::ColumnMap::fromCsvSource(source, ',').numRows();
  });
  const double cold_start_ratio = cold_start_s / read_s;
  std::printf("cold start: %.1f MB, %zu documents of about %zu bytes -> %llu lines\n", documents_mb,
              kNumDocuments, kDocumentBytes, static_cast<unsigned long long>(num_lines));
  std::printf("  ColumnMap::fromCsvSource of the table         %7.3f s (baseline)\n", read_s);
  std::printf(
      "  preprocessColdStartTrainSource + every line   %7.3f s | %.2fx (target <= %.0fx)%s\n",
      cold_start_s, cold_start_ratio, kColdStartBound,
      cold_start_ratio <= kColdStartBound ? "" : "  ** MISSED **");
  std::printf("  breakdown: preparation %.3f s, building and reading the lines %.3f s\n", prepare_s,
              lines_s);
}

}  // namespace

// Usage: bench_tabular_factory [loading|cold_start] (both when no argument is given).
int main(int argc, char** argv) {
  // With no argument both parts run; any other argument matches neither part and only prints the
  // sink.
  const std::string part = argc > 1 ? argv[1] : "";
  lumora::bench::TempFolder folder;
  // std::max keeps the count at least 1 even if omp_get_num_procs reports less.
  const int cores = std::max(1, omp_get_num_procs());
  if (part.empty() || part == "loading") {
    benchLoading(folder, cores);
  }
  if (part.empty() || part == "cold_start") {
    benchColdStart(folder);
  }
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
