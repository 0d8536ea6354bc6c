// Costs of the token embeddings on the shapes they exist for. Each line prints its figure and
// the ratio to a baseline measured in the same run:
//
//   1. EmbeddingLayer forward + backward throughput (tokens per second) of a batch, 4 lookups of
//      128 floats over a block of 2^20, parallel over samples as the model runs them, on all
//      threads against one thread.
//   2. the layer's chunked Adam step after a sample that touched about 1 % of the update chunks
//      against denseAdamUpdate of the same block. Target: at least 20x.
//   3. the Embedding op's sparse-row Adam step (input_dim 100,000, dim 64) after a sample that
//      touched 1 % of the rows against its dense step. Target: at least 20x.
//
// Steps 2 and 3 are timed with all threads and with one: a step over fewer than 2^16 elements
// runs on the calling thread anyway, while the dense baseline spreads over the team. Each timing
// is the best of several repetitions; on a shared machine the thread ratio and the short sparse
// steps are the figures most sensitive to other load.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "bench_utils.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/ops/Embedding.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace {

using lumora::TarnBatch;
using lumora::TarnVector;
using lumora::tarn::EmbeddingLayer;
using lumora::tarn::EmbeddingLayerConfig;

constexpr uint64_t kLookups = 4;
constexpr uint64_t kLookupSize = 128;
constexpr uint64_t kLogBlockSize = 20;
constexpr uint32_t kVocabulary = 100'000;
constexpr int kBatch = 2048;
constexpr uint32_t kTokensPerSample = 32;
constexpr uint32_t kTokensForOnePercent = 20;
// A batch takes a few milliseconds, about a scheduler time slice, and steps less: many tries,
// so that one of them runs while no thread of the team is descheduled.
constexpr int kBatchRepetitions = 15;
constexpr int kStepRepetitions = 25;

constexpr uint32_t kOpInputDim = 100'000;
constexpr uint32_t kOpDim = 64;
constexpr uint32_t kOpTouchedRows = kOpInputDim / 100;

constexpr uint32_t kSeed = 17;

std::vector<TarnVector> makeSamples() {
  std::mt19937 generator(kSeed);
  // Skewed towards small ids, as token frequencies are: a few hot tokens, a long tail.
  std::geometric_distribution<uint32_t> token(1.0 / 2000.0);
  std::vector<TarnVector> samples;
  samples.reserve(kBatch);
  for (int s = 0; s < kBatch; s++) {
    std::vector<uint32_t> ids(kTokensPerSample);
    for (uint32_t& id : ids) {
      id = token(generator) % kVocabulary;
    }
    samples.push_back(TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F)));
  }
  return samples;
}

/**
 * Forward and backward of every sample, parallel over samples, with per-thread output vectors
 * reused across samples (the engine's tensors are allocated per batch, not per sample).
 */
void trainBatch(EmbeddingLayer& layer, const std::vector<TarnVector>& samples) {
  const auto dim = static_cast<uint32_t>(layer.totalEmbeddingDim());
#pragma omp parallel
  {
    TarnVector output(dim, /* is_dense= */ true, /* has_gradients= */ true);
#pragma omp for schedule(static)
    for (int s = 0; s < kBatch; s++) {
      layer.forward(samples[s], output);
      for (uint32_t k = 0; k < dim; k++) {
        output.gradients[k] = 1e-3F * output.activations[k];
      }
      layer.backpropagate(samples[s], output);
    }
  }
}

void report(const char* name, double value, const char* unit, double baseline,
            const char* baseline_name, double ratio) {
  std::printf("%-62s %12.4f %s   (%s: %.4f %s, ratio %.1fx)\n", name, value, unit, baseline_name,
              baseline, unit, ratio);
}

void benchLayerThroughput(EmbeddingLayer& layer, int threads) {
  const std::vector<TarnVector> samples = makeSamples();
  const double tokens = static_cast<double>(kBatch) * kTokensPerSample;
  const double all_s =
      lumora::bench::bestSeconds(kBatchRepetitions, [&] { trainBatch(layer, samples); });
  omp_set_num_threads(1);
  const double one_s =
      lumora::bench::bestSeconds(kBatchRepetitions, [&] { trainBatch(layer, samples); });
  omp_set_num_threads(threads);
  report("forward+backward, all threads (Mtokens/s)", tokens / all_s / 1e6, "M/s",
         tokens / one_s / 1e6, "1 thread", one_s / all_s);
}

