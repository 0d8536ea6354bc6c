// Per-sample costs of the first-generation graph nodes, forward plus backpropagation on one
// thread over prepared vectors (no allocation), each against a plain-loop baseline measured in
// the same run on the same data:
//
//   1. concatenation of a dense 4096-wide and a sparse 64-entry output against one memcpy of the
//      activations, one offset copy of the sparse ids and one add pass of the gradients.
//      Target: at most 2x.
//   2. layer normalisation of 4096 values against three plain passes each way (sum, sum of
//      squares, write) of the same formulas. Target: at most 1.5x.
//   3. DLRM interaction with 26 chunks of 64 against plain loops over the same dot products and
//      their gradients. Target: at most 1.2x.
//
// Each timing is the best of several repetitions over a batch of samples.

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_utils.h"
#include "lumora/graph/nodes/ConcatenateNode.h"
#include "lumora/graph/nodes/DlrmAttentionNode.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/LayerNormNode.h"

using namespace lumora;
using namespace lumora::tarn;

namespace {

constexpr uint32_t kBatch = 256;
constexpr int kRepetitions = 20;

// Each benchmark adds one computed value into this volatile sink after timing, so the compiler
// cannot treat the timed outputs as unused and drop the work.
volatile float sink = 0.0F;

// Activations are drawn from [-1, 1) and gradients start at zero. Sparse vectors also get ids (k *
// 7919) mod id_range; for example, k = 1 with id_range 1024 gives 751. Dense vectors keep no ids.
void fillRandom(TarnVector& vector, std::mt19937& generator, uint32_t id_range) {
  std::uniform_real_distribution<float> values(-1.0F, 1.0F);
  for (uint32_t k = 0; k < vector.len; k++) {
    vector.activations[k] = values(generator);
    vector.gradients[k] = 0.0F;
    if (!vector.isDense()) {
      vector.active_neurons[k] = (k * 7919U) % id_range;
    }
  }
}

void report(const char* name, double seconds, const char* baseline_name, double baseline,
            double target) {
  // Both timings cover the whole batch, so dividing by kBatch gives a per-sample figure. For
  // example, 0.001 s over 256 samples is 3906.25 ns/sample. The ratio is only printed; a missed
  // target does not change the exit code.
  const double per_sample = 1e9 * seconds / kBatch;
  const double baseline_per_sample = 1e9 * baseline / kBatch;
  std::printf("%-44s %9.1f ns/sample   (%s: %.1f ns/sample, ratio %.2fx, target <= %.1fx)\n",
              name, per_sample, baseline_name, baseline_per_sample, seconds / baseline, target);
}

// The fully connected node is compiled and used only as a source of output vectors. Its forward
// pass is never run here; the tests fill its outputs directly with fillRandom.
std::shared_ptr<FullyConnectedNode> compiled(const std::shared_ptr<Node>& predecessor,
                                             uint64_t dim, float sparsity, const char* name) {
  auto fc = FullyConnectedNode::make(dim, sparsity, "linear");
  fc->addPredecessor(predecessor);
  fc->setName(name);
  fc->compile();
  return fc;
}

void benchConcatenate(const std::shared_ptr<Input>& input, std::mt19937& generator) {
  auto dense = compiled(input, 4096, 1.0F, "dense");
  // A sparsity of 0.0625 on 1024 neurons gives the 64 active entries of the header (1024 * 0.0625
  // = 64).
  auto sparse = compiled(input, 1024, 0.0625F, "sparse");
  // This allocates the per-sample output vectors. It must come before getOutputVector and
  // fillRandom touch them.
  dense->prepareForBatchProcessing(kBatch, true);
  sparse->prepareForBatchProcessing(kBatch, true);
  auto concat = ConcatenateNode::make();
  concat->setConcatenatedNodes({dense, sparse});
  concat->setName("concat");
  concat->compile();
  concat->prepareForBatchProcessing(kBatch, true);
  for (uint32_t i = 0; i < kBatch; i++) {
    fillRandom(dense->getOutputVector(i), generator, 4096);
    fillRandom(sparse->getOutputVector(i), generator, 1024);
    // The concatenated output gets random gradients over the combined id range 4096 + 1024 = 5120,
    // so backpropagation has values to push back into both parts.
    fillRandom(concat->getOutputVector(i), generator, 5120);
  }
  // Only used after timing, to read the last activation of sample 0 into the sink.
  const uint32_t len = concat->numNonzerosInOutput();
  const double node = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (uint32_t i = 0; i < kBatch; i++) {
      concat->forward(i, nullptr);
      concat->backpropagate(i);
    }
  });
  const double baseline = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (uint32_t i = 0; i < kBatch; i++) {
      TarnVector& a = dense->getOutputVector(i);
      TarnVector& b = sparse->getOutputVector(i);
      TarnVector& out = concat->getOutputVector(i);
      // The baseline writes into the concatenation's own output vectors, so both timings touch the
      // same memory. Dense activations come first, then the sparse ones right after them.
      std::memcpy(out.activations, a.activations, a.len * sizeof(float));
      std::memcpy(out.activations + a.len, b.activations, b.len * sizeof(float));
      for (uint32_t k = 0; k < b.len; k++) {
        // Sparse ids are shifted by 4096, the dense width, so they follow the dense part's range.
        out.active_neurons[a.len + k] = b.active_neurons[k] + 4096;
      }
      // Backward pass: the output gradients are added back into each input, with the dense part at
      // offset 0 and the sparse part at a.len.
      for (uint32_t k = 0; k < a.len; k++) {
        a.gradients[k] += out.gradients[k];
      }
      for (uint32_t k = 0; k < b.len; k++) {
        b.gradients[k] += out.gradients[a.len + k];
      }
    }
  });
  sink = sink + concat->getOutputVector(0).activations[len - 1];
  report("concatenate dense 4096 + sparse 64", node, "memcpy + add pass", baseline, 2.0);
}

