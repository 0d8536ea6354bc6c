/*
 * Checks loss functions and metric collection. For each loss, the test checks its per-element
 * gradient against hand-worked values, how categorical cross entropy matches labels between sparse
 * and dense vectors, and which names getLossFunction accepts. It also checks the byte layout of a
 * saved MarginBCE and how MetricAggregator groups recorded values by name over repeated
 * collections.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/train/Metric.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/MetricAggregator.h"
#include "lumora/graph/losses.h"
#include "lumora/module/TarnVector.h"

namespace lumora::tarn {
namespace {

TEST(Losses, ElementGradients) {
  struct Case {
    std::shared_ptr<LossFunction> loss;
    float label;
    float activation;
    uint32_t n;
    float expected;
  };
  auto margin = std::make_shared<MarginBCE>(0.1F, 0.2F, true);
  auto unbound = std::make_shared<MarginBCE>(0.1F, 0.2F, false);
  // Worked values: categorical cross entropy gives (1 - 0.25) / 4 = 0.1875, binary cross entropy
  // gives (1 - 0.5) / 2 = 0.25, and mean squared error gives -0.5 for label 0 and activation 0.5
  // over 2. Binary cross entropy gives 0 for the label -1. WMAPE gives +1/4 when label equals
  // activation and -1/4 when the activation is larger. MarginBCE moves the activation down by 0.1
  // for label 1 (0.95 becomes 0.85) and up by 0.2 for label 0 (0.9 becomes 1.1); when bounded, 1.1
  // is clamped to 1, giving -1/4 instead of -1.1/4.
  const std::vector<Case> cases = {
      {std::make_shared<CategoricalCrossEntropyLoss>(), 1.0F, 0.25F, 4, 0.1875F},
      {std::make_shared<BinaryCrossEntropyLoss>(), -1.0F, 0.7F, 4, 0.0F},
      {std::make_shared<BinaryCrossEntropyLoss>(), 1.0F, 0.5F, 2, 0.25F},
      {std::make_shared<MeanSquaredError>(), 0.0F, 0.5F, 2, -0.5F},
      {std::make_shared<WeightedMeanAbsolutePercentageErrorLoss>(), 3.0F, 3.0F, 4, 0.25F},
      {std::make_shared<WeightedMeanAbsolutePercentageErrorLoss>(), 3.0F, 3.5F, 4, -0.25F},
      {margin, 0.0F, 0.9F, 4, -0.25F},
      {margin, 1.0F, 0.95F, 4, (1.0F - 0.85F) / 4},
      {unbound, 0.0F, 0.9F, 4, -1.1F / 4},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    EXPECT_NEAR(c.loss->elementLossGradient(c.label, c.activation, c.n), c.expected, 1e-6F)
        << "case " << i;
  }
}

TEST(Losses, LabelsAreFoundInEveryRepresentation) {
  CategoricalCrossEntropyLoss loss;
  const uint32_t n = 2;
  // A sparse output against a sparse label that lists none of its neurons: (0 - a) / n.
  TarnVector sparse_output(2, /* is_dense= */ false, /* has_gradients= */ true);
  sparse_output.active_neurons[0] = 1;
  sparse_output.active_neurons[1] = 3;
  sparse_output.activations[0] = 0.5F;
  sparse_output.activations[1] = 0.25F;
  // Neither neuron 1 nor neuron 3 is in the label, so both use label 0: (0 - 0.5)/2 = -0.25 and (0
  // - 0.25)/2 = -0.125.
  loss.lossGradients(sparse_output, TarnVector::makeSparseVector({0}, {1.0F}), n);
  EXPECT_EQ(std::vector<float>(sparse_output.gradients, sparse_output.gradients + 2),
            (std::vector<float>{-0.25F, -0.125F}));
  // ... against a dense label, read at the output's neuron ids.
  loss.lossGradients(sparse_output, TarnVector::makeDenseVector({0, 0, 0, 1.0F}), n);
  // Each call overwrites the gradients instead of adding to them: neuron 1 reads label 0 and gives
  // -0.25, while neuron 3 reads label 1 and gives (1 - 0.25)/2 = 0.375.
  EXPECT_EQ(std::vector<float>(sparse_output.gradients, sparse_output.gradients + 2),
            (std::vector<float>{-0.25F, 0.375F}));

  // A dense output against a sparse label with a repeated id: the first occurrence counts.
  TarnVector dense_output(3, /* is_dense= */ true, /* has_gradients= */ true);
  for (uint32_t i = 0; i < 3; i++) {
    dense_output.activations[i] = 0.5F;
  }
  loss.lossGradients(dense_output, TarnVector::makeSparseVector({2, 2}, {1.0F, 0.0F}), n);
  // Position 2 uses the first label value, 1, and gives (1 - 0.5)/2 = 0.25; the other two
  // positions use label 0 and give (0 - 0.5)/2 = -0.25.
  EXPECT_EQ(std::vector<float>(dense_output.gradients, dense_output.gradients + 3),
            (std::vector<float>{-0.25F, -0.25F, 0.25F}));
}

