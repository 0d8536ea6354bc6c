// Metric recording: recordBatch of loss, precision@5, recall@5 and categorical_accuracy over one
// wide sparse batch on every thread, against the same call on one thread.

#include <omp.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench_utils.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/train/metrics/CategoricalAccuracy.h"
#include "lumora/engine/train/metrics/LossMetric.h"
#include "lumora/engine/train/metrics/PrecisionAtK.h"
#include "lumora/engine/train/metrics/RecallAtK.h"
#include "lumora/engine/train/metrics/metric_functions.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace {

namespace metrics = lumora::tarn::train::metrics;
using lumora::TarnBatch;
using lumora::TarnVector;
using lumora::tarn::nn::Tensor;
using lumora::tarn::nn::TensorPtr;

constexpr uint32_t kRows = 2048;
constexpr uint32_t kDim = 10000;
constexpr uint32_t kOutputNonzeros = 100;
constexpr uint32_t kLabelNonzeros = 4;
// Each of the two timings is the best of 20 record calls.
constexpr int kRepetitions = 20;

/// Rows of `nonzeros` distinct-enough random ids with activations in (0, 1).
TensorPtr randomSparseTensor(std::mt19937& generator, uint32_t nonzeros) {
  // Ids are drawn with replacement, so a row may repeat an id. For 100 draws out of 10,000, about
  // 1 − e^(−100·99/20000) ≈ 39 % of rows have at least one repeat.
  std::uniform_int_distribution<uint32_t> neuron(0, kDim - 1);
  // The lower bound of 0.01 keeps every stored activation above zero.
  std::uniform_real_distribution<float> activation(0.01F, 1.0F);
  std::vector<TarnVector> rows;
  rows.reserve(kRows);
  for (uint32_t r = 0; r < kRows; r++) {
    std::vector<uint32_t> ids(nonzeros);
    std::vector<float> values(nonzeros);
    for (uint32_t i = 0; i < nonzeros; i++) {
      ids[i] = neuron(generator);
      values[i] = activation(generator);
    }
    rows.push_back(TarnVector::makeSparseVector(ids, values));
  }
  return Tensor::convert(TarnBatch(std::move(rows)), kDim);
}

}  // namespace

int main() {
  std::mt19937 generator(11);
  // No model runs here. The two inputs just carry fixed tensors that the loss and the metrics read
  // directly.
  auto outputs = lumora::tarn::nn::ops::Input::make(kDim);
  auto labels = lumora::tarn::nn::ops::Input::make(kDim);
  outputs->setTensor(randomSparseTensor(generator, kOutputNonzeros));
  labels->setTensor(randomSparseTensor(generator, kLabelNonzeros));
  auto loss = lumora::tarn::nn::loss::CategoricalCrossEntropy::make(outputs, labels);

  metrics::MetricList list = {metrics::LossMetric::make(loss),
                              metrics::PrecisionAtK::make(outputs, labels, 5),
                              metrics::RecallAtK::make(outputs, labels, 5),
                              metrics::CategoricalAccuracy::make(outputs, labels)};
  // `bestSeconds` runs `reset` untimed before each repetition, so every timed `recordBatch` starts
  // from cleared metric state.
  auto reset = [&] { metrics::reset(list); };
  auto record = [&] { metrics::recordBatch(list, kRows); };

  // The core count is read before the thread count is forced to 1, so it is the default maximum,
  // which is restored for the second timing.
  const int cores = omp_get_max_threads();
  omp_set_num_threads(1);
  double one_thread = lumora::bench::bestSeconds(kRepetitions, reset, record);
  omp_set_num_threads(cores);
  double all_threads = lumora::bench::bestSeconds(kRepetitions, reset, record);

  // The target scales with the machine. On 8 cores it is 0.6 × 8 = 4.8x.
  std::printf(
      "recordBatch of 4 metrics, %u rows x %u dims, %u output / %u label nonzeros: 1 thread "
      "%.2f ms, %d threads %.2f ms, speedup %.2fx (target >= %.1fx = 0.6 x cores)\n",
      kRows, kDim, kOutputNonzeros, kLabelNonzeros, one_thread * 1e3, cores, all_threads * 1e3,
      one_thread / all_threads, 0.6 * cores);
  // The target is only printed, so the exit status is 0 either way.
  return 0;
}