void benchLayerNorm(const std::shared_ptr<Input>& input, std::mt19937& generator) {
  constexpr uint32_t kDim = 4096;
  auto fc = compiled(input, kDim, 1.0F, "fc");
  fc->prepareForBatchProcessing(kBatch, true);
  auto norm = LayerNormNode::make();
  norm->addPredecessor(fc);
  norm->setName("norm");
  norm->compile();
  // The predecessor's vectors are prepared before the norm node is prepared, matching the order
  // used in the concatenation test.
  norm->prepareForBatchProcessing(kBatch, true);
  for (uint32_t i = 0; i < kBatch; i++) {
    fillRandom(fc->getOutputVector(i), generator, kDim);
    fillRandom(norm->getOutputVector(i), generator, kDim);
  }
  const double node = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (uint32_t i = 0; i < kBatch; i++) {
      norm->forward(i, nullptr);
      norm->backpropagate(i);
    }
  });
  // Computes the mean and the population standard deviation (dividing by n) in two passes. For
  // example, x = {1, 3} gives mean 2, squares 2 and s = 1.
  auto moments = [](const float* x, uint32_t n, float& mean, float& s) {
    float sum = 0.0F;
    for (uint32_t k = 0; k < n; k++) {
      sum += x[k];
    }
    mean = sum / n;
    float squares = 0.0F;
    for (uint32_t k = 0; k < n; k++) {
      squares += (x[k] - mean) * (x[k] - mean);
    }
    s = std::sqrt(squares / n);
  };
  const double baseline = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (uint32_t i = 0; i < kBatch; i++) {
      TarnVector& x = fc->getOutputVector(i);
      TarnVector& y = norm->getOutputVector(i);
      float mean = 0.0F;
      float s = 0.0F;
      moments(x.activations, kDim, mean, s);
      for (uint32_t k = 0; k < kDim; k++) {
        // The forward pass uses the same 1e-5 offset as d below, so a constant input (s = 0) does
        // not divide by zero.
        y.activations[k] = (x.activations[k] - mean) / (s + 1e-5F);
      }
      // The moments are recomputed for the backward pass rather than reused. This keeps the
      // promised three passes each way.
      moments(x.activations, kDim, mean, s);
      const float d = s + 1e-5F;
      for (uint32_t k = 0; k < kDim; k++) {
        const float c = x.activations[k] - mean;
        // The 1e-8 keeps the denominator non-zero when s is 0. Gradients accumulate across
        // repetitions because nothing resets them.
        x.gradients[k] += y.gradients[k] * (kDim - 1) * (kDim * s * d - c * c) /
                          (static_cast<float>(kDim) * kDim * s * d * d + 1e-8F);
      }
    }
  });
  sink = sink + fc->getOutputVector(0).gradients[0];
  report("layer norm 4096", node, "three plain passes each way", baseline, 1.5);
}