TEST(Losses, ByName) {
  // Spellings such as "Bce", "mse" and "WMAPE" are all accepted.
  EXPECT_NE(dynamic_cast<BinaryCrossEntropyLoss*>(getLossFunction("Bce").get()), nullptr);
  EXPECT_NE(dynamic_cast<MeanSquaredError*>(getLossFunction("mse").get()), nullptr);
  EXPECT_NE(
      dynamic_cast<WeightedMeanAbsolutePercentageErrorLoss*>(getLossFunction("WMAPE").get()),
      nullptr);
  // MarginBCE cannot be obtained by name, and the message lists the names that are accepted.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { getLossFunction("MarginBCE"); },
      "'MarginBCE' is not a valid loss function. Use 'CategoricalCrossEntropyLoss', "
      "'BinaryCrossEntropyLoss', 'MeanSquaredError'/'MSE', or "
      "'WeightedMeanAbsolutePercentageError'/'WMAPE'");
}

TEST(Losses, MarginBceBodyIsNineBytes) {
  std::ostringstream out(std::ios::binary);
  {
    // The archive sits in its own scope, so it is destroyed before out is read.
    cereal::BinaryOutputArchive archive(out);
    MarginBCE(0.1F, 0.2F, true).save(archive);
  }
  const std::string body = out.str();
  // Nine bytes: two 4-byte floats, then one byte for the boolean flag, which is 1 here because the
  // flag is true.
  ASSERT_EQ(body.size(), 9U);
  float positive = 0;
  float negative = 0;
  // memcpy copies the raw float bytes without pointer casts; the byte order is the machine's own,
  // as written by the binary archive.
  std::memcpy(&positive, body.data(), 4);
  std::memcpy(&negative, body.data() + 4, 4);
  EXPECT_EQ(positive, 0.1F);
  EXPECT_EQ(negative, 0.2F);
  EXPECT_EQ(body[8], 1);
}

TEST(MetricAggregator, CollectsPerNameAndSummarizes) {
  MetricAggregator empty({});
  // With no metrics, the summary is an empty pair of braces and collecting adds no history.
  EXPECT_EQ(empty.summary(), "{}");
  empty.appendValuesAndReset();
  EXPECT_TRUE(empty.history().empty());
  EXPECT_TRUE(empty.firstValues().empty());

  // A duplicated name still produces a separate metric, so there are three.
  MetricAggregator metrics({"categorical_accuracy", "categorical_accuracy", "mean_squared_error"});
  ASSERT_EQ(metrics.metrics().size(), 3U);
  // Only the first accuracy metric records a sample; 0.9 is the larger activation and it sits at
  // the label's position, so the accuracy is 1.
  metrics.metrics()[0]->record(TarnVector::makeDenseVector({0.1F, 0.9F}),
                               TarnVector::makeDenseVector({0.0F, 1.0F}));
  EXPECT_EQ(metrics.summary().front(), '{');
  EXPECT_NE(metrics.summary().find("categorical_accuracy: 1"), std::string::npos);
  metrics.appendValuesAndReset();
  metrics.appendValuesAndReset();
  // Both metrics of the name append to one list, per collection, in list order.
  const auto& accuracy = metrics.history().at("categorical_accuracy");
  // Two collections, each appending the values of both accuracy metrics, give four entries.
  ASSERT_EQ(accuracy.size(), 4U);
  EXPECT_EQ(accuracy[0], 1.0);
  EXPECT_EQ(metrics.history().at("mean_squared_error").size(), 2U);
  EXPECT_EQ(metrics.firstValues().at("categorical_accuracy"), 1.0);

  // An unknown metric name is refused when the aggregator is constructed.
  test::expectThrowsMessage<std::invalid_argument>([] { MetricAggregator({"x"}); },
                                                   "'x' is not a valid metric.");
}

}  // namespace
}  // namespace lumora::tarn
