/*
 * Tests the learning-rate schedules, plateau reduction, the overfitting stop and how callbacks
 * bind to a model and training state, by calling the TrainCallbacks hooks directly instead of
 * through a trainer. bindRun creates a fresh TrainState and History and binds a callback list to a
 * model. rates replays epoch-begin and batch-begin hooks and samples the state's learning rate
 * after each one. Callbacks that read metrics are fed by appending to the shared history before
 * onEpochEnd, which is the order they need. The binding tests show that a callback stays tied to
 * its first model, and that binding happens one callback at a time.
 */
#include "lumora/engine/train/callbacks/TrainCallbacks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/TrainerTestUtils.h"
#include "lumora/engine/train/callbacks/CosineAnnealingWarmRestart.h"
#include "lumora/engine/train/callbacks/LinearSchedule.h"
#include "lumora/engine/train/callbacks/MultiStepLR.h"
#include "lumora/engine/train/callbacks/Overfitting.h"
#include "lumora/engine/train/callbacks/ReduceLROnPlateau.h"

namespace lumora::tarn::train::callbacks {
namespace {

using test::makeTinyModel;

/** One run's state and history with `callbacks` bound to `model`. */
struct BoundRun {
  // The callbacks read and set the learning rate and the stop flag through this state, so the test
  // inspects the same object they change.
  TrainStatePtr state;
  HistoryPtr history;
  std::unique_ptr<TrainCallbacks> callbacks;
};

// The history defaults to a new empty map; passing one in lets two runs share it, as
// SchedulerStepCarriesIntoTheNextRun does.
BoundRun bindRun(const std::vector<CallbackPtr>& callbacks, const nn::model::ModelPtr& model,
                 float learning_rate, HistoryPtr history = std::make_shared<History>()) {
  BoundRun run{std::make_shared<TrainState>(learning_rate, 1), std::move(history), nullptr};
  // The callbacks are built after the aggregate so they receive the very state and history
  // pointers that the returned run holds.
  run.callbacks = std::make_unique<TrainCallbacks>(callbacks, model, run.state, run.history);
  return run;
}

/** The learning rate after each of `epochs` epoch begins (of `batches` batches each). */
std::vector<float> rates(const CallbackPtr& schedule, float base, uint32_t epochs,
                         uint32_t batches = 0) {
  // Each call builds a new tiny model, but the schedule object is passed in, so any counters it
  // keeps carry over between calls with the same schedule.
  BoundRun run = bindRun({schedule}, makeTinyModel().model, base);
  std::vector<float> seen;
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    run.callbacks->onEpochBegin();
    // With no batches, one rate is sampled per epoch right after onEpochBegin. Otherwise a rate is
    // sampled after every onBatchBegin, so 2 epochs of 3 batches give 6 values.
    if (batches == 0) {
      seen.push_back(run.state->learningRate());
    }
    for (uint32_t batch = 0; batch < batches; batch++) {
      run.callbacks->onBatchBegin();
      seen.push_back(run.state->learningRate());
    }
  }
  return seen;
}

void expectRates(const std::vector<float>& actual, const std::vector<float>& expected) {
  // The size check is fatal, so the loop below never indexes past the shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << "step " << i;
  }
}

// make is a factory, so every case starts from a new schedule whose step counters are zero.
struct ScheduleCase {
  std::string name;
  std::function<CallbackPtr()> make;
  float base;
  uint32_t batches;  // 0: one rate per epoch, else one per batch
  std::vector<float> expected;
};

