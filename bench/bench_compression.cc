// Round trip of gradient compression against a plain copy of the same 40 MB array, measured in
// the same run: compress + serialize + deserialize + decompress of 10^7 floats,
//   DragonVector  density 0.01, sample 10^5      (target <= 4x the copy on all threads)
//   CountSketch   density 0.01, 3 sketches       (no target; reported for comparison)
// on one thread and on all threads. Each timing is the best of several repetitions; results
// feed a printed sink so that nothing is optimised away.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "lumora/engine/compression/CountSketch.h"
#include "lumora/engine/compression/DragonVector.h"

namespace {

constexpr int kRepetitions = 5;
constexpr uint32_t kSize = 10'000'000;

double sink = 0;

template <class Body>
double bestMilliseconds(Body&& body) {
  double best = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; ++rep) {
    auto start = std::chrono::steady_clock::now();
    body();
    auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

template <class V, class Make>
double roundTrip(Make&& make) {
  return bestMilliseconds([&] {
    V compressed = make();
    std::vector<char> bytes(compressed.serializedSize());
    compressed.serialize(bytes.data());
    std::vector<float> dense = V::deserialize(bytes.data(), bytes.size()).decompress();
    sink += dense[dense.size() / 2];
  });
}

void run(int num_threads, const std::vector<float>& values) {
  omp_set_num_threads(num_threads);
  double copy_ms = bestMilliseconds([&] {
    std::vector<float> copy(values.size());
    std::memcpy(copy.data(), values.data(), values.size() * sizeof(float));
    sink += copy[copy.size() / 3];
  });
  double dragon_ms = roundTrip<lumora::compression::DragonVector<float>>([&] {
    return lumora::compression::DragonVector<float>(values.data(), kSize, 0.01F, 17, 100'000);
  });
  double sketch_ms = roundTrip<lumora::compression::CountSketch<float>>([&] {
    return lumora::compression::CountSketch<float>(values.data(), kSize, 0.01F, 3, {1, 2, 3},
                                                   {4, 5, 6});
  });
  std::printf(
      "threads %2d | copy %8.2f ms | dragon %8.2f ms ratio %6.2f%s | count sketch "
      "%8.2f ms ratio %6.2f\n",
      num_threads, copy_ms, dragon_ms, dragon_ms / copy_ms,
      num_threads > 1 && dragon_ms / copy_ms > 4.0 ? " (target <= 4: OVER)" : "", sketch_ms,
      sketch_ms / copy_ms);
}

}  // namespace

int main() {
  std::vector<float> values(kSize);
  uint64_t state = 88172645463325252ULL;
  for (float& v : values) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    v = static_cast<float>(static_cast<int64_t>(state % 2'000'001) - 1'000'000) * 1e-6F;
  }
  int all = omp_get_max_threads();
  run(1, values);
  run(all, values);
  std::printf("(sink %g)\n", sink);
  return 0;
}
