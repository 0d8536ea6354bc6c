// Recurrent AutoML prediction: predict_batch, which drops finished rows from later steps and
// featurizes each row once (extending its input by every predicted element), against the loop
// that featurizes and runs every row at every step, in the same run, on the same trained model.
// Target: all-rows time / compacted time >= 1.8, with identical predicted strings.
//
// A small model (input_dim 10000, embedding 32, L = 10) is trained on rows whose key "m" has an
// empty sequence ("$EOS$" wins the first step) and whose key "k" runs the full ten; the 2048
// predicted rows alternate the two keys, so half of them end at step 1 and the other half run
// all ten steps: 2048 + 9 x 1024 row-steps against 10 x 2048, at best 1.82x. The two loops
// alternate within each repetition (the machine may be shared, its load changing between
// them) and each timing is the best of its repetitions.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/model/AXMRecurrentClassifier.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/engine/nn/model/Model.h"

namespace {

using namespace lumora;

constexpr uint32_t kMaxLength = 10;
constexpr uint32_t kNumRows = 2048;
constexpr int kRepetitions = 15;
constexpr double kTargetRatio = 1.8;

/// The loop that keeps every row in every step until all have ended.
std::vector<std::string> allRowsLoop(automl::axm::AXMRecurrentClassifier& backend,
                                     const dataset::MapInputBatch& samples) {
  auto& factory = *backend.datasetFactory();
  auto model = backend.getModel();
  dataset::MapInputBatch copies = samples;
  std::vector<std::vector<std::string>> elements(samples.size());
  std::vector<bool> finished(samples.size(), false);
  size_t remaining = samples.size();
  for (uint32_t step = 0; step < kMaxLength && remaining > 0; step++) {
    auto output = model->forward(factory.featurizeInputBatch(copies), false).at(0);
    for (size_t j = 0; j < samples.size(); j++) {
      if (finished[j]) {
        continue;
      }
      const uint32_t id = factory.elementIdAtStep(output->getVector(j), step);
      if (factory.isEndOfSequence(id)) {
        finished[j] = true;
        remaining--;
        continue;
      }
      factory.addPredictionToSample(copies[j], id);
      elements[j].push_back(factory.elementName(id));
    }
  }
  std::vector<std::string> sequences;
  for (const auto& parts : elements) {
    std::string sequence;
    for (size_t i = 0; i < parts.size(); i++) {
      sequence += (i > 0 ? " " : "") + parts[i];
    }
    sequences.push_back(sequence);
  }
  return sequences;
}

}  // namespace

int main() {
  bench::TempFolder folder;
  const std::string path = folder.file("train.csv");
  {
    std::ofstream out(path);
    out << "x,s\n";
    for (int row = 0; row < 100; row++) {
      out << "k,e0 e1 e2 e3 e4 e5 e6 e7 e8 e9\nm,\n";
    }
  }
  automl::axm::DataTypeMap types = {
      {"x", automl::data::CategoricalDataType::make()},
      {"s", automl::data::SequenceDataType::make(' ', kMaxLength)}};
  automl::data::TabularOptions tabular;
  tabular.input_dim = 10000;
  tarn::nn::model::ParameterMap options{{"embedding_dimension", 32U}};
  automl::axm::AXMRecurrentClassifier backend(
      automl::axm::TabularBackendArgs{types, {}, "s", tabular, std::nullopt, options},
      automl::data::asSequence(types["s"]), 10);
  automl::axm::TrainOptions train_options;
  train_options.batch_size = 8;
  train_options.verbose = false;
  backend.train(dataset::FileDataSource::make(path), 0.001F, 20, {}, nullptr, {}, {},
                train_options, nullptr, nullptr);

  dataset::MapInputBatch samples(kNumRows);
  for (uint32_t row = 0; row < kNumRows; row++) {
    samples[row] = {{"x", row % 2 == 0 ? "k" : "m"}};
  }
  std::vector<std::string> compacted;
  std::vector<std::string> all_rows;
  double compacted_seconds = std::numeric_limits<double>::max();
  double all_rows_seconds = std::numeric_limits<double>::max();
  for (int repetition = 0; repetition < kRepetitions; repetition++) {
    compacted_seconds = std::min(
        compacted_seconds,
        bench::bestSeconds(1, [&] { compacted = backend.predictSequences(samples); }));
    all_rows_seconds = std::min(
        all_rows_seconds, bench::bestSeconds(1, [&] { all_rows = allRowsLoop(backend, samples); }));
  }

  uint32_t ended_at_step_1 = 0;
  for (const auto& sequence : compacted) {
    ended_at_step_1 += sequence.empty() ? 1 : 0;
  }
  const double ratio = all_rows_seconds / compacted_seconds;
  std::printf("rows %u, ended at step 1 %u, L %u\n", kNumRows, ended_at_step_1,
              kMaxLength);
  std::printf("compacted predict_batch: %.4f s\nall-rows loop (baseline): %.4f s\n",
              compacted_seconds, all_rows_seconds);
  std::printf("speed-up %.2fx (target >= %.1fx), identical strings: %s\n", ratio, kTargetRatio,
              compacted == all_rows ? "yes" : "NO");
  return compacted == all_rows ? 0 : 1;
}
