/*
 * Tests metrics created by name through makeMetric. Each metric accumulates samples with
 * record(output, labels) and reports value(), summary() and, through betterThan, which direction
 * counts as improvement. Cases cover name parsing and rejection, one-sample summaries, categorical
 * accuracy's hit rule, NaN outputs raising errors even from inside parallelFor, labels past a
 * dense output's end, and concurrent recording into one metric.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/train/CategoricalAccuracy.h"
#include "lumora/engine/train/FMeasure.h"
#include "lumora/engine/train/Metric.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn {
namespace {

TarnVector dense(const std::vector<float>& values) { return TarnVector::makeDenseVector(values); }

// A fresh metric fed a single sample, so the summary reflects only that sample.
std::string summaryOf(const std::string& metric_name, const TarnVector& output,
                      const TarnVector& labels) {
  auto metric = makeMetric(metric_name);
  metric->record(output, labels);
  return metric->summary();
}

TEST(Metric, MakeMetricParsesFMeasureNames) {
  struct Case {
    std::string name;
    std::string metric_name;
  };
  // Any f-beta prefix is accepted, but the metric's name drops beta and keeps only the threshold.
  for (const Case& c : std::vector<Case>{{"f_measure(0.5)", "f_measure(0.5)"},
                                         {"f2_measure(0.5)", "f_measure(0.5)"},
                                         {"f0.5_measure(0.25)", "f_measure(0.25)"}}) {
    EXPECT_EQ(makeMetric(c.name)->name(), c.metric_name) << c.name;
  }
  // Beta shows in the value: one true positive and one false negative.
  TarnVector output = dense({0.9F, 0.1F});
  TarnVector labels = dense({1.0F, 1.0F});
  auto beta2 = makeMetric("f2_measure(0.5)");
  auto beta_half = makeMetric("f0.5_measure(0.25)");
  auto beta1 = makeMetric("f_measure(0.5)");
  for (auto* metric : {beta2.get(), beta_half.get(), beta1.get()}) {
    metric->record(output, labels);
  }
  // p = 1, r = 0.5: (1 + b²)·p·r / (b²·p + r)
  EXPECT_NEAR(beta1->value(), 2.0 * 0.5 / 1.5, 1e-9);
  // For b = 2: 5 · 0.5 / (4 + 0.5); for b = 0.5: 1.25 · 0.5 / (0.25 + 0.5).
  EXPECT_NEAR(beta2->value(), 5.0 * 0.5 / 4.5, 1e-9);
  EXPECT_NEAR(beta_half->value(), 1.25 * 0.5 / 0.75, 1e-9);
}

TEST(Metric, MakeMetricRejectsInvalidNames) {
  // A zero threshold has its own message, while f_measure(1.0) and malformed top-k names fall
  // through to the generic invalid-name message.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { makeMetric("f_measure(0.0)"); },
      "FMeasure invoked with threshold = 0. The threshold should be greater than 0.");
  for (std::string name : {"f_measure(1.0)", "loss", "precision@0", "recall@", ""}) {
    test::expectThrowsMessage<std::invalid_argument>([&] { makeMetric(name); },
                                                     "'" + name + "' is not a valid metric.");
  }
  test::expectThrowsMessage<std::invalid_argument>(
      [] { FMeasure::make("f_measure"); },
      "Invoked FMeasure::make with invalid string 'f_measure'. FMeasure::make should be invoked "
      "with a string in the format 'f_measure(threshold)', where threshold is a positive "
      "floating point number.");
  // An oversized k is also rejected as invalid_argument.
  EXPECT_THROW(makeMetric("precision@99999999999"), std::invalid_argument);
  EXPECT_EQ(makeMetric("precision@12")->name(), "precision@12");
  EXPECT_EQ(makeMetric("recall@3")->name(), "recall@3");
}

TEST(Metric, Summaries) {
  struct Case {
    std::string metric;
    std::vector<float> output;
    std::vector<float> labels;
    std::string summary;
  };
  // Worked values: MSE is 0.25 + 0.25 = 0.5 and CCE is −log 0.5 = 0.693. The top 3 of 3 neurons
  // hold both labels, so precision is 2/3 and recall 1. At threshold 0.5 neurons 1 and 2 are
  // predicted and only neuron 1 is labelled, giving p = 0.5, r = 1 and f = 2 · 0.5 / 1.5.
  std::vector<Case> cases = {
      {"mean_squared_error", {0.5F, 0.5F}, {1, 0}, "mean_squared_error: 0.5"},
      {"weighted_mean_absolute_percentage_error",
       {0.5F, 0.5F},
       {1, 0},
       "weighted_mean_absolute_percentage_error: 0.707107"},
      {"categorical_cross_entropy", {0.5F, 0.5F}, {1, 0}, "categorical_cross_entropy: 0.693"},
      {"precision@3", {0.2F, 0.7F, 0.1F}, {1, 1, 0}, "Precision@3: 0.667"},
      {"recall@3", {0.2F, 0.7F, 0.1F}, {1, 1, 0}, "Recall@3: 1"},
      {"f_measure(0.5)",
       {0.2F, 0.7F, 0.6F},
       {0, 1, 0},
       "precision(t=0.5):0.5, recall(t=0.5):1, f-measure(t=0.5):0.666667"},
      {"categorical_accuracy", {0.1F, 0.9F}, {0, 1}, "categorical_accuracy: 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summaryOf(c.metric, dense(c.output), dense(c.labels)), c.summary);
  }
}

TEST(Metric, CategoricalAccuracyHitsAndMisses) {
  CategoricalAccuracy accuracy;
  // A sparse label counts by presence alone, even with activation 0.
  accuracy.record(dense({0.1F, 0.9F}), TarnVector::singleElementSparseVector(1, 0.0F));
  EXPECT_EQ(accuracy.value(), 1.0);
  // A dense label of 0 at the predicted neuron is a miss, and the value is the running hit rate, 1
  // of 2.
  accuracy.record(dense({0.1F, 0.9F}), dense({0, 0}));
  EXPECT_EQ(accuracy.value(), 0.5);
  // reset clears the counts, so the next value reflects only the sample after it.
  accuracy.reset();
  // A sparse output predicting neuron 7 against a dense label of length 3 is a miss.
  accuracy.record(TarnVector::makeSparseVector({7, 1}, {0.9F, 0.1F}), dense({1, 1, 1}));
  EXPECT_EQ(accuracy.value(), 0.0);
}

TEST(Metric, CategoricalAccuracyRejectsAllNan) {
  const std::string message =
      "Unable to find a output activation larger than the minimum representable float. This is "
      "likely due to a Nan or incorrect activation function in the final layer.";
  TarnVector nan_output = dense({std::nanf(""), std::nanf("")});
  TarnVector labels = dense({1, 0});
  CategoricalAccuracy accuracy;
  test::expectThrowsMessage<std::runtime_error>([&] { accuracy.record(nan_output, labels); },
                                                message);
  // Out of a parallel loop, through the shared capture.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { parallelFor(0, 64, [&](int64_t) { accuracy.record(nan_output, labels); }); }, message);
}

// Labels beyond a dense output's length are absent, not read past the array.
TEST(Metric, DenseOutputWithLabelsBeyondItsLength) {
  // Squared errors of 0.25 + 0.25 from the output, plus 1 for the label at neuron 5, which the
  // output lacks, give 1.5.
  auto mse = makeMetric("mean_squared_error");
  mse->record(dense({0.5F, 0.5F}), TarnVector::singleElementSparseVector(5, 1.0F));
  EXPECT_FLOAT_EQ(mse->value(), 1.5);
  auto cce = makeMetric("categorical_cross_entropy");
  cce->record(dense({0.5F, 0.5F}), TarnVector::singleElementSparseVector(5, 1.0F));
  // Categorical cross entropy records 0 here, because the label at neuron 5 meets no output entry.
  EXPECT_EQ(cce->value(), 0.0);
}

TEST(Metric, ConcurrentRecordingLosesNothing) {
  auto mse = makeMetric("mean_squared_error");
  auto precision = makeMetric("precision@1");
  TarnVector output = dense({0.5F, 0.0F});
  TarnVector labels = dense({1, 0});
  // 10000 identical samples from many threads; the averages come out exact only if every record is
  // counted.
  parallelFor(0, 10000, [&](int64_t) {
    mse->record(output, labels);
    precision->record(output, labels);
  });
  // (0.5 − 1)² = 0.25 per sample, and precision@1 picks neuron 0, which is labelled.
  EXPECT_FLOAT_EQ(mse->value(), 0.25);
  EXPECT_EQ(precision->value(), 1.0);
  // Mean squared error improves downward and precision upward.
  EXPECT_TRUE(mse->betterThan(0.1, 0.2));
  EXPECT_TRUE(precision->betterThan(0.2, 0.1));
}

}  // namespace
}  // namespace lumora::tarn
