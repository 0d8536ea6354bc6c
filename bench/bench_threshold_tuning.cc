// Decision-threshold tuning of a two-class model over the largest tuning set (488 batches of 2048
// rows): the counted path (rows bucketed by how many of the 999 candidates they reach, counter
// metrics scored for every candidate from prefix sums) against the literal loop in which every
// candidate records every row into a metric of its own. Both run in this process on the same
// rows, on one thread and on all cores, once each (the literal loop takes seconds), and must
// pick the same threshold before any time is reported.

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/automl/model/threshold_tuning.h"
#include "lumora/module/TarnVector.h"

namespace {

using lumora::TarnVector;
namespace utils = lumora::automl::axm::utils;

constexpr uint32_t kRows = 488 * 2048;

struct Rows {
  std::vector<float> activations;
  std::vector<TarnVector> label_vectors;
  std::vector<const TarnVector*> labels;
};

/// Class 1 with probability equal to the activation, as a calibrated model would give it.
Rows syntheticRows() {
  std::mt19937 generator(42);
  std::uniform_real_distribution<float> uniform(0, 1);
  Rows rows;
  rows.activations.reserve(kRows);
  rows.label_vectors.reserve(kRows);
  for (uint32_t i = 0; i < kRows; i++) {
    const float activation = uniform(generator);
    rows.activations.push_back(activation);
    rows.label_vectors.push_back(
        TarnVector::makeSparseVector({uniform(generator) < activation ? 1U : 0U}, {1.0F}));
  }
  for (const TarnVector& label : rows.label_vectors) {
    rows.labels.push_back(&label);
  }
  return rows;
}

}  // namespace

int main() {
  const Rows rows = syntheticRows();
  const int all_cores = omp_get_max_threads();
  std::printf("threshold tuning: %u rows, 999 candidates, metric categorical_accuracy\n", kRows);
  bool same = true;
  for (int threads : {1, all_cores}) {
    omp_set_num_threads(threads);
    std::optional<float> fast;
    std::optional<float> literal;
    const double fast_seconds = lumora::bench::bestSeconds(1, [&] {
      fast = utils::tuneThreshold(rows.activations, rows.labels, "categorical_accuracy");
    });
    const double literal_seconds = lumora::bench::bestSeconds(1, [&] {
      literal = utils::tuneThresholdLiteral(rows.activations, rows.labels, "categorical_accuracy");
    });
    if (fast != literal) {
      std::printf("MISMATCH on %d threads: counted %.3f, literal %.3f\n", threads,
                  fast.value_or(-1.0F), literal.value_or(-1.0F));
      same = false;
      continue;
    }
    std::printf("%2d thread(s): counted %8.4f s, literal %8.3f s, ratio %7.1fx, threshold %.3f\n",
                threads, fast_seconds, literal_seconds, literal_seconds / fast_seconds,
                fast.value_or(-1.0F));
  }
  return same ? 0 : 1;
}