TEST(LearningRateScheduler, SchedulesGiveTheirRates) {
  // Worked values: "linear" goes from 0.5 × 0.1 = 0.05 to 1.0 × 0.1 over 4 epochs, adding 0.0125
  // each epoch, then holds. "multi_step" multiplies by 0.1 at epochs 2 and 4. "cosine" gives (1 +
  // cos(π·t/T)) / 2 over a period of 2, so 1 then 0.5. The period then doubles to 4, giving 1,
  // 0.854, 0.5, 0.146 before the next restart at 1.
  std::vector<ScheduleCase> cases = {
      {"linear",
       [] { return std::make_shared<LinearSchedule>(0.5F, 1.0F, 4, false); },
       0.1F,
       0,
       {0.05F, 0.0625F, 0.075F, 0.0875F, 0.1F, 0.1F}},
      // Nothing to spread the change over: no division, the start rate stays.
      {"linear_zero_iters",
       [] { return std::make_shared<LinearSchedule>(0.5F, 1.0F, 0, false); },
       0.1F,
       0,
       {0.05F, 0.05F, 0.05F}},
      {"multi_step",
       [] { return std::make_shared<MultiStepLR>(0.1F, std::vector<uint32_t>{2, 4}, false); },
       1.0F,
       0,
       {1.0F, 1.0F, 0.1F, 0.1F, 0.01F}},
      {"cosine",
       [] { return std::make_shared<CosineAnnealingWarmRestart>(2, 2, 0.0F, false); },
       1.0F,
       0,
       {1.0F, 0.5F, 1.0F, 0.8535534F, 0.5F, 0.14644662F, 1.0F}},
      // Batch-level steps restart every epoch from the rate reached.
      {"linear_batches",
       [] { return std::make_shared<LinearSchedule>(0.5F, 1.0F, 2, true); },
       0.1F,
       3,
       {0.05F, 0.075F, 0.1F, 0.05F, 0.075F, 0.1F}},
      // Batch-level cosine takes max_lr again at every epoch's first batch, from where the
      // previous epoch left it.
      {"cosine_batches",
       [] { return std::make_shared<CosineAnnealingWarmRestart>(4, 1, 0.0F, true); },
       1.0F,
       2,
       {1.0F, 0.8535534F, 0.8535534F * 0.5F, 0.8535534F * 0.14644662F}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Epoch count is the number of expected values divided by batches per epoch; for example,
    // linear_batches has 6 values over 3 batches, so 2 epochs. The max keeps epoch-level cases
    // (batches 0) from dividing by zero.
    expectRates(rates(c.make(), c.base,
                      static_cast<uint32_t>(c.expected.size()) / std::max<uint32_t>(c.batches, 1),
                      c.batches),
                c.expected);
  }
}

TEST(LearningRateScheduler, CountsEpochsAndBatches) {
  // With no milestones the rate never changes, so only the step counters are under test.
  auto schedule = std::make_shared<MultiStepLR>(0.5F, std::vector<uint32_t>{}, false);
  rates(schedule, 1.0F, 2, 3);
  // Two onEpochBegin calls give an epoch step of 2. The batch step ends at 3, not 6, so it counts
  // batches within the current epoch only.
  EXPECT_EQ(schedule->epochStep(), 2);
  EXPECT_EQ(schedule->batchStep(), 3);
}

TEST(CosineAnnealingWarmRestart, RejectsZeroPeriods) {
  // Each zero argument is rejected at construction with a message that names that argument.
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { CosineAnnealingWarmRestart(0, 2, 0.0F, false); }, "initial_restart_iter must be > 0.");
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { CosineAnnealingWarmRestart(2, 0, 0.0F, false); },
      "iter_restart_multiplicative_factor must be > 0.");
}

// A growing period would wrap to 0 in 32 bits and divide by zero at the next step.
TEST(CosineAnnealingWarmRestart, PeriodSaturatesInsteadOfWrapping) {
  // The factor 2^31 makes the second period 2 × 2^31 = 2^32, one more than a uint32 can hold.
  CosineAnnealingWarmRestart schedule(2, 1u << 31, 0.0F, false);
  // Steps 0 and 1 complete the first period of 2, so the period grows here.
  schedule.getNextLR(1.0F, 0);
  schedule.getNextLR(1.0F, 1);
  EXPECT_EQ(schedule.restartIter(), 0xFFFFFFFFu);
  // Step 2 starts a new period, so the rate is back at its maximum of 1.0 and is finite.
  EXPECT_FLOAT_EQ(schedule.getNextLR(1.0F, 2), 1.0F);
}

