// Costs of the sparse fully connected layer on the shape it exists for: a softmax output layer of
// 100,000 neurons over a dense 128-wide hidden layer at sparsity 0.01, LSH tables from
// DWTASamplingConfig::autotune (328 tables of 2^15 buckets). Each line prints its time and the
// ratio to a baseline measured in the same run:
//
//   1. forward + backward per sample, 1,000 sampled neurons (label first) against the dense
//      kernels of the same layer (dense output: the Eigen dense-dense forward and the dense
//      backward), both parallel over the samples of a batch as the engine runs them.
//      Target: at least 20x.
//   2. the index rebuild (buildIndex: hash every weight row, refill the tables) on all threads
//      against one thread.
//   3. the Adam step after a sample that touched 1 % of the rows against one that touched all of
//      them. Target: at least 20x.
//
// The dense baseline runs a smaller batch: it costs ~100x more per sample and the figure is per
// sample. Each timing is the best of several repetitions; on a shared machine the thread ratio
// and the short Adam step are the figures most sensitive to other load.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "bench_utils.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/module/TarnVector.h"

namespace {

using lumora::TarnVector;
using lumora::tarn::DWTASamplingConfig;
using lumora::tarn::FullyConnectedLayer;
using lumora::tarn::FullyConnectedLayerConfig;

constexpr uint32_t kDim = 100'000;
constexpr uint32_t kInputDim = 128;
constexpr float kSparsity = 0.01F;
constexpr int kSparseBatch = 2048;
constexpr int kDenseBatch = 256;
constexpr int kBatchRepetitions = 3;
constexpr int kBuildRepetitions = 3;
// Steps are short: many tries, so that one of them runs while the machine is quiet.
constexpr int kStepRepetitions = 25;
constexpr uint32_t kSeed = 11;

struct Batch {
  std::vector<std::vector<float>> inputs;
  std::vector<uint32_t> labels;
};

Batch makeBatch(int size) {
  std::mt19937 generator(kSeed);
  std::normal_distribution<float> values(0.0F, 1.0F);
  std::uniform_int_distribution<uint32_t> label(0, kDim - 1);
  Batch batch;
  for (int s = 0; s < size; s++) {
    std::vector<float> input(kInputDim);
    for (float& value : input) {
      // A ReLU hidden layer: about half its outputs are zero.
      value = std::max(0.0F, values(generator));
    }
    batch.inputs.push_back(std::move(input));
    batch.labels.push_back(label(generator));
  }
  return batch;
}

/**
 * Forward and backward of every sample, parallel over samples, with per-thread vectors reused
 * across samples (the engine's tensors are allocated per batch, not per sample).
 */
void trainBatch(FullyConnectedLayer& layer, const Batch& batch, int size, bool dense_output) {
  const uint32_t output_len = dense_output ? kDim : static_cast<uint32_t>(layer.sparseDim());
#pragma omp parallel
  {
    TarnVector output(output_len, dense_output, /* has_gradients= */ true);
    std::vector<float> input_gradients(kInputDim);
    TarnVector labels = TarnVector::makeSparseVector({0}, {1.0F});
#pragma omp for schedule(static)
    for (int s = 0; s < size; s++) {
      TarnVector input(nullptr, const_cast<float*>(batch.inputs[s].data()), input_gradients.data(),
                       kInputDim);
      std::fill(input_gradients.begin(), input_gradients.end(), 0.0F);
      labels.active_neurons[0] = batch.labels[s];
      layer.forward(input, output, dense_output ? nullptr : &labels);
      // Softmax with cross-entropy: the gradient in the engine's sign is label − activation.
      for (uint32_t k = 0; k < output_len; k++) {
        const uint32_t neuron = dense_output ? k : output.active_neurons[k];
        output.gradients[k] = (neuron == batch.labels[s] ? 1.0F : 0.0F) - output.activations[k];
      }
      layer.backpropagate(input, output);
    }
  }
}

void clearGradients(FullyConnectedLayer& layer) {
  auto& weights = layer.weightOptimizer()->gradients;
  std::fill(weights.begin(), weights.end(), 0.0F);
  auto& biases = layer.biasOptimizer()->gradients;
  std::fill(biases.begin(), biases.end(), 0.0F);
}

void report(const char* name, double ms, const char* unit, double baseline_ms,
            const char* baseline_name) {
  std::printf("%-58s %10.4f %s   (%s: %.4f %s, ratio %.1fx)\n", name, ms, unit, baseline_name,
              baseline_ms, unit, baseline_ms / ms);
}

}  // namespace

