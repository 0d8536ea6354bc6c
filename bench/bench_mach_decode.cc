// MachIndex: decoding a dense output row against sorting its activations, and building an index
// against its bare Mersenne Twister draws.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_utils.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/module/TarnVector.h"

namespace {

using lumora::TarnVector;
using lumora::dataset::mach::MachIndex;

// The index maps 1M entities to 16 buckets each, in a range of 100k; 512 output rows of 100k
// activations are decoded.
constexpr uint32_t kRange = 100000;
constexpr uint32_t kNumHashes = 16;
constexpr uint32_t kNumEntities = 1000000;
constexpr int64_t kRows = 512;

}  // namespace

int main() {
  double build_seconds = 0;
  std::shared_ptr<MachIndex> index;
  {
    auto start = std::chrono::steady_clock::now();
    // Construction is timed once, unlike the best-of-3 timings that follow.
    index = MachIndex::make(kRange, kNumHashes, kNumEntities);
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  uint64_t sink = 0;
  // The baseline makes one Mersenne Twister draw per (hash, entity) pair, 16M draws, and adds each
  // draw to sink so the loop is kept.
  double draw_seconds = lumora::bench::bestSeconds(3, [&] {
    std::mt19937 generator(341);
    for (uint64_t i = 0; i < uint64_t{kNumHashes} * kNumEntities; i++) {
      sink += generator();
    }
  });
  std::printf("construction %.3f s, bare %u M draws %.3f s, ratio %.2fx (target <= 3x)\n",
              build_seconds, kNumHashes * kNumEntities / 1000000, draw_seconds,
              build_seconds / draw_seconds);

  std::vector<TarnVector> rows;
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> activation(0, 1);
  // 512 dense rows of uniform activations in [0, 1), about 205 MB of floats.
  for (int64_t r = 0; r < kRows; r++) {
    std::vector<float> values(kRange);
    for (float& v : values) {
      v = activation(generator);
    }
    rows.push_back(TarnVector::makeDenseVector(values));
  }

  double decode_seconds = lumora::bench::bestSeconds(3, [&] {
#pragma omp parallel for schedule(static) reduction(+ : sink)
    for (int64_t r = 0; r < kRows; r++) {
      // Each row asks for the top 5 entities from its 25 best buckets.
      sink += index->decode(rows[r], /* top_k= */ 5, /* num_buckets_to_eval= */ 25).size();
    }
  });
  double sort_seconds = lumora::bench::bestSeconds(3, [&] {
#pragma omp parallel for schedule(static) reduction(+ : sink)
    for (int64_t r = 0; r < kRows; r++) {
      // The row is sorted as a copy so the row itself stays unchanged. The copy is part of what
      // the baseline costs.
      std::vector<float> copy(rows[r].activations, rows[r].activations + kRange);
      std::sort(copy.begin(), copy.end());
      // Activations stay below 1, so this adds nothing; it only makes the sorted result used.
      sink += copy[0] > 2 ? 1 : 0;
    }
  });
  std::printf("threads %d: decode %.1f us/row, std::sort %.1f us/row, ratio %.3f (target < 0.5)\n",
              omp_get_max_threads(), decode_seconds / kRows * 1e6, sort_seconds / kRows * 1e6,
              decode_seconds / sort_seconds);
  // The exit status depends on sink, so none of the timed work can be dropped.
  return sink == 42 ? 1 : 0;
}
