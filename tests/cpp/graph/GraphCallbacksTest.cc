/*
 * Tests training callbacks for early stopping with checkpoints, plateau-based rate reduction,
 * stopping on overfitting, and learning rate schedules. The hooks are driven by hand against a
 * small graph and a GraphTrainState filled in by the test. Before each hook call, the test appends
 * metric values to the state's histories as training would. It then checks the learning rate, the
 * stop_training flag, the printed text and the checkpoint file. The printed helper captures stdout
 * around one hook call so that messages can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/train/Metric.h"
#include "lumora/graph/GraphTrainState.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/callbacks/EarlyStopCheckpoint.h"
#include "lumora/graph/callbacks/ExponentialLR.h"
#include "lumora/graph/callbacks/LRSchedule.h"
#include "lumora/graph/callbacks/LambdaSchedule.h"
#include "lumora/graph/callbacks/LearningRateScheduler.h"
#include "lumora/graph/callbacks/MultiStepLR.h"
#include "lumora/graph/callbacks/MultiplicativeLR.h"
#include "lumora/graph/callbacks/Overfitting.h"
#include "lumora/graph/callbacks/ReduceLROnPlateau.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"

namespace lumora::tarn {
namespace {

namespace fs = std::filesystem;

// Four inputs feed three softmax outputs under categorical cross-entropy, which is enough for
// EarlyStopCheckpoint to save a loadable graph.
std::shared_ptr<TarnGraph> smallGraph() {
  auto input = Input::make(4);
  auto fc = FullyConnectedNode::make(3, "softmax");
  fc->addPredecessor(input);
  return TarnGraph::make({input}, fc, getLossFunction("CategoricalCrossEntropyLoss"));
}

constexpr const char* kAccuracy = "categorical_accuracy";

/// Runs `hook` with stdout captured and returns what it printed.
template <class Hook>
std::string printed(Hook&& hook) {
  testing::internal::CaptureStdout();
  try {
    hook();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

class EarlyStopCheckpointTest : public testing::Test {
 protected:
  void SetUp() override {
    // SetUp gives each test a single tracked validation metric, a checkpoint path inside its own
    // directory, and a learning rate of 0.5.
    path = dir.file("model.tarn");
    state.learning_rate = 0.5F;
    state.validation_metric_names = {kAccuracy};
  }

  /// One epoch end with the metric at `value`; returns what it printed.
  std::string epochEnd(EarlyStopCheckpoint& callback, double value, double seconds = 1.0) {
    // The value and the epoch time are appended before the hook runs, in the order a training loop
    // would produce them.
    state.validation_metric_history[kAccuracy].push_back(value);
    state.epoch_times.push_back(seconds);
    return printed([&] { callback.onEpochEnd(*graph, state); });
  }

  std::shared_ptr<TarnGraph> graph = smallGraph();
  GraphTrainState state;
  // A fresh directory per test: tests of this fixture run side by side in separate processes.
  lumora::test::TempDir dir;
  std::string path;
};

TEST_F(EarlyStopCheckpointTest, LowersTheRateThenStopsAndSavesEveryEpoch) {
  // The arguments are a path, a tracked metric, patience 2, one allowed rate adjustment,
  // multiplier 0.5, minimum improvement 0.01, comparison with the previous epoch, and no time
  // limit.
  EarlyStopCheckpoint callback(path, kAccuracy, 2, 1, 0.5F, 0.01F, "prev", std::nullopt);
  callback.onTrainBegin(*graph, state);
  std::vector<std::string> outputs;
  for (int epoch = 1; epoch <= 5; epoch++) {
    // The checkpoint is removed before each epoch, so finding it afterwards proves that this epoch
    // saved it.
    fs::remove(path);
    // A constant 0.5 never improves by 0.01. Epoch 1 is the first value and epochs 2 and 3 stall,
    // so epoch 3 halves the rate from 0.5 to 0.25. Epochs 4 and 5 stall again, and with its one
    // adjustment used up, epoch 5 stops training.
    outputs.push_back(epochEnd(callback, 0.5));
    EXPECT_TRUE(fs::exists(path)) << "epoch " << epoch;
    EXPECT_EQ(state.stop_training, epoch == 5) << "epoch " << epoch;
  }
  EXPECT_EQ(outputs[2],
            "EarlyStopCheckpoint: Validation metric has not improved for 2 consecutive epochs. "
            "Lowering the learning rate from 0.5 to 0.25.\n\n");
  EXPECT_EQ(outputs[4],
            "EarlyStopCheckpoint callback has made the maximum number of learning rate "
            "adjustments. Terminating training.\n\n");
  EXPECT_EQ(outputs[0] + outputs[1] + outputs[3], "");
  EXPECT_EQ(state.learning_rate, 0.25F);
  std::ifstream saved(path, std::ios::binary);
  // The last checkpoint written must load back as a graph.
  EXPECT_NO_THROW(TarnGraph::loadFromStream(saved));
}

TEST_F(EarlyStopCheckpointTest, ZeroDeltaNeverCountsAndZeroTimeOutStopsAtOnce) {
  // With no metric named, the single validation name is tracked. A minimum delta of zero lets an
  // unchanged 0.5 never count against patience, so even patience 1 prints nothing and keeps the
  // rate.
  EarlyStopCheckpoint patient(path, std::nullopt, 1, 1, 0.5F, 0.0F, "best", std::nullopt);
  patient.onTrainBegin(*graph, state);
  for (int epoch = 0; epoch < 5; epoch++) {
    EXPECT_EQ(epochEnd(patient, 0.5), "");
  }
  EXPECT_FALSE(state.stop_training);
  EXPECT_EQ(state.learning_rate, 0.5F);

  // A time_out of zero is already exceeded by the first epoch of 0.01 seconds, so training stops
  // at that epoch's end.
  EarlyStopCheckpoint timed(path, std::nullopt, 2, 2, 0.5F, 0.0F, "prev", 0.0);
  timed.onTrainBegin(*graph, state);
  EXPECT_EQ(epochEnd(timed, 0.6, 0.01),
            "EarlyStopCheckpoint callback terminating training due to time_out.\n\n");
  EXPECT_TRUE(state.stop_training);
}

TEST_F(EarlyStopCheckpointTest, RefusesWhatItCannotTrack) {
  EarlyStopCheckpoint inferred(path, std::nullopt, 2, 2, 0.5F, 0.0F, "prev", std::nullopt);
  // With no validation names, there is no single metric to infer.
  state.validation_metric_names = {};
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { inferred.onTrainBegin(*graph, state); },
      "Cannot infer a validation metric to track for EarlyStopCheckpoint. This is either from not "
      "setting up validation, not passing in a validation metric, or passing in too many "
      "validation metrics.");
  // A named metric must appear among the validation metric names.
  EarlyStopCheckpoint named(path, "mean_squared_error", 2, 2, 0.5F, 0.0F, "prev", std::nullopt);
  state.validation_metric_names = {kAccuracy};
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { named.onTrainBegin(*graph, state); },
      "EarlyStopCheckpoint: Could not find metric mean_squared_error in list of provided "
      "validation metrics.");

  // Once one name is present, onTrainBegin succeeds, and the errors below come from onEpochEnd
  // reading the history.
  inferred.onTrainBegin(*graph, state);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { inferred.onEpochEnd(*graph, state); },
      "No validation metrics found. Remember to specify validation with metrics in the "
      "TrainConfig.");
  // A history that holds only another metric's values still fails, this time by naming the missing
  // metric.
  state.validation_metric_history["other"] = {1.0};
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { inferred.onEpochEnd(*graph, state); },
      "Could not find metric name 'categorical_accuracy' in list of computed validation "
      "metrics.");
  // None of the failing calls wrote a checkpoint.
  EXPECT_FALSE(fs::exists(path));
}

// ReduceLROnPlateau reads running train metrics, so the state lists the metric among the train
// metric names.
GraphTrainState runningState(float learning_rate) {
  GraphTrainState state;
  state.learning_rate = learning_rate;
  state.train_metric_names = {kAccuracy};
  return state;
}

TEST(ReduceLROnPlateau, ReducesWithCooldownThenStops) {
  auto graph = smallGraph();
  // The arguments are the metric, factor 0.2, patience 1, at most 2 reductions, minimum delta
  // 0.01, 2 as the sixth value, and true. In the trace, batch 2 stalls and reduces. Batches 3 and
  // 4 stay quiet although they stall. Batch 5 reduces a second time, batches 6 and 7 stay quiet,
  // and batch 8 stalls with no reductions left, so it stops training.
  ReduceLROnPlateau callback(kAccuracy, 0.2F, 1, 2, 0.01F, 2, true);
  GraphTrainState state = runningState(0.1F);
  callback.onTrainBegin(*graph, state);
  std::vector<float> rates;
  std::vector<std::string> outputs;
  for (int batch = 1; batch <= 8; batch++) {
    state.running_train_metric_history[kAccuracy].push_back(0.5);
    outputs.push_back(printed([&] { callback.onBatchEnd(*graph, state); }));
    rates.push_back(state.learning_rate);
    EXPECT_EQ(state.stop_training, batch == 8) << "batch " << batch;
  }
  // Each reduction multiplies in double by the f32 factor widened.
  const double factor = 0.2F;
  const float once = static_cast<float>(0.1F * factor);
  const float twice = static_cast<float>(once * factor);
  EXPECT_EQ(rates, (std::vector<float>{0.1F, once, once, once, twice, twice, twice, twice}));
  EXPECT_EQ(outputs[1], "Scaling down LR from 0.1 to 0.02. Num Updates = 1\n");
  // Only batches 2 and 5, the two reductions, are left out of this check for empty output.
  for (int batch : {1, 3, 4, 6, 7, 8}) {
    EXPECT_EQ(outputs[batch - 1], "") << "batch " << batch;
  }
}

TEST(ReduceLROnPlateau, ZeroDeltaNeverReducesAndMissingValuesChangeNothing) {
  auto graph = smallGraph();
  // With a minimum delta of zero, six constant values never trigger a reduction.
  ReduceLROnPlateau callback(kAccuracy, 0.2F, 1, 2, 0.0F, 0, false);
  GraphTrainState state = runningState(0.1F);
  for (int batch = 0; batch < 6; batch++) {
    state.running_train_metric_history[kAccuracy].push_back(0.5);
    callback.onBatchEnd(*graph, state);
  }
  EXPECT_EQ(state.learning_rate, 0.1F);

  GraphTrainState empty = runningState(0.1F);
  // A metric with no recorded values fails at onBatchEnd.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { callback.onBatchEnd(*graph, empty); },
      "Could not find metric name 'categorical_accuracy' in list of computed metrics.");
  // At onTrainBegin the tracked metric must appear among the train metric names.
  empty.train_metric_names = {"mean_squared_error"};
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { callback.onTrainBegin(*graph, empty); },
      "ReduceLROnPlateau: Could not find metric categorical_accuracy in list of provided train "
      "metrics.");
  // The failed calls leave the learning rate and the stop flag untouched.
  EXPECT_EQ(empty.learning_rate, 0.1F);
  EXPECT_FALSE(empty.stop_training);
}

TEST(Overfitting, StopsAtTheFirstEpochAboveTheThreshold) {
  auto graph = smallGraph();
  // Only the metric is given; the stop message below shows that the threshold then used is 0.97.
  Overfitting callback(kAccuracy);
  GraphTrainState state;
  // With no train metrics configured, the callback refuses to start.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { callback.onTrainBegin(*graph, state); },
      "Metric: categorical_accuracy not found in training metrics.");
  state.train_metrics = {makeMetric(kAccuracy)};
  callback.onTrainBegin(*graph, state);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { callback.onEpochEnd(*graph, state); },
      "Could not find metric name 'categorical_accuracy' in list of computed metrics.");

  // Neither 0.5 nor 0.97 is above the threshold used, so neither stops training.
  for (double value : {0.5, 0.97}) {
    state.train_metric_history[kAccuracy].push_back(value);
    EXPECT_EQ(printed([&] { callback.onEpochEnd(*graph, state); }), "");
    EXPECT_FALSE(state.stop_training);
  }
  // 0.975 is the first value above the threshold, and it stops training with the message.
  state.train_metric_history[kAccuracy].push_back(0.975);
  EXPECT_EQ(printed([&] { callback.onEpochEnd(*graph, state); }),
            "Reached threshold 0.97 for training metric categorical_accuracy, stopping training. "
            "\n");
  EXPECT_TRUE(state.stop_training);

  // A lower-is-better metric takes any threshold; a higher-is-better one none below its worst.
  EXPECT_NO_THROW(Overfitting("mean_squared_error", -3.0F));
  EXPECT_NO_THROW(Overfitting(kAccuracy, 0.0F));
}

TEST(LearningRateSchedules, NextRates) {
  // The input rate is always 1.0, and steps 1 and 3 return 0.1, so the factor applies when the
  // step plus one reaches a milestone (2 or 4).
  MultiStepLR multi_step(0.1F, {2, 4});
  std::vector<float> rates;
  for (uint32_t step = 0; step < 4; step++) {
    rates.push_back(multi_step.getNextLR(1.0F, step));
  }
  EXPECT_EQ(rates, (std::vector<float>{1.0F, 0.1F, 1.0F, 0.1F}));
  // A rate of zero leaves the rate unchanged. With 1.0, a starting rate of 1.0 becomes exactly
  // exp(-1) at step 5.
  EXPECT_EQ(ExponentialLR(0.0F).getNextLR(0.3F, 5), 0.3F);
  EXPECT_EQ(ExponentialLR(1.0F).getNextLR(1.0F, 5), std::exp(-1.0F));
  // The rate is multiplied once by the factor: 0.3 × 0.5 = 0.15.
  EXPECT_EQ(MultiplicativeLR(0.5F).getNextLR(0.3F, 5), 0.15F);
}

TEST(LearningRateScheduler, StepsAtEpochOrBatchEndOnly) {
  auto graph = smallGraph();
  GraphTrainState state;
  state.learning_rate = 1.0F;
  state.epoch = 1;
  state.batch_step = 3;
  LearningRateScheduler per_epoch(std::make_shared<MultiStepLR>(0.1F, std::vector<uint32_t>{2}));
  // The trailing true makes this scheduler step on batch ends; the other steps on epoch ends.
  LearningRateScheduler per_batch(std::make_shared<MultiStepLR>(0.5F, std::vector<uint32_t>{4}),
                                  true);
  // Each scheduler ignores the other kind of hook, so these two calls change nothing.
  per_epoch.onBatchEnd(*graph, state);
  per_batch.onEpochEnd(*graph, state);
  EXPECT_EQ(state.learning_rate, 1.0F);
  // Epoch 1 plus one reaches milestone 2, so 1.0 × 0.1 = 0.1.
  per_epoch.onEpochEnd(*graph, state);
  EXPECT_EQ(state.learning_rate, 0.1F);
  // Batch step 3 plus one reaches milestone 4, so 0.1 × 0.5 = 0.05.
  per_batch.onBatchEnd(*graph, state);
  EXPECT_EQ(state.learning_rate, 0.05F);
}

TEST(LearningRateScheduler, LambdaScheduleAndItsFailures) {
  auto graph = smallGraph();
  GraphTrainState state;
  state.learning_rate = 0.8F;
  LearningRateScheduler halve(
      std::make_shared<LambdaSchedule>([](float lr, uint32_t) { return lr / 2; }));
  halve.onEpochEnd(*graph, state);
  EXPECT_EQ(state.learning_rate, 0.4F);

  LearningRateScheduler failing(std::make_shared<LambdaSchedule>(
      [](float, uint32_t) -> float { throw std::domain_error("schedule failed"); }));
  // The schedule's exception reaches the caller, and the rate keeps its previous value.
  EXPECT_THROW(failing.onEpochEnd(*graph, state), std::domain_error);
  EXPECT_EQ(state.learning_rate, 0.4F);
}

TEST(GraphCallbacks, ConstructionChecks) {
  // Every argument except the ones under test is fixed to a valid value.
  auto early = [](uint32_t patience, float multiplier, const std::string& compare,
                  std::optional<double> time_out) {
    EarlyStopCheckpoint("m", std::nullopt, patience, 2, multiplier, 0.0F, compare, time_out);
  };
  test::expectThrowsMessage<std::invalid_argument>([&] { early(0, 0.5F, "prev", {}); },
                                                   "Patience should be greater than 0.");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { early(2, 0.5F, "Best", {}); }, "'compare_against' should be one of 'best' or 'prev'.");
  test::expectThrowsMessage<std::invalid_argument>([&] { early(2, 0.0F, "prev", {}); },
                                                   "'lr_multiplier' should be > 0.");
  test::expectThrowsMessage<std::invalid_argument>([&] { early(2, 0.5F, "best", -1.0); },
                                                   "'time_out' cannot be negative.");
  // For ReduceLROnPlateau the third argument is patience and the fourth is the total number of
  // rate updates; zero is refused for each.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { ReduceLROnPlateau(kAccuracy, 0.2F, 0); }, "patience should be > 0.");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { ReduceLROnPlateau(kAccuracy, 0.2F, 1, 0); }, "n_total_lr_updates should be > 0.");
}

}  // namespace
}  // namespace lumora::tarn