int main() {
  const int threads = omp_get_max_threads();
  auto config = DWTASamplingConfig::autotune(kDim, kSparsity, false);
  std::printf("fc layer %u x %u, sparsity %.2f (%u tables, %u hashes, range 2^%u), %d threads\n",
              kDim, kInputDim, kSparsity, config->numTables(), config->hashesPerTable(),
              config->rangePow(), threads);
  FullyConnectedLayer layer(FullyConnectedLayerConfig(kDim, kSparsity, "softmax", config),
                            kInputDim);
  const Batch batch = makeBatch(kSparseBatch);

  // 1. Forward + backward per sample. The weights do not change between repetitions: the
  // gradients are only accumulated, and the Adam step is timed on its own below.
  double sparse_ms = 1e3 * lumora::bench::bestSeconds(
                               kBatchRepetitions, [&] { clearGradients(layer); },
                               [&] { trainBatch(layer, batch, kSparseBatch, false); });
  double dense_ms = 1e3 * lumora::bench::bestSeconds(
                              kBatchRepetitions, [&] { clearGradients(layer); },
                              [&] { trainBatch(layer, batch, kDenseBatch, true); });
  double sparse_us = sparse_ms * 1000.0 / kSparseBatch;
  double dense_us = dense_ms * 1000.0 / kDenseBatch;
  report("forward+backward per sample, sparse (1,000 of 100,000)", sparse_us, "us", dense_us,
         "dense kernels");

  // 2. Index rebuild, all threads against one.
  double build_all_ms =
      1e3 * lumora::bench::bestSeconds(kBuildRepetitions, [] {}, [&] { layer.buildHashTables(); });
  omp_set_num_threads(1);
  double build_one_ms =
      1e3 * lumora::bench::bestSeconds(kBuildRepetitions, [] {}, [&] { layer.buildHashTables(); });
  omp_set_num_threads(threads);
  report("buildIndex (hash rows + refill tables), all threads", build_all_ms, "ms", build_one_ms,
         "1 thread");

  // 3. Adam step: one sparse sample marks sparse_dim rows (1 %), a dense-output sample marks all.
  TarnVector input = TarnVector::makeDenseVector(batch.inputs[0]);
  TarnVector labels = TarnVector::makeSparseVector({batch.labels[0]}, {1.0F});
  TarnVector sparse_output(static_cast<uint32_t>(layer.sparseDim()), false, true);
  TarnVector dense_output(kDim, true, true);
  uint32_t step = 1;
  // Also on one thread: on a loaded machine, starting a team of threads can cost more than the
  // 1 % step itself and hides the ratio of the work done.
  for (int team : {threads, 1}) {
    omp_set_num_threads(team);
    double adam_sparse_ms =
        1e3 * lumora::bench::bestSeconds(
                  kStepRepetitions, [&] { layer.forward(input, sparse_output, &labels); },
                  [&] { layer.updateParameters(0.001F, step++, 0.9F, 0.999F, 1e-7F); });
    double adam_dense_ms =
        1e3 * lumora::bench::bestSeconds(
                  kStepRepetitions, [&] { layer.forward(input, dense_output, nullptr); },
                  [&] { layer.updateParameters(0.001F, step++, 0.9F, 0.999F, 1e-7F); });
    report(team == 1 ? "Adam step, 1% of rows touched, 1 thread"
                     : "Adam step, 1% of rows touched, all threads",
           adam_sparse_ms, "ms", adam_dense_ms, "100% of rows");
  }
  omp_set_num_threads(threads);
  return 0;
}
