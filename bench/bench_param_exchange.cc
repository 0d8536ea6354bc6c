// Compressed exchange of a 10^7-weight parameter view (compress, set from a compressed buffer,
// concatenation of peers' buffers) against plain copies measured in the same run.
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench_utils.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/compressed_vectors.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/python/ParameterReference.h"

using namespace lumora;
using namespace lumora::tarn;
using python::ParameterReference;

// The layer maps 1000 inputs to 10000 outputs, and weights views its weight array; every timing
// below reads or writes that one array in place.
int main() {
  auto input = Input::make(1000);
  auto fc = FullyConnectedNode::make(10000, "linear");
  fc->addPredecessor(input);
  auto graph = TarnGraph::make({input}, fc, getLossFunction("CategoricalCrossEntropyLoss"));
  auto weights =
      ParameterReference::ofFullyConnected(fc, ParameterReference::Array::FullyConnectedWeights);
  const uint64_t n = weights.size();
  // A fixed seed gives the same normal weights on each run, so buffer sizes and compression
  // timings stay comparable between runs.
  std::mt19937 generator(3);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  float* data = weights.data();
  for (uint64_t i = 0; i < n; i++) {
    data[i] = normal(generator);
  }

  std::vector<std::vector<char>> peers;
  // Eight dragon buffers that differ only in seed act as what eight peers would send; they feed
  // only the memcpy and concatenation timings.
  for (uint32_t seed = 0; seed < 8; seed++) {
    peers.push_back(serializeCompressedVector(*weights.compress("dragon", 0.01F, seed, 10000)));
  }
  // The buffer with seed 0 is what setCompressed decodes, while the timed compress below uses seed
  // 1.
  std::vector<char> dragon_buffer = peers[0];
  std::vector<char> sketch_buffer =
      serializeCompressedVector(*weights.compress("count_sketch", 0.01F, 1, 5));
  // The spans point into the vectors held by peers, so peers must not be resized or reassigned
  // while spans is in use.
  std::vector<std::span<const char>> spans(peers.begin(), peers.end());
  // The total is computed once so the memcpy baseline can allocate one buffer of exactly the
  // concatenated size.
  uint64_t peer_bytes = 0;
  for (const auto& peer : peers) {
    peer_bytes += peer.size();
  }

  std::printf("%llu weights; dragon buffer %zu bytes, count sketch buffer %zu bytes\n",
              static_cast<unsigned long long>(n), dragon_buffer.size(), sketch_buffer.size());
  std::printf("%8s %10s %14s %14s %14s %14s %12s %14s\n", "threads", "copy ms", "dragon x",
              "sketch x", "set dragon x", "set sketch x", "memcpy ms", "concat 8 x");
  for (int threads : {1, 2, 4, 8}) {
    // The thread count is set before each group of timings, so every compress, set and concatenate
    // call in this pass runs with it.
    omp_set_num_threads(threads);
    const int reps = 7;
    // Each repetition allocates its output inside the lambda, as the compress timings do, so the
    // copy baseline also includes an allocation of n floats.
    double copy = bench::bestSeconds(reps, [&] {
      std::unique_ptr<float[]> out(new float[n]);
      weights.copyTo(out.get());
    });
    double dragon = bench::bestSeconds(reps, [&] {
      auto vector = weights.compress("dragon", 0.01F, 1, 10000);
      std::unique_ptr<char[]> out(new char[vector->serializedSize()]);
      vector->serialize(out.get());
    });
    double sketch = bench::bestSeconds(reps, [&] {
      auto vector = weights.compress("count_sketch", 0.01F, 1, 5);
      std::unique_ptr<char[]> out(new char[vector->serializedSize()]);
      vector->serialize(out.get());
    });
    // setCompressed writes the decoded values into the same weights array that copy and compress
    // read.
    double set_dragon = bench::bestSeconds(reps, [&] { weights.setCompressed(dragon_buffer); });
    double set_sketch = bench::bestSeconds(reps, [&] { weights.setCompressed(sketch_buffer); });
    // The baseline for concatenation only places the eight serialized buffers end to end as raw
    // bytes.
    double memcpy_peers = bench::bestSeconds(reps, [&] {
      std::unique_ptr<char[]> out(new char[peer_bytes]);
      uint64_t offset = 0;
      for (const auto& peer : peers) {
        std::memcpy(out.get() + offset, peer.data(), peer.size());
        offset += peer.size();
      }
    });
    // Unlike the memcpy baseline, this parses the eight buffers, joins them into one compressed
    // vector and serializes the result.
    double concat = bench::bestSeconds(reps, [&] {
      auto joined = concatCompressedVectors(compressedVectorsFromList(spans));
      std::unique_ptr<char[]> out(new char[joined->serializedSize()]);
      joined->serialize(out.get());
    });
    // Every column except the two millisecond ones is a multiple of its baseline; for example, a
    // dragon time of 6 ms against a 2 ms copy prints 3.00.
    std::printf("%8d %10.2f %14.2f %14.2f %14.2f %14.2f %12.3f %14.2f\n", threads, copy * 1e3,
                dragon / copy, sketch / copy, set_dragon / copy, set_sketch / copy,
                memcpy_peers * 1e3, concat / memcpy_peers);
  }
  // The targets are only printed; nothing compares against them, and the exit code is 0 whatever
  // the ratios.
  std::printf("targets: set dragon <= 2x copy; concat 8 <= 2x memcpy\n");
  return 0;
}
