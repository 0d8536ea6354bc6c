// Thresholded selection of a wide output layer: TarnVector::getThresholdedNeurons (filter the
// qualifying entries, then order only those) against a full stable sort of every position, the
// straightforward way to get the same ids. Both run in this process on the same vectors, and
// their outputs are checked to be equal before any time is reported.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace {

constexpr uint32_t kDim = 100000;
constexpr uint32_t kNumVectors = 16;
constexpr int kRepetitions = 20;
constexpr float kThreshold = 0.99F;  // about 1 % of uniform [0, 1) activations qualify

std::vector<uint32_t> stableSortBaseline(const lumora::TarnVector& vector, float threshold,
                                         bool return_at_least_one, uint32_t max_count) {
  std::vector<uint32_t> order(vector.len);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return vector.activations[a] > vector.activations[b];
  });
  std::vector<uint32_t> result;
  for (uint32_t pos : order) {
    if (vector.activations[pos] < threshold) {
      break;
    }
    if (result.size() == max_count) {
      return result;
    }
    result.push_back(pos);
  }
  if (return_at_least_one && result.empty() && !order.empty()) {
    result.push_back(order[0]);
  }
  return result;
}

template <class Select>
double secondsPerCall(const std::vector<lumora::TarnVector>& vectors, Select select,
                      uint64_t& checksum) {
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRepetitions; r++) {
    for (const lumora::TarnVector& vector : vectors) {
      std::vector<uint32_t> ids = select(vector);
      // Keeps the result alive so the call cannot be optimised away.
      checksum += ids.size() + (ids.empty() ? 0 : ids.front());
    }
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / (kRepetitions * vectors.size());
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> uniform(0, 1);
  std::vector<lumora::TarnVector> vectors;
  for (uint32_t v = 0; v < kNumVectors; v++) {
    std::vector<float> values(kDim);
    for (float& value : values) {
      // Rounded so that the qualifying entries include ties.
      value = static_cast<float>(static_cast<int>(uniform(rng) * 10000)) / 10000;
    }
    vectors.push_back(lumora::TarnVector::makeDenseVector(values));
  }

  struct Setting {
    const char* name;
    uint32_t max_count;
  };
  const Setting settings[] = {{"all qualifying (max_count 100000)", kDim},
                              {"capped (max_count 100)", 100}};

  bool all_faster = true;
  for (const Setting& setting : settings) {
    for (const lumora::TarnVector& vector : vectors) {
      if (vector.getThresholdedNeurons(kThreshold, true, setting.max_count) !=
          stableSortBaseline(vector, kThreshold, true, setting.max_count)) {
        std::fprintf(stderr, "outputs differ for %s\n", setting.name);
        return 1;
      }
    }

    uint64_t checksum = 0;
    double baseline = secondsPerCall(
        vectors,
        [&](const lumora::TarnVector& vector) {
          return stableSortBaseline(vector, kThreshold, true, setting.max_count);
        },
        checksum);
    double fast = secondsPerCall(
        vectors,
        [&](const lumora::TarnVector& vector) {
          return vector.getThresholdedNeurons(kThreshold, true, setting.max_count);
        },
        checksum);
    std::printf(
        "%s, dim %u, threshold %.2f: stable sort baseline %.1f us/call, "
        "getThresholdedNeurons %.1f us/call, ratio %.1fx (checksum %llu)\n",
        setting.name, kDim, kThreshold, baseline * 1e6, fast * 1e6, baseline / fast,
        static_cast<unsigned long long>(checksum));
    all_faster = all_faster && baseline / fast >= 5;
  }
  std::printf("target >= 5x: %s\n", all_faster ? "met" : "NOT met");
  return 0;
}
