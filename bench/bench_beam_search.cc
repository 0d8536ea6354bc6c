// Times beam search (B 512, T 64, C 64, W 8) on one thread against the literal decoding that
// copies class lists into every candidate and takes logarithms per beam; outputs must be equal.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "lumora/search/BeamSearch.h"

using lumora::search::Beam;

namespace {

// Builds every candidate as its own copied path. Its cost is the parent cost minus log p at step t
// and class c. Except on the first step, it also subtracts log tau for the move from the path's
// last class to c. For example, with 64 classes, p at t=2, c=5 is element 133.
std::vector<Beam> literal(const float* p, uint32_t steps, uint32_t classes, const float* tau,
                          uint32_t width) {
  // Orders by cost, so the pool is a max-heap whose front is the most costly candidate kept.
  auto less = [](const Beam& a, const Beam& b) { return a.second < b.second; };
  // One empty beam at cost 0, so step 0 adds no transition term.
  std::vector<Beam> beams{{{}, 0.0F}};
  for (uint32_t t = 0; t < steps; t++) {
    std::vector<Beam> pool;
    for (uint32_t c = 0; c < classes; c++) {
      for (const Beam& beam : beams) {
        float cost = beam.second - std::log(p[t * classes + c]);
        if (!beam.first.empty()) {
          cost = cost - std::log(tau[beam.first.back() * classes + c]);
        }
        // A candidate enters while the pool holds fewer than width entries, or when it is strictly
        // cheaper than the worst kept. A tie with the worst is dropped.
        if (pool.size() < width || cost < pool.front().second) {
          std::vector<uint32_t> path = beam.first;
          path.push_back(c);
          pool.emplace_back(std::move(path), cost);
          std::push_heap(pool.begin(), pool.end(), less);
          // Pushing and then popping the largest keeps exactly width candidates.
          if (pool.size() > width) {
            std::pop_heap(pool.begin(), pool.end(), less);
            pool.pop_back();
          }
        }
      }
    }
    beams.clear();
    // Draining the max-heap leaves beams in descending cost. The next step reads them in that
    // order.
    while (!pool.empty()) {
      std::pop_heap(pool.begin(), pool.end(), less);
      beams.push_back(std::move(pool.back()));
      pool.pop_back();
    }
  }
  // Reversed, the result runs from lowest cost to highest.
  return {beams.rbegin(), beams.rend()};
}

double seconds(auto&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // p holds b sequences of t×c probabilities, and sequence s starts at s*4096. The distribution
  // starts at 0.001, so every logarithm is finite.
  const uint32_t b = 512, t = 64, c = 64, w = 8;
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(0.001F, 1.0F);
  std::vector<float> p(size_t{b} * t * c);
  std::vector<float> tau(size_t{c} * c);
  for (float& v : p) v = uniform(generator);
  for (float& v : tau) v = uniform(generator);

  // Both decoders run on one thread, so the ratio compares work, not parallelism.
  omp_set_num_threads(1);
  std::vector<std::vector<Beam>> fast;
  std::vector<std::vector<Beam>> slow(b);
  double fast_time = 1e9, slow_time = 1e9;
  // Each time is the minimum over 3 runs.
  for (int rep = 0; rep < 3; rep++) {
    fast_time =
        std::min(fast_time, seconds([&] {
                   fast = lumora::search::beamSearch(p.data(), {b, t, c}, tau.data(), {c, c}, w);
                 }));
    slow_time = std::min(slow_time, seconds([&] {
                           for (uint32_t s = 0; s < b; s++) {
                             slow[s] = literal(p.data() + size_t{s} * t * c, t, c, tau.data(), w);
                           }
                         }));
  }
  std::printf("beam_search B=%u T=%u C=%u W=%u, 1 thread: %.3f s vs literal %.3f s: %.2fx (%s)\n",
              b, t, c, w, fast_time, slow_time, slow_time / fast_time,
              fast == slow ? "equal outputs" : "OUTPUTS DIFFER");
  // Exits with 1 when the outputs differ.
  return fast == slow ? 0 : 1;
}
