// Time of convertDatasets on one dataset of 200 batches × 2048 sparse rows × 64 non-zeros
// (dim 100,000), against the baseline of copying on 1 thread, measured in the same run:
// move on 1 thread, then copy and move on all OpenMP threads.
// Expected: move far below copy (it hands over pointers, the copy writes 210 MB), and the copy
// speeding up with the threads until memory bandwidth bounds it.
//
// Each timing is the best of a few repetitions; a move consumes its dataset, so every move
// repetition runs on a fresh deep copy made before the clock starts. The tensors are released
// after the clock stops. Every conversion must yield 200 lists of one 2048-row tensor, else the
// program fails.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/nn/tensor_conversion.h"

namespace {

using lumora::TarnBatch;
using lumora::TarnVector;
using lumora::dataset::InMemoryDataset;
using lumora::dataset::InMemoryDatasetPtr;
using lumora::tarn::nn::TensorList;

constexpr uint32_t kNumBatches = 200;
constexpr uint32_t kBatchSize = 2048;
constexpr uint32_t kNonzeros = 64;
constexpr uint32_t kDim = 100000;
constexpr int kRepetitions = 3;

InMemoryDatasetPtr makeDataset() {
  std::mt19937 generator(2024);
  std::uniform_int_distribution<uint32_t> id(0, kDim - 1);
  std::uniform_real_distribution<float> value(0, 1);
  std::vector<TarnBatch> batches;
  batches.reserve(kNumBatches);
  for (uint32_t b = 0; b < kNumBatches; b++) {
    std::vector<TarnVector> vectors;
    vectors.reserve(kBatchSize);
    for (uint32_t r = 0; r < kBatchSize; r++) {
      TarnVector vector(kNonzeros, /* is_dense= */ false, /* has_gradients= */ false);
      for (uint32_t i = 0; i < kNonzeros; i++) {
        vector.active_neurons[i] = id(generator);
        vector.activations[i] = value(generator);
      }
      vectors.push_back(std::move(vector));
    }
    batches.emplace_back(std::move(vectors));
  }
  return std::make_shared<InMemoryDataset>(std::move(batches));
}

void checkResult(const std::vector<TensorList>& lists) {
  bool ok = lists.size() == kNumBatches;
  for (const TensorList& list : lists) {
    ok = ok && list.size() == 1 && list[0]->batchSize() == kBatchSize;
  }
  if (!ok) {
    std::fprintf(stderr, "convertDatasets returned an unexpected result\n");
    std::exit(1);
  }
}

double bestSeconds(const InMemoryDatasetPtr& source, bool copy, int num_threads) {
  omp_set_num_threads(num_threads);
  double best = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; rep++) {
    InMemoryDatasetPtr dataset = copy ? source : std::make_shared<InMemoryDataset>(*source);
    auto start = std::chrono::steady_clock::now();
    std::vector<TensorList> lists = lumora::tarn::nn::convertDatasets({dataset}, {kDim}, copy);
    auto stop = std::chrono::steady_clock::now();
    checkResult(lists);
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const int all_threads = omp_get_max_threads();
  std::printf("convertDatasets: %u batches x %u rows x %u non-zeros, dim %u; best of %d\n",
              kNumBatches, kBatchSize, kNonzeros, kDim, kRepetitions);
  InMemoryDatasetPtr dataset = makeDataset();

  const double baseline = bestSeconds(dataset, /* copy= */ true, 1);
  struct Run {
    const char* label;
    bool copy;
    int num_threads;
  };
  std::printf("%-28s %10.2f ms   ratio 1.00 (baseline)\n", "copy, 1 thread", baseline * 1e3);
  for (const Run& run :
       {Run{"move, 1 thread", false, 1}, Run{"copy, all threads", true, all_threads},
        Run{"move, all threads", false, all_threads}}) {
    double seconds = bestSeconds(dataset, run.copy, run.num_threads);
    char label[64];
    std::snprintf(label, sizeof(label), "%s (%d)", run.label, run.num_threads);
    std::printf("%-28s %10.2f ms   ratio %.3f of baseline (%.1fx faster)\n", label, seconds * 1e3,
                seconds / baseline, baseline / seconds);
  }
  omp_set_num_threads(all_threads);
  return 0;
}