void benchDlrm(const std::shared_ptr<Input>& input, std::mt19937& generator) {
  constexpr uint32_t kChunks = 26;
  constexpr uint32_t kChunk = 64;
  // The 64-wide dense output is the single vector u that gets dotted with every embedding chunk.
  auto fc = compiled(input, kChunk, 1.0F, "fc");
  fc->prepareForBatchProcessing(kBatch, true);
  auto tokens = Input::make(1000);
  tokens->compile();
  // The embedding output holds 26 chunks of 64, which is 1664 values. They are filled directly, so
  // the tokens input never feeds it real data.
  auto embedding = EmbeddingNode::make(kChunks, kChunk, 12, "sum");
  embedding->addInput(tokens);
  embedding->compile();
  embedding->prepareForBatchProcessing(kBatch, true);
  auto dlrm = DlrmAttentionNode::make();
  dlrm->setPredecessors(fc, embedding);
  dlrm->setName("dlrm");
  dlrm->compile();
  dlrm->prepareForBatchProcessing(kBatch, true);
  // The baseline writes 26 dots with u plus 26 * 25 / 2 = 325 pairwise chunk dots, 351 values in
  // total, in this order.
  const uint32_t out_dim = dlrm->outputDim();
  for (uint32_t i = 0; i < kBatch; i++) {
    fillRandom(fc->getOutputVector(i), generator, kChunk);
    fillRandom(embedding->getOutputVector(i), generator, kChunks * kChunk);
    fillRandom(dlrm->getOutputVector(i), generator, out_dim);
  }
  const double node = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (uint32_t i = 0; i < kBatch; i++) {
      dlrm->forward(i, nullptr);
      dlrm->backpropagate(i);
    }
  });
  const double baseline = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (uint32_t i = 0; i < kBatch; i++) {
      TarnVector& u = fc->getOutputVector(i);
      TarnVector& e = embedding->getOutputVector(i);
      TarnVector& out = dlrm->getOutputVector(i);
      uint32_t p = 0;
      for (uint32_t k = 0; k < kChunks; k++) {
        float sum = 0.0F;
        for (uint32_t t = 0; t < kChunk; t++) {
          sum += e.activations[k * kChunk + t] * u.activations[t];
        }
        out.activations[p++] = sum;
      }
      for (uint32_t k = 0; k < kChunks; k++) {
        for (uint32_t l = k + 1; l < kChunks; l++) {
          float sum = 0.0F;
          for (uint32_t t = 0; t < kChunk; t++) {
            sum += e.activations[k * kChunk + t] * e.activations[l * kChunk + t];
          }
          out.activations[p++] = sum;
        }
      }
      // p restarts so the gradients are read in the same order the outputs were written. Each
      // dot's gradient g is added to both factors scaled by the other factor.
      p = 0;
      for (uint32_t k = 0; k < kChunks; k++) {
        const float g = out.gradients[p++];
        for (uint32_t t = 0; t < kChunk; t++) {
          u.gradients[t] += g * e.activations[k * kChunk + t];
          e.gradients[k * kChunk + t] += g * u.activations[t];
        }
      }
      for (uint32_t k = 0; k < kChunks; k++) {
        for (uint32_t l = k + 1; l < kChunks; l++) {
          const float g = out.gradients[p++];
          for (uint32_t t = 0; t < kChunk; t++) {
            e.gradients[k * kChunk + t] += g * e.activations[l * kChunk + t];
            e.gradients[l * kChunk + t] += g * e.activations[k * kChunk + t];
          }
        }
      }
    }
  });
  sink = sink + dlrm->getOutputVector(0).activations[out_dim - 1];
  report("DLRM interaction, 26 chunks of 64", node, "plain-loop dots", baseline, 1.2);
}

}  // namespace

int main() {
  // One thread keeps the figures per-core. The three tests share one generator, so their data
  // depends on the call order below.
  omp_set_num_threads(1);
  std::mt19937 generator(42);
  // An 8-wide input exists only as the predecessor that lets the fully connected nodes compile. It
  // must be compiled before they are.
  auto input = Input::make(8);
  input->compile();
  std::printf("graph nodes: batch %u, one thread, best of %d\n", kBatch, kRepetitions);
  benchConcatenate(input, generator);
  benchLayerNorm(input, generator);
  benchDlrm(input, generator);
  return 0;
}
