// Document introduction of the extreme classifier: 100k short documents introduced by the
// streaming path (each row folded into its document's bucket votes as its batch passes) against
// the baseline that loads every row first and keeps every row's top-k list until the end. Prints
// documents per second and the peak resident memory each adds, and their ratios.

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_utils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/ColdStartDataSource.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/automl/data/cold_start_preprocessing.h"
#include "lumora/automl/model/AXMMachClassifier.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/tensor_conversion.h"

namespace {

using namespace lumora;
using automl::axm::AXMMachClassifier;

constexpr uint32_t kNumDocs = 100000;
constexpr uint32_t kTopK = 7;

/// VmRSS or VmHWM of this process in kB.
uint64_t statusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

/// Peak RSS measurement from here on (the kernel's high-water mark is reset).
uint64_t resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKb("VmRSS");
}

void writeDocuments(const std::string& path) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<uint32_t> word(0, 20000);
  std::ofstream out(path);
  out << "id,title,body\n";
  for (uint32_t doc = 0; doc < kNumDocs; doc++) {
    out << doc << ",t" << word(rng) << " t" << word(rng) << " t" << word(rng) << ",";
    for (int i = 0; i < 14; i++) {
      out << "w" << word(rng) << (i == 6 ? ". " : " ");
    }
    out << "\n";
  }
}

std::unique_ptr<AXMMachClassifier> makeBackend() {
  auto target_type = automl::data::CategoricalDataType::make();
  automl::axm::DataTypeMap types = {{"q", automl::data::TextDataType::make()}, {"id", target_type}};
  automl::data::TabularOptions tabular;
  tabular.input_dim = 10000;
  tarn::nn::model::ParameterMap options = {{"extreme_output_dim", 200U},
                                           {"embedding_dimension", 32U}};
  return std::make_unique<AXMMachClassifier>(
      automl::axm::TabularBackendArgs{types, automl::data::UserTemporalRelationships{}, "id",
                                      tabular, std::nullopt, options},
      target_type, 0, true);
}

/// Every row loaded first, every row's top-k list kept until all rows have run.
void introduceKeepingLists(AXMMachClassifier& backend, const std::string& path) {
  auto factory = backend.getDataProcessor();
  auto source = automl::cold_start::preprocessColdStartTrainSource(
      std::make_shared<dataset::FileDataSource>(path), {"title"}, {"body"}, factory,
      backend.getColdStartMetaData());
  auto datasets = factory->getUnlabeledDatasetLoader(source)->loadAll(2048, false);
  auto model = backend.getModel();
  std::vector<uint32_t> doc_order;
  std::unordered_map<uint32_t, std::vector<std::vector<std::pair<float, uint32_t>>>> lists;
  uint64_t row_number = 0;
  for (uint64_t b = 0; b < datasets.front()->numBatches(); b++) {
    std::vector<TarnBatch> batches = {std::move((*datasets.front())[b])};
    auto inputs = tarn::nn::convertBatch(std::move(batches), model->inputDims());
    auto output = model->forward(inputs, false).front();
    for (uint32_t row = 0; row < output->batchSize(); row++, row_number++) {
      const uint32_t doc = std::stoul(source->labelColumn()->value(row_number));
      auto& doc_lists = lists[doc];
      if (doc_lists.empty()) {
        doc_order.push_back(doc);
      }
      TopKActivationsQueue top = output->getVector(row).topKNeurons(kTopK);
      std::vector<std::pair<float, uint32_t>> list;
      while (!top.empty()) {
        list.push_back(top.top());
        top.pop();
      }
      doc_lists.push_back(std::move(list));
    }
  }
  auto index = backend.getIndex();
  for (uint32_t doc : doc_order) {
    automl::axm::DocumentVotes votes;
    for (const auto& list : lists[doc]) {
      for (const auto& [activation, bucket] : list) {
        auto vote = std::find_if(votes.begin(), votes.end(),
                                 [bucket = bucket](const auto& v) { return v.bucket == bucket; });
        if (vote == votes.end()) {
          votes.push_back({bucket, 1, activation});
        } else {
          vote->count++;
          vote->score += activation;
        }
      }
    }
    index->insert(doc, automl::axm::topHashesForDoc(*index, std::move(votes), kTopK, 0));
  }
}

}  // namespace

int main() {
  lumora::bench::TempFolder folder;
  const std::string path = folder.file("docs.csv");
  writeDocuments(path);
  auto backend = makeBackend();

  struct Phase {
    double seconds;
    uint64_t peak_kb;
  };
  auto measure = [&](auto&& body) {
    backend->clearIndex();
    malloc_trim(0);
    const uint64_t before = resetPeak();
    const double seconds = lumora::bench::bestSeconds(1, body);
    if (backend->getIndex()->numEntities() != kNumDocs) {
      throw std::runtime_error("not every document was introduced");
    }
    return Phase{seconds, statusKb("VmHWM") - before};
  };

  // Streaming first, and freed memory handed back between the runs, so neither run is charged
  // less than it takes because the other left pages behind.
  Phase streaming = measure([&] {
    backend->introduceDocuments(std::make_shared<dataset::FileDataSource>(path), {"title"},
                                {"body"}, std::nullopt, 0, false, false, nullptr);
  });
  Phase keeping = measure([&] { introduceKeepingLists(*backend, path); });
  // What both runs spend on preparing the phrases (the whole table is read and augmented first).
  backend->clearIndex();
  malloc_trim(0);
  const uint64_t before_preparation = resetPeak();
  {
    auto source = automl::cold_start::preprocessColdStartTrainSource(
        std::make_shared<dataset::FileDataSource>(path), {"title"}, {"body"},
        backend->getDataProcessor(), backend->getColdStartMetaData());
    std::cout << "prepared " << source->labelColumn()->numRows() << " phrases\n";
  }
  const double preparation_kb = double(statusKb("VmHWM") - before_preparation);

  std::cout << "introduce_documents of " << kNumDocs << " short documents (augmented phrases)\n";
  std::cout << "  keeping top-k lists: " << kNumDocs / keeping.seconds << " docs/s, peak +"
            << keeping.peak_kb / 1024.0 << " MB\n";
  std::cout << "  streaming votes:     " << kNumDocs / streaming.seconds << " docs/s, peak +"
            << streaming.peak_kb / 1024.0 << " MB\n";
  std::cout << "  rate ratio (streaming / keeping): " << keeping.seconds / streaming.seconds
            << "x, memory ratio: " << double(streaming.peak_kb) / double(keeping.peak_kb) << "x\n";
  std::cout << "  preparing the phrases alone: peak +" << preparation_kb / 1024.0
            << " MB; memory ratio beyond it: "
            << (double(streaming.peak_kb) - preparation_kb) /
                   (double(keeping.peak_kb) - preparation_kb)
            << "x\n";
  return 0;
}
