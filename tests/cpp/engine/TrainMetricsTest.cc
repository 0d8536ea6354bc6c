/*
 * Tests the training metrics. It covers name parsing in fromMetricNames, the values each metric
 * gives on small sparse and dense rows, the counting kernels against reference computations on
 * random rows, parallel recordBatch, and the summary and history helpers. Pair connects two Input
 * computations through a categorical cross-entropy loss. Metrics then read whatever output and
 * label tensors a test sets, without running a model. StubMetric returns a fixed value and keeps
 * an atomic record count, so the threading and error paths of recordBatch can be checked.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/train/History.h"
#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/CategoricalAccuracy.h"
#include "lumora/engine/train/metrics/FMeasure.h"
#include "lumora/engine/train/metrics/LossMetric.h"
#include "lumora/engine/train/metrics/MachPrecision.h"
#include "lumora/engine/train/metrics/MachRecall.h"
#include "lumora/engine/train/metrics/PrecisionAtK.h"
#include "lumora/engine/train/metrics/RecallAtK.h"
#include "lumora/engine/train/metrics/metric_functions.h"
#include "lumora/engine/train/metrics/metric_kernels.h"

namespace lumora::tarn::train::metrics {
namespace {

using nn::ComputationPtr;
using nn::Tensor;
using nn::TensorPtr;
using test::expectThrowsMessage;

struct SparseRow {
  std::vector<uint32_t> ids;
  std::vector<float> values;
};

// Each row becomes a sparse vector whose ids must be below `dim`; the batch is converted to a
// tensor of that dimension.
TensorPtr sparseRows(const std::vector<SparseRow>& rows, uint32_t dim) {
  std::vector<TarnVector> vectors;
  for (const SparseRow& row : rows) {
    vectors.push_back(TarnVector::makeSparseVector(row.ids, row.values));
  }
  return Tensor::convert(TarnBatch(std::move(vectors)), dim);
}

/// An output and a label computation of one dimension with a loss between them.
struct Pair {
  ComputationPtr outputs;
  ComputationPtr labels;
  nn::loss::LossPtr loss;

  // The loss is built over the same two computations, so LossMetric reads exactly the tensors that
  // set() stores.
  explicit Pair(uint32_t dim)
      : outputs(nn::ops::Input::make(dim)),
        labels(nn::ops::Input::make(dim)),
        loss(nn::loss::CategoricalCrossEntropy::make(outputs, labels)) {}

  // Metrics created before this call read the new rows, because they hold the computations rather
  // than the tensors.
  void set(TensorPtr output_tensor, TensorPtr label_tensor) {
    outputs->setTensor(std::move(output_tensor));
    labels->setTensor(std::move(label_tensor));
  }
};

/// A metric with a fixed value that counts its records and may fail on one sample.
class StubMetric final : public Metric {
 public:
  // The default of -1 never matches, because an unsigned index cast to int64 is never negative.
  explicit StubMetric(float value, int64_t fail_at = -1) : value_(value), fail_at_(fail_at) {}
  // recordBatch may call this from several threads at once, so the counter is atomic.
  void record(uint32_t index_in_batch) override {
    if (static_cast<int64_t>(index_in_batch) == fail_at_) {
      throw std::runtime_error("record failed at 1000");
    }
    records.fetch_add(1);
  }
  void reset() override { records.store(0); }
  float value() const override { return value_; }
  float worst() const override { return 0.0F; }
  bool betterThan(float a, float b) const override { return a > b; }

  std::atomic<uint64_t> records{0};

 private:
  float value_;
  int64_t fail_at_;
};

// ---- fromMetricNames ----

TEST(FromMetricNames, ParsesEachSupportedName) {
  auto net = nn::test::makeSmallNet(8, 4, 16);
  // The "val_" prefix is prepended to each name to form the map key.
  MetricMap metrics = fromMetricNames(net.model,
                                      {"categorical_accuracy", "loss", "precision@10", "recall@3",
                                       "f_measure(0.5)", "f_measure(0a5)", "f_measure(0.25)"},
                                      "val_");
  // Seven names give seven keys; the "0a5" and "0.5" spellings are distinct keys.
  ASSERT_EQ(metrics.size(), 7);
  EXPECT_NE(std::dynamic_pointer_cast<CategoricalAccuracy>(metrics.at("val_categorical_accuracy")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<LossMetric>(metrics.at("val_loss")), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<PrecisionAtK>(metrics.at("val_precision@10"))->k(), 10);
  EXPECT_EQ(std::dynamic_pointer_cast<RecallAtK>(metrics.at("val_recall@3"))->k(), 3);
  auto f_half = std::dynamic_pointer_cast<FMeasure>(metrics.at("val_f_measure(0.5)"));
  EXPECT_EQ(f_half->threshold(), 0.5F);
  // A beta squared of 1 weights precision and recall equally.
  EXPECT_EQ(f_half->betaSquared(), 1.0F);
  // The "." of the pattern is a wildcard; the float parse stops at the letter.
  EXPECT_EQ(std::dynamic_pointer_cast<FMeasure>(metrics.at("val_f_measure(0a5)"))->threshold(),
            0.0F);
  EXPECT_EQ(std::dynamic_pointer_cast<FMeasure>(metrics.at("val_f_measure(0.25)"))->threshold(),
            0.25F);
}

TEST(FromMetricNames, RejectsUnsupportedNames) {
  auto net = nn::test::makeSmallNet(8, 4, 16);
  // Each bad name is paired with a valid "loss", so one unsupported name fails the whole call. The
  // cases cover zero, empty, or leading-zero k; a threshold above 1; a bare "0."; and case and
  // whitespace, which are matched exactly.
  for (const std::string name : {"precision@0", "precision@", "recall@01", "f_measure(1.5)",
                                 "f_measure(0.)", "Loss", "accuracy", " loss", "precision@5 "}) {
    SCOPED_TRACE(name);
    expectThrowsMessage<std::invalid_argument>(
        [&] { fromMetricNames(net.model, {"loss", name}, ""); },
        "Metric '" + name + "' is not yet supported.");
  }
  // A huge k passes the name pattern and fails a separate range check with its own message.
  expectThrowsMessage<std::invalid_argument>(
      [&] { fromMetricNames(net.model, {"precision@99999999999"}, ""); },
      "PrecisionAtK invoked with k = 99999999999. k is too large.");
  // A hexadecimal text passes the wildcard and can overflow the float.
  expectThrowsMessage<std::out_of_range>(
      [&] { fromMetricNames(net.model, {"f_measure(0x" + std::string(40, '9') + ")"}, ""); },
      "stof argument out of range");
}

TEST(FromMetricNames, KeepsOneEntryPerName) {
  auto net = nn::test::makeSmallNet(8, 4, 16);
  // The repeated "loss" collapses into one entry, because the map is keyed by the prefixed name.
  MetricMap metrics = fromMetricNames(net.model, {"loss", "precision@1", "loss"}, "train_");
  EXPECT_EQ(metrics.size(), 2);
  EXPECT_EQ(metrics.count("train_loss"), 1);
}

TEST(FromMetricNames, NeedsOneLossOverOneOutputAndLabel) {
  auto input = nn::ops::Input::make(8);
  auto first = nn::ops::FullyConnected::make(4, 8, 1.0F, "softmax")->apply(input);
  auto second = nn::ops::FullyConnected::make(6, 8, 1.0F, "softmax")->apply(input);
  auto first_labels = nn::ops::Input::make(4);
  auto second_labels = nn::ops::Input::make(6);
  // Two outputs, each with its own loss: a bare metric name cannot say which output and label pair
  // it means.
  auto model =
      nn::model::Model::make({input}, {first, second},
                             {nn::loss::CategoricalCrossEntropy::make(first, first_labels),
                              nn::loss::CategoricalCrossEntropy::make(second, second_labels)});
  expectThrowsMessage<std::invalid_argument>(
      [&] { fromMetricNames(model, {"loss"}, ""); },
      "Can only specify metrics by their name for models with a single loss function which is "
      "applied to a single output/label.");
}

// ---- known answers ----

/// Output row {1: 0.9, 2: 0.5, 3: 0.1} and labels {2: 1}, stored sparse or dense.
Pair knownAnswerPair(bool dense) {
  // Dimension 5 leaves neurons 0 and 4 inactive in the output.
  Pair pair(5);
  if (dense) {
    pair.set(nn::test::denseTensor({{0, 0.9F, 0.5F, 0.1F, 0}}, 5),
             nn::test::denseTensor({{0, 0, 1, 0, 0}}, 5));
  } else {
    pair.set(sparseRows({{{1, 2, 3}, {0.9F, 0.5F, 0.1F}}}, 5), sparseRows({{{2}, {1}}}, 5));
  }
  return pair;
}

TEST(Metric, KnownAnswersOnSparseAndDenseRows) {
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    Pair pair = knownAnswerPair(dense);
    // Worked values for one sample: precision@2 ranks neurons 1 and 2 and hits label 2, giving
    // 0.5. recall@2 finds the single label, giving 1. The top neuron 1 is not the label, so
    // accuracy is 0. F-measure at 0.4 predicts neurons 1 and 2, so p = 0.5, r = 1 and F =
    // 2·0.5·1/1.5 ≈ 0.667. The loss is the cross entropy at label 2's activation of 0.5.
    MetricList metrics = {PrecisionAtK::make(pair.outputs, pair.labels, 2),
                          RecallAtK::make(pair.outputs, pair.labels, 2),
                          CategoricalAccuracy::make(pair.outputs, pair.labels),
                          FMeasure::make(pair.outputs, pair.labels, 0.4F, 1.0F),
                          PrecisionAtK::make(pair.outputs, pair.labels, 5),
                          LossMetric::make(pair.loss)};
    recordBatch(metrics, 1);
    EXPECT_FLOAT_EQ(metrics[0]->value(), 0.5F);
    EXPECT_FLOAT_EQ(metrics[1]->value(), 1.0F);
    EXPECT_FLOAT_EQ(metrics[2]->value(), 0.0F);
    EXPECT_NEAR(metrics[3]->value(), 0.666667F, 1e-6);
    // k past the row's length: one hit out of 5.
    EXPECT_FLOAT_EQ(metrics[4]->value(), 0.2F);
    EXPECT_FLOAT_EQ(metrics[5]->value(), -std::log(0.5F));

    // After reset, precision reads 0 while F-measure and loss read NaN, because their values
    // divide by counts that are now zero.
    reset(metrics);
    EXPECT_EQ(metrics[0]->value(), 0.0F);
    EXPECT_TRUE(std::isnan(metrics[3]->value()));
    EXPECT_TRUE(std::isnan(metrics[5]->value()));
  }
}

TEST(Metric, EmptyMetricsAndRowsWithoutPositiveLabels) {
  Pair pair(5);
  // The second sample has no positive label; a recall over it adds nothing to the total.
  pair.set(sparseRows({{{1, 2}, {0.9F, 0.5F}}, {{1, 2}, {0.9F, 0.5F}}}, 5),
           sparseRows({{{1}, {1}}, {{2, 4}, {0, -1}}}, 5));
  auto recall = RecallAtK::make(pair.outputs, pair.labels, 1);
  auto accuracy = CategoricalAccuracy::make(pair.outputs, pair.labels);
  auto loss = LossMetric::make(pair.loss);
  // Before any record, recall and accuracy report 0 while loss and F-measure report NaN.
  EXPECT_TRUE(std::isnan(loss->value()));
  EXPECT_EQ(recall->value(), 0.0F);
  EXPECT_EQ(accuracy->value(), 0.0F);
  EXPECT_TRUE(std::isnan(FMeasure::make(pair.outputs, pair.labels, 0.5F, 1.0F)->value()));

  recordBatch({recall, accuracy}, 2);
  // Row 0's top neuron 1 is its label, and row 1 adds nothing, so recall@1 is 1. Accuracy still
  // divides by both samples: 1 of 2 gives 0.5.
  EXPECT_FLOAT_EQ(recall->value(), 1.0F);
  EXPECT_FLOAT_EQ(accuracy->value(), 0.5F);
}

TEST(FMeasure, CountsFallbackAndMissedLabels) {
  Pair pair(6);
  // Row 0: nothing reaches 0.95, so the top neuron 3 is the prediction (a miss); labels 1 and
  // 5 are missed. Row 1: 0 and 2 qualify, 2 is right; label 4 is missed.
  pair.set(sparseRows({{{3, 1}, {0.6F, 0.2F}}, {{0, 2, 4}, {0.97F, 0.99F, 0.1F}}}, 6),
           sparseRows({{{1, 5}, {1, 1}}, {{2, 4}, {1, 1}}}, 6));
  auto f_measure = FMeasure::make(pair.outputs, pair.labels, 0.95F, 2.0F);
  recordBatch({f_measure}, 2);
  // tp 1, fp 2, fn 3: p = 1/3, r = 1/4, beta² = 4.
  float p = 1.0F / 3.0F;
  float r = 0.25F;
  // F-beta is (1 + β²)·p·r / (β²·p + r); with β² = 4 this becomes 5pr / (4p + r).
  EXPECT_FLOAT_EQ(f_measure->value(), 5 * p * r / (4 * p + r));
}

TEST(MachMetrics, PrecisionAndRecallOfDecodedEntities) {
  // Buckets 0 and 1 rank highest; their entities 0 and 2 score 1.7 and 1.0.
  auto index = dataset::mach::MachIndex::make(
      dataset::mach::MachIndex::EntityToHashes{{0, {0, 1}}, {1, {2, 3}}, {2, {1, 3}}}, 4, 2);
  Pair pair(4);
  pair.outputs->setTensor(nn::test::denseTensor({{0.9F, 0.8F, 0.1F, 0.2F}}, 4));
  // The labels are entity ids, not buckets, so they get their own 3-wide input in place of the
  // Pair's label input.
  pair.labels = nn::ops::Input::make(3);
  pair.labels->setTensor(sparseRows({{{2, 1}, {1, 1}}}, 3));
  auto precision = MachPrecision::make(index, 2, pair.outputs, pair.labels, 2);
  auto recall = MachRecall::make(index, 2, pair.outputs, pair.labels, 2);
  auto precision_at_1 = MachPrecision::make(index, 2, pair.outputs, pair.labels, 1);
  recordBatch({precision, recall, precision_at_1}, 1);
  // With the top two entities 0 and 2 against labels {1, 2}, precision@2 and recall both hit 1 of
  // 2. precision@1 takes only entity 0, which is not a label.
  EXPECT_FLOAT_EQ(precision->value(), 0.5F);
  EXPECT_FLOAT_EQ(recall->value(), 0.5F);
  EXPECT_FLOAT_EQ(precision_at_1->value(), 0.0F);
}

TEST(Metric, RecordChecksTheRowsItReads) {
  Pair pair(5);
  auto precision = PrecisionAtK::make(pair.outputs, pair.labels, 1);
  auto loss = LossMetric::make(pair.loss);
  for (const MetricPtr& metric : MetricList{precision, loss}) {
    // No tensors have been set yet, so both kinds of metric refuse to read.
    expectThrowsMessage<std::runtime_error>(
        [&] { recordBatch({metric}, 1); },
        "Cannot record a metric before the model has run on a batch.");
  }
  pair.set(sparseRows({{{1}, {1}}}, 5), sparseRows({{{1}, {1}}}, 5));
  for (const MetricPtr& metric : MetricList{precision, loss}) {
    // One row was set, but the batch claims 2, so sample index 1 is out of range.
    expectThrowsMessage<std::out_of_range>([&] { recordBatch({metric}, 2); },
                                           "Cannot record sample 1 of a batch of 1 samples.");
  }
  // A null output computation is rejected when the metric is made, not when it records.
  expectThrowsMessage<std::invalid_argument>([] { PrecisionAtK::make(nullptr, nullptr, 1); },
                                             "PrecisionAtK needs an output computation.");
}

// ---- kernels against the vector operations they stand in for ----

/// Random rows with repeated activations (ties) and, when sparse, repeated ids.
TarnVector randomRow(std::mt19937& generator, bool dense, uint32_t dim) {
  // Five levels map to -0.25, 0, 0.25, 0.5 and 0.75. This yields ties, and labels that are zero or
  // negative and so do not count as positive.
  std::uniform_int_distribution<uint32_t> level(0, 4);
  std::uniform_int_distribution<uint32_t> neuron(0, dim - 1);
  // Sparse rows may be empty (length 0), and their ids are drawn with replacement, so a neuron can
  // repeat.
  std::uniform_int_distribution<uint32_t> length(0, 12);
  std::vector<float> values(dense ? dim : length(generator));
  std::vector<uint32_t> ids(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    values[i] = static_cast<float>(level(generator)) / 4.0F - 0.25F;
    ids[i] = neuron(generator);
  }
  return dense ? TarnVector::makeDenseVector(values) : TarnVector::makeSparseVector(ids, values);
}

TEST(Metric, KernelsMatchTopKAndThresholding) {
  // A fixed seed keeps every trial reproducible.
  std::mt19937 generator(17);
  const uint32_t dim = 10;
  for (int trial = 0; trial < 400; trial++) {
    TarnVector output = randomRow(generator, trial % 2 == 0, dim);
    TarnVector labels = randomRow(generator, trial % 3 == 0, dim);
    // k = 20 exceeds both the dense width of 10 and the longest sparse row of 12.
    for (uint32_t k : {1U, 3U, 20U}) {
      // The reference counts hits over the queue that topKNeurons builds.
      TopKActivationsQueue top = output.topKNeurons(k);
      uint64_t expected = 0;
      for (; !top.empty(); top.pop()) {
        // A top-k neuron counts as a hit only when the label's activation at it is positive.
        expected += tarn::detail::activationOf(labels, top.top().second) > 0 ? 1 : 0;
      }
      ASSERT_EQ(tarn::detail::correctInTopK(output, labels, k), expected)
          << "trial " << trial << " k " << k;
    }

    // F-measure counts from the thresholded neurons, as the plain definition reads.
    const float threshold = 0.25F;
    std::vector<uint32_t> predicted = output.getThresholdedNeurons(threshold, true, UINT32_MAX);
    uint64_t tp = 0;
    uint64_t fn = 0;
    for (uint32_t neuron : predicted) {
      tp += tarn::detail::activationOf(labels, neuron) > 0 ? 1 : 0;
    }
    for (uint32_t i = 0; i < labels.len; i++) {
      uint32_t neuron = tarn::detail::neuronAt(labels, i);
      bool found = std::find(predicted.begin(), predicted.end(), neuron) != predicted.end();
      fn += labels.activations[i] > 0 && !found ? 1 : 0;
    }
    Pair pair(dim);
    pair.set(Tensor::convertVector(output, dim), Tensor::convertVector(labels, dim));
    FMeasure f_measure(pair.outputs, pair.labels, threshold, 1.0F);
    f_measure.record(0);
    // With nothing predicted, p is 0/0 = NaN, and the metric must then be NaN as well. When tp is
    // 0 with predictions present, p + r is 0 and the reference value is 0.
    float p = static_cast<float>(tp) / static_cast<float>(predicted.size());
    float r = static_cast<float>(tp) / static_cast<float>(tp + fn);
    float value = p + r == 0.0F ? 0.0F : 2 * p * r / (p + r);
    if (std::isnan(value)) {
      ASSERT_TRUE(std::isnan(f_measure.value())) << "trial " << trial;
    } else {
      ASSERT_FLOAT_EQ(f_measure.value(), value) << "trial " << trial;
    }
  }
}

// ---- recordBatch ----

TEST(RecordBatch, EightThreadsEqualOneThread) {
  const uint32_t rows = 2048;
  const uint32_t dim = 1000;
  std::mt19937 generator(5);
  std::uniform_int_distribution<uint32_t> neuron(0, dim - 1);
  std::vector<SparseRow> outputs(rows);
  std::vector<SparseRow> labels(rows);
  for (uint32_t r = 0; r < rows; r++) {
    outputs[r].ids.resize(50);
    for (uint32_t& id : outputs[r].ids) {
      id = neuron(generator);
    }
    outputs[r].values = test::randomFloats(50, r);
    // Each label set includes one of the row's own output ids, so every count metric gets real
    // hits to compare.
    labels[r] = {{neuron(generator), neuron(generator), outputs[r].ids[r % 50]}, {1, 1, 1}};
  }
  Pair pair(dim);
  pair.set(sparseRows(outputs, dim), sparseRows(labels, dim));

  auto run = [&](int threads) {
    MetricList metrics = {LossMetric::make(pair.loss),
                          PrecisionAtK::make(pair.outputs, pair.labels, 5),
                          RecallAtK::make(pair.outputs, pair.labels, 5),
                          CategoricalAccuracy::make(pair.outputs, pair.labels),
                          FMeasure::make(pair.outputs, pair.labels, 0.9F, 1.0F)};
    const int previous = omp_get_max_threads();
    // The thread count is restored after recording so later tests run with the default.
    omp_set_num_threads(threads);
    recordBatch(metrics, rows);
    omp_set_num_threads(previous);
    std::vector<float> values;
    for (const MetricPtr& metric : metrics) {
      values.push_back(metric->value());
    }
    return values;
  };
  std::vector<float> one = run(1);
  std::vector<float> eight = run(8);
  // The loss sum is added in another order; the counts must agree exactly.
  EXPECT_NEAR(eight[0], one[0], 1e-5 * one[0]);
  for (size_t i = 1; i < one.size(); i++) {
    EXPECT_EQ(eight[i], one[i]) << "metric " << i;
    // A positive value rules out agreement on trivial zeros.
    EXPECT_GT(one[i], 0.0F) << "metric " << i;
  }
}

TEST(RecordBatch, RethrowsAfterTheLoop) {
  auto counting = std::make_shared<StubMetric>(0.0F);
  auto failing = std::make_shared<StubMetric>(0.0F, /* fail_at= */ 1000);
  const int previous = omp_get_max_threads();
  // Eight threads ensure sample 1000 is recorded on a worker while other samples are still in
  // flight.
  omp_set_num_threads(8);
  // An exception cannot escape an OpenMP parallel region. The error must therefore be caught
  // inside the loop and rethrown after it, which is why every other sample still gets recorded.
  expectThrowsMessage<std::runtime_error>([&] { recordBatch({counting, failing}, 2048); },
                                          "record failed at 1000");
  omp_set_num_threads(previous);
  // Every other sample was still recorded.
  EXPECT_EQ(counting->records.load(), 2048);
  EXPECT_EQ(failing->records.load(), 2047);
}