void benchLayerAdam(EmbeddingLayer& layer, int threads) {
  // One sample whose slices touch about 1 % of the chunks.
  std::vector<uint32_t> ids(kTokensForOnePercent);
  std::iota(ids.begin(), ids.end(), 0);
  const TarnVector sample = TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F));
  TarnVector output(static_cast<uint32_t>(layer.totalEmbeddingDim()), true, true);
  // Clears the marks the throughput runs left.
  layer.updateParameters(1e-3F, 1, 0.9F, 0.999F, 1e-7F);
  auto mark = [&] {
    layer.forward(sample, output);
    std::fill_n(output.gradients, output.len, 1e-3F);
    layer.backpropagate(sample, output);
  };
  mark();
  const double fraction = static_cast<double>(layer.touchedChunks().count()) /
                          static_cast<double>(layer.touchedChunks().size());
  std::printf("chunked Adam step touches %.2f %% of %lu chunks\n", 100.0 * fraction,
              static_cast<unsigned long>(layer.touchedChunks().size()));

  uint32_t step = 2;
  for (int team : {threads, 1}) {
    omp_set_num_threads(team);
    const double chunked_ms = 1e3 * lumora::bench::bestSeconds(kStepRepetitions, mark, [&] {
                                layer.updateParameters(1e-3F, step++, 0.9F, 0.999F, 1e-7F);
                              });
    const double dense_ms = 1e3 * lumora::bench::bestSeconds(kStepRepetitions, mark, [&] {
                              lumora::tarn::denseAdamUpdate(
                                  *layer.optimizer(), layer.getRawEmbeddingBlock(), 1e-3F, step++);
                            });
    // The dense step leaves the marks set; the next chunked step clears them.
    layer.updateParameters(1e-3F, step++, 0.9F, 0.999F, 1e-7F);
    report(team == 1 ? "chunked Adam step, ~1% of chunks, 1 thread (ms)"
                     : "chunked Adam step, ~1% of chunks, all threads (ms)",
           chunked_ms, "ms", dense_ms, "denseAdamUpdate", dense_ms / chunked_ms);
  }
  omp_set_num_threads(threads);
}

void benchOpAdam(int threads) {
  using lumora::tarn::nn::Tensor;
  auto op = std::make_shared<lumora::tarn::nn::ops::Embedding>(kOpDim, kOpInputDim, "linear",
                                                               /* use_bias= */ false);
  auto input = lumora::tarn::nn::ops::Input::make(kOpInputDim);
  auto output = op->apply(input);

  // One sample of 1,000 distinct tokens spread over the vocabulary: 1 % of the rows.
  std::vector<uint32_t> ids(kOpTouchedRows);
  for (uint32_t i = 0; i < kOpTouchedRows; i++) {
    ids[i] = i * (kOpInputDim / kOpTouchedRows);
  }
  std::vector<TarnVector> rows;
  rows.push_back(TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F)));
  input->setTensor(Tensor::convert(TarnBatch(std::move(rows)), kOpInputDim));
  output->allocate(1, true);
  auto mark = [&] {
    output->forward(0, true);
    TarnVector& row = output->tensor()->getVector(0);
    std::fill_n(row.gradients, row.len, 1e-3F);
    output->backpropagate(0);
  };

  uint32_t step = 1;
  for (int team : {threads, 1}) {
    omp_set_num_threads(team);
    const double sparse_ms = 1e3 * lumora::bench::bestSeconds(kStepRepetitions, mark, [&] {
                               op->updateParameters(1e-3F, step++);
                             });
    op->disableSparseParameterUpdates();
    const double dense_ms = 1e3 * lumora::bench::bestSeconds(kStepRepetitions, mark, [&] {
                              op->updateParameters(1e-3F, step++);
                            });
    op->enableSparseParameterUpdates();
    op->updateParameters(1e-3F, step++);  // clears the marks the dense steps left
    report(team == 1 ? "Embedding op sparse-row step, 1% of rows, 1 thread (ms)"
                     : "Embedding op sparse-row step, 1% of rows, all threads (ms)",
           sparse_ms, "ms", dense_ms, "dense step", dense_ms / sparse_ms);
  }
  omp_set_num_threads(threads);
}

}  // namespace

int main() {
  const int threads = omp_get_max_threads();
  std::printf(
      "embedding layer: %lu lookups x %lu floats, block 2^%lu; batch %d x %u tokens; "
      "%d threads\n",
      static_cast<unsigned long>(kLookups), static_cast<unsigned long>(kLookupSize),
      static_cast<unsigned long>(kLogBlockSize), kBatch, kTokensPerSample, threads);
  EmbeddingLayer layer(EmbeddingLayerConfig(kLookups, kLookupSize, kLogBlockSize, "sum"), kSeed);
  benchLayerThroughput(layer, threads);
  benchLayerAdam(layer, threads);
  benchOpAdam(threads);
  return 0;
}