/** Appends `value` to history[metric] and runs the epoch end of `run`. */
void endEpochWith(BoundRun& run, const std::string& metric, float value) {
  (*run.history)[metric].push_back(value);
  // The metric value must already be in the history when onEpochEnd runs, because the callbacks
  // read the latest entry there.
  run.callbacks->onEpochEnd();
}

TEST(ReduceLROnPlateau, HalvesAFlatMetricDownToMinLr) {
  // Trace: a flat 0.7 never improves on the first value, so after every 2 non-improving epochs the
  // rate halves. 0.5 × 0.5 = 0.25 falls below min_lr and is clamped to 0.3.
  auto plateau = std::make_shared<ReduceLROnPlateau>("val_loss", /* patience= */ 2,
                                                     /* cooldown= */ 0, 0.5F, 0.0F,
                                                     /* relative_threshold= */ false,
                                                     /* maximize= */ false, /* min_lr= */ 0.3F);
  BoundRun run = bindRun({plateau}, makeTinyModel().model, 1.0F);
  for (int epoch = 0; epoch < 6; epoch++) {
    endEpochWith(run, "val_loss", 0.7F);
  }
  // The plateau callback itself appends the current rate under "learning_rate" at each epoch end;
  // the test never writes that key.
  EXPECT_EQ(run.history->at("learning_rate"),
            (std::vector<float>{1.0F, 1.0F, 0.5F, 0.5F, 0.3F, 0.3F}));
}

TEST(ReduceLROnPlateau, ImprovementsAndCooldownHoldTheRate) {
  // Maximize, relative threshold 0.1: 1.0 → 1.05 is no improvement, 1.2 is.
  auto plateau = std::make_shared<ReduceLROnPlateau>("val_acc", 1, /* cooldown= */ 1, 0.5F, 0.1F,
                                                     true, true, 0.0F);
  BoundRun run = bindRun({plateau}, makeTinyModel().model, 1.0F);
  // The cooldown holds the first epoch; 1.05 then fails to improve and the rate halves; 1.2
  // improves; NaN never improves, so the rate halves again and the cooldown holds it once.
  for (float value : {1.0F, 1.05F, 1.2F, NAN, NAN}) {
    endEpochWith(run, "val_acc", value);
  }
  EXPECT_EQ(run.history->at("learning_rate"), (std::vector<float>{1.0F, 0.5F, 0.5F, 0.25F, 0.25F}));
  // Neither NaN value replaces the best value, so it stays at the last real improvement.
  EXPECT_FLOAT_EQ(plateau->best(), 1.2F);
}

TEST(ReduceLROnPlateau, RejectsBadArgumentsInOrder) {
  struct Case {
    uint32_t patience;
    float decay;
    float threshold;
    std::string message;
  };
  // The last case breaks both patience and decay, and expects the patience message, so patience is
  // checked first.
  std::vector<Case> cases = {
      {0, 0.5F, 0.0F, "Patience must be > 0."},
      {2, 0.0F, 0.0F, "Decay factor must be in the range (0, 1)."},
      {2, 1.0F, 0.0F, "Decay factor must be in the range (0, 1)."},
      {2, 0.5F, -1.0F, "Threshold must be >= 0."},
      {0, 2.0F, 0.0F, "Patience must be > 0."},
  };
  for (const Case& c : cases) {
    lumora::test::expectThrowsMessage<std::invalid_argument>(
        [&] { ReduceLROnPlateau("m", c.patience, 0, c.decay, c.threshold, true, true, 0.0F); },
        c.message);
  }
}

TEST(Overfitting, StopsWhenTheMetricReachesTheThreshold) {
  // The first value lies just on the wrong side of 0.9 for each direction. The second equals 0.9,
  // so reaching the threshold exactly is enough to stop in both directions.
  for (bool maximize : {true, false}) {
    auto overfitting = std::make_shared<Overfitting>("val_x", 0.9F, false, maximize);
    BoundRun run = bindRun({overfitting}, makeTinyModel().model, 1.0F);
    endEpochWith(run, "val_x", maximize ? 0.89F : 0.91F);
    EXPECT_FALSE(run.state->shouldStopTraining());
    endEpochWith(run, "val_x", 0.9F);
    EXPECT_TRUE(run.state->shouldStopTraining());
  }
}