// ---- summaries and history ----

TEST(Summarize, WritesNamesAndValuesThatUpdateHistoryAppends) {
  MetricMap map = {{"b", std::make_shared<StubMetric>(1.0F)},
                   {"a", std::make_shared<StubMetric>(0.5F)},
                   {"c", std::make_shared<StubMetric>(1.0F / 3.0F)}};
  // The map is ordered by key, so the list comes out as a, b, c whatever the insertion order.
  MetricList list = toMetricList(map);
  EXPECT_EQ(summarize({list[0], list[1]}), "a=0.5 b=1 ");
  // Each entry is written as name=value followed by a space, using default stream formatting, so
  // 1/3 shows six significant digits.
  EXPECT_EQ(summarize(list), "a=0.5 b=1 c=0.333333 ");
  EXPECT_EQ(summarize({}), "");

  History history = {{"a", {0.25F}}};
  updateHistory(list, history);
  updateHistory(list, history);
  // updateHistory appends to an existing entry rather than replacing it, and creates keys that are
  // missing.
  EXPECT_EQ(history.at("a"), (std::vector<float>{0.25F, 0.5F, 0.5F}));
  EXPECT_EQ(history.at("b"), (std::vector<float>{1.0F, 1.0F}));
  EXPECT_EQ(history.size(), 3);
}

}  // namespace
}  // namespace lumora::tarn::train::metrics
