#include "lumora/automl/model/threshold_tuning.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/module/TarnVector.h"

namespace lumora::automl::axm::utils {
namespace {

using lumora::test::expectThrowsMessage;

/// Sets the OpenMP thread count for the life of the object.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : previous_(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  ~ThreadCount() { omp_set_num_threads(previous_); }

 private:
  int previous_;
};

struct Rows {
  std::vector<float> activations;
  std::vector<TarnVector> label_vectors;

  std::vector<const TarnVector*> labels() const {
    std::vector<const TarnVector*> pointers;
    for (const TarnVector& label : label_vectors) {
      pointers.push_back(&label);
    }
    return pointers;
  }
};

TEST(ThresholdTuning, TiesGoToTheSmallestThresholdOnAnyThreadCount) {
  // Class 1 at 0.8 and class 0 at 0.2: every t from 201 to 800 separates them perfectly.
  Rows rows;
  for (uint32_t i = 0; i < 1000; i++) {
    const uint32_t label = i % 2;
    rows.activations.push_back(label == 1 ? 0.8F : 0.2F);
    rows.label_vectors.push_back(TarnVector::makeSparseVector({label}, {1.0F}));
  }
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    ThreadCount scope(threads);
    EXPECT_EQ(tuneThreshold(rows.activations, rows.labels(), "categorical_accuracy"), 0.201F);
    EXPECT_EQ(tuneThresholdLiteral(rows.activations, rows.labels(), "categorical_accuracy"),
              0.201F);
  }
}

/**
 * Rows of every label shape the metrics treat differently (one class, both, dense, empty,
 * zero-valued entries) with activations that often sit exactly on a candidate, next to one or
 * beyond the ends (NaN and infinities too).
 */
Rows randomRows(uint32_t num_rows, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(0, 1);
  Rows rows;
  for (uint32_t i = 0; i < num_rows; i++) {
    const float activation = uniform(generator);
    switch (generator() % 4) {
      case 0:
        rows.activations.push_back(static_cast<float>(generator() % 1001) / 1000.0F);
        break;
      case 1: {
        // Values at and beyond the ends of the candidates, and next to thousandths.
        const float inf = std::numeric_limits<float>::infinity();
        const float special[] = {std::numeric_limits<float>::quiet_NaN(), -inf, inf, -1.0F, 0.0F,
                                 0.001F, 0.999F, 1.0F, 2.0F,
                                 std::nextafter(candidateThreshold(generator() % 999 + 1), 0.0F)};
        rows.activations.push_back(i % 50 == 0 ? special[generator() % std::size(special)]
                                               : activation);
        break;
      }
      default:
        rows.activations.push_back(activation);
    }
    // Class 1 is likelier at high activations, so the metrics have a real optimum.
    const uint32_t likely = uniform(generator) < activation ? 1 : 0;
    switch (generator() % 10) {
      case 0:
        rows.label_vectors.push_back(TarnVector::makeDenseVector(
            {static_cast<float>(generator() % 2), static_cast<float>(generator() % 2)}));
        break;
      case 1:
        rows.label_vectors.push_back(TarnVector::makeSparseVector({0, 1}, {0.5F, 0.5F}));
        break;
      case 2:
        rows.label_vectors.push_back(TarnVector::makeSparseVector({likely}, {0.0F}));
        break;
      case 3:
        rows.label_vectors.push_back(TarnVector::makeSparseVector({}, {}));
        break;
      default:
        rows.label_vectors.push_back(TarnVector::makeSparseVector({likely}, {1.0F}));
    }
  }
  return rows;
}

TEST(ThresholdTuning, CountedCandidatesAgreeWithRecordingEveryCandidate) {
  // Recording every candidate costs 999 records per row, so the variants run on fewer rows.
  const Rows rows = randomRows(100000, 17);
  const Rows few_rows = randomRows(10000, 29);
  const std::vector<std::pair<std::string, const Rows*>> cases = {
      {"categorical_accuracy", &rows},   {"precision@1", &rows},
      {"recall@1", &rows},               {"f_measure(0.5)", &rows},
      {"mean_squared_error", &rows},     {"categorical_cross_entropy", &rows},
      {"precision@2", &few_rows},        {"recall@3", &few_rows},
      {"f2_measure(0.9)", &few_rows},    {"categorical_accuracy", &few_rows}};
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const std::vector<const TarnVector*> labels = data->labels();
    const std::optional<float> fast = tuneThreshold(data->activations, labels, name);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast, tuneThresholdLiteral(data->activations, labels, name));
  }
}

TEST(ThresholdTuning, UnknownMetricsAndMismatchedRowsAreRefused) {
  const Rows rows = randomRows(10, 3);
  expectThrowsMessage<std::invalid_argument>(
      [&] { tuneThreshold(rows.activations, rows.labels(), "loss"); },
      "'loss' is not a valid metric.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { tuneThreshold({0.5F}, rows.labels(), "categorical_accuracy"); },
      "Expected one label per activation for threshold tuning.");
  // No rows: every value is NaN, so no candidate is better than the worst value.
  EXPECT_EQ(tuneThreshold({}, {}, "categorical_accuracy"), std::nullopt);
}

}  // namespace
}  // namespace lumora::automl::axm::utils