TEST(Overfitting, FreezesHashTablesWhenTrainingBegins) {
  auto tiny = makeTinyModel();
  // The third argument true asks for hash-table freezing. Binding alone leaves the tables
  // untouched; only onTrainBegin freezes them.
  BoundRun run =
      bindRun({std::make_shared<Overfitting>("val_x", 0.9F, true, true)}, tiny.model, 1.0F);
  EXPECT_FALSE(tiny.fc->kernel()->hashTablesFrozen());
  run.callbacks->onTrainBegin();
  EXPECT_TRUE(tiny.fc->kernel()->hashTablesFrozen());
}

TEST(Callback, MissingMetricFailsAtEpochEnd) {
  std::vector<CallbackPtr> callbacks = {
      std::make_shared<ReduceLROnPlateau>("val_x", 2, 0, 0.5F, 0.0F, false, false, 0.0F),
      std::make_shared<Overfitting>("val_x", 0.9F, false, true)};
  for (const CallbackPtr& callback : callbacks) {
    // The history holds only "val_y", so each callback fails by metric name at epoch end, not when
    // it is built or bound.
    BoundRun run = bindRun({callback}, makeTinyModel().model, 1.0F);
    (*run.history)["val_y"].push_back(1.0F);
    lumora::test::expectThrowsMessage<std::invalid_argument>([&] { run.callbacks->onEpochEnd(); },
                                                             "Unable to find metric: 'val_x'.");
  }
}

TEST(Callback, StaysBoundToItsModel) {
  auto first_model = makeTinyModel().model;
  auto second_model = makeTinyModel().model;
  auto early = std::make_shared<Callback>();
  auto bound = std::make_shared<Callback>();
  // This binds `bound` to first_model. The temporary run is discarded, but the binding to the
  // model remains.
  bindRun({bound}, first_model, 1.0F);

  BoundRun second = bindRun({}, second_model, 1.0F);
  // `early` comes before `bound`, so it is bound to the new run before `bound` throws. A failed
  // TrainCallbacks construction does not undo earlier bindings.
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { TrainCallbacks({early, bound}, second_model, second.state, second.history); },
      "Cannot bind callback to new model.");
  // The rejected callback still points at its original model.
  EXPECT_EQ(bound->model(), first_model);
  // Callbacks before the failing one are already bound to the new run.
  EXPECT_EQ(early->model(), second_model);
  EXPECT_EQ(early->trainState(), second.state);
}

// A new run of the same model rebinds the scheduler to the new state; its counters go on.
TEST(Callback, SchedulerStepCarriesIntoTheNextRun) {
  auto model = makeTinyModel().model;
  // The milestone is at epoch 1 with factor 0.1, so the rate drops only on the second epoch the
  // schedule sees.
  auto schedule = std::make_shared<MultiStepLR>(0.1F, std::vector<uint32_t>{1}, false);
  BoundRun first = bindRun({schedule}, model, 1.0F);
  first.callbacks->onEpochBegin();
  EXPECT_FLOAT_EQ(first.state->learningRate(), 1.0F);

  // Same model and shared history, so rebinding is allowed here, unlike StaysBoundToItsModel.
  BoundRun second = bindRun({schedule}, model, 1.0F, first.history);
  EXPECT_EQ(schedule->trainState(), second.state);
  second.callbacks->onEpochBegin();
  // The schedule's epoch counter went on from the first run, so this run's first epoch is treated
  // as epoch 1 and gets 0.1.
  EXPECT_FLOAT_EQ(second.state->learningRate(), 0.1F);
  // The first run's state is no longer bound and keeps its rate.
  EXPECT_FLOAT_EQ(first.state->learningRate(), 1.0F);
}

TEST(Callback, UnboundHookFailsClearly) {
  // Built without any TrainCallbacks, so it has no state, and every hook must refuse to run.
  MultiStepLR schedule(0.1F, {1}, false);
  lumora::test::expectThrowsMessage<std::runtime_error>([&] { schedule.onEpochBegin(); },
                                                        "Callback is not bound to a training run.");
}

}  // namespace
}  // namespace lumora::tarn::train::callbacks
