/*
 * Tests Trainer end to end on a tiny model. It covers the validation schedule, hook order,
 * stopping from callbacks and from an interrupt check, learning-rate steering, hash-table
 * autotuning and freezing, input checks, chunked loading from a DatasetLoader, communicator-driven
 * batch counts and logging. TrainArgs with runTrain lets each test set only the train arguments it
 * varies. RecordingCallback captures each hook and the state at that moment, and can run a script
 * that stops training or writes history. Most checks read the returned History, the model's train
 * step count, and trainer.epoch().
 */
#include "lumora/engine/train/Trainer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/TrainerTestUtils.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/train/callbacks/MultiStepLR.h"
#include "lumora/engine/train/callbacks/Overfitting.h"
#include "lumora/engine/train/metrics/LossMetric.h"
#include "lumora/engine/train/metrics/metric_functions.h"
#include "lumora/module/logging.h"

namespace lumora::tarn::train {
namespace {

using callbacks::CallbackPtr;
using test::makeTinyData;
using test::makeTinyModel;
using test::RecordingCallback;
using test::ScriptedComm;

/** The arguments of `Trainer::train` that a test changes; the rest are quiet defaults. */
struct TrainArgs {
  // Defaults are one quiet epoch with no metrics, no validation, no callbacks and no communicator.
  uint32_t epochs = 1;
  float learning_rate = 0.01F;
  metrics::MetricMap train_metrics;
  std::optional<LabeledDataset> validation_data;
  metrics::MetricMap validation_metrics;
  std::optional<uint32_t> steps_per_validation;
  std::vector<CallbackPtr> callbacks;
  bool autotune = false;
  bool verbose = false;
  std::optional<uint32_t> logging_interval;
  DistributedCommPtr comm;
};

History runTrain(Trainer& trainer, const LabeledDataset& data, const TrainArgs& args) {
  // Forwards the fields in Trainer::train's parameter order; sparsity in validation is always off
  // here.
  return trainer.train(data, args.learning_rate, args.epochs, args.train_metrics,
                       args.validation_data, args.validation_metrics, args.steps_per_validation,
                       /* use_sparsity_in_validation= */ false, args.callbacks, args.autotune,
                       args.verbose, args.logging_interval, args.comm);
}

// A missing key counts as 0 entries, so "never written" and "written zero times" compare alike.
size_t entries(const History& history, const std::string& key) {
  auto it = history.find(key);
  return it == history.end() ? 0 : it->second.size();
}

TEST(Trainer, ValidatesOnItsSchedule) {
  struct Case {
    uint32_t num_batches;
    std::optional<uint32_t> steps_per_validation;
    bool has_validation;
    size_t validations_per_epoch;
  };
  std::vector<Case> cases = {
      {5, 3, true, 2},  // after batch 3 and at the epoch end (2 batches since)
      {6, 3, true, 2},  // after batches 3 and 6, none at the epoch end
      {5, 0, true, 1},  // only at the epoch end
      {5, std::nullopt, true, 1},
      {5, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.num_batches << " batches, every " << c.steps_per_validation.value_or(99));
    auto tiny = makeTinyModel();
    Trainer trainer(tiny.model);
    TrainArgs args;
    args.epochs = 2;
    args.steps_per_validation = c.steps_per_validation;
    if (c.has_validation) {
      args.validation_data = makeTinyData(2);
      args.validation_metrics =
          metrics::fromMetricNames(tiny.model, {"categorical_accuracy"}, "val_");
    }
    History history = runTrain(trainer, makeTinyData(c.num_batches), args);
    // Both epochs run, so validation entries are twice the per-epoch count; times and metrics are
    // appended together.
    EXPECT_EQ(entries(history, "val_times"), 2 * c.validations_per_epoch);
    EXPECT_EQ(entries(history, "val_categorical_accuracy"), 2 * c.validations_per_epoch);
    EXPECT_EQ(entries(history, "epoch_times"), 2);
    // Validation does not add train steps; only the training batches of both epochs count.
    EXPECT_EQ(tiny.model->trainSteps(), 2 * c.num_batches);
  }
}

TEST(Trainer, CallsHooksInOrderAndRecordsMetricsPerEpoch) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  auto recorder = std::make_shared<RecordingCallback>();
  TrainArgs args;
  args.epochs = 2;
  args.callbacks = {recorder};
  args.train_metrics = metrics::fromMetricNames(tiny.model, {"loss"}, "train_");
  History history = runTrain(trainer, makeTinyData(2), args);

  // Per epoch, each batch gets a begin and end pair inside the epoch's own begin and end.
  std::vector<std::string> epoch = {"epoch_begin", "batch_begin", "batch_end",
                                    "batch_begin", "batch_end",   "epoch_end"};
  std::vector<std::string> expected = {"train_begin"};
  expected.insert(expected.end(), epoch.begin(), epoch.end());
  expected.insert(expected.end(), epoch.begin(), epoch.end());
  expected.push_back("train_end");
  EXPECT_EQ(recorder->hooks(), expected);
  EXPECT_EQ(entries(history, "train_loss"), 2);
  // epoch() counts completed epochs, and history() returns the same History that train returned.
  EXPECT_EQ(trainer.epoch(), 2);
  EXPECT_EQ(*trainer.history(), history);
}

TEST(Trainer, StopInBatchEndEndsTheRunAtOnce) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  auto recorder =
      std::make_shared<RecordingCallback>([](RecordingCallback& self, const std::string& hook) {
        // The third batch_end falls in the first epoch of 5 batches, so the stop arrives
        // mid-epoch.
        if (hook == "batch_end" && self.count("batch_end") == 3) {
          self.trainState()->stopTraining();
        }
      });
  TrainArgs args;
  args.epochs = 2;
  args.callbacks = {recorder};
  History history = runTrain(trainer, makeTinyData(5), args);

  EXPECT_EQ(tiny.model->trainSteps(), 3);
  // No epoch finished, so no epoch time or epoch_end hook was recorded, and the epoch counter
  // stays at 0.
  EXPECT_EQ(entries(history, "epoch_times"), 0);
  EXPECT_EQ(recorder->count("epoch_end"), 0);
  EXPECT_EQ(recorder->count("train_end"), 0);
  EXPECT_EQ(trainer.epoch(), 0);
}

TEST(Trainer, StopInEpochEndKeepsTheEpochCounter) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  auto recorder =
      std::make_shared<RecordingCallback>([](RecordingCallback& self, const std::string& hook) {
        // This stops at the end of the very first epoch.
        if (hook == "epoch_end") {
          self.trainState()->stopTraining();
        }
      });
  TrainArgs args;
  args.epochs = 3;
  args.callbacks = {recorder};
  History history = runTrain(trainer, makeTinyData(2), args);

  // The epoch time is recorded before the stop takes effect, but the counter stays at 0. Stopping
  // from epoch_end therefore skips the increment, and train_end too.
  EXPECT_EQ(entries(history, "epoch_times"), 1);
  EXPECT_EQ(recorder->count("train_end"), 0);
  EXPECT_EQ(trainer.epoch(), 0);
}

TEST(Trainer, OverfittingStopsAtTheEpochReachingTheThreshold) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  // Writes a scripted metric value before the overfitting check reads it.
  std::vector<float> values = {0.5F, 0.95F, 0.99F};
  auto script = std::make_shared<RecordingCallback>(
      [&values](RecordingCallback& self, const std::string& hook) {
        if (hook == "epoch_end") {
          (*self.history())["val_x"].push_back(values[self.count("epoch_end") - 1]);
        }
      });
  TrainArgs args;
  args.epochs = 3;
  // The script is listed first, so its value is in the history before Overfitting reads it at the
  // same epoch end.
  args.callbacks = {script, std::make_shared<callbacks::Overfitting>("val_x", 0.9F, false, true)};
  History history = runTrain(trainer, makeTinyData(2), args);

  // 0.5 stays below 0.9 and 0.95 reaches it, so training stops at the second epoch end. The
  // counter shows only the first epoch as completed.
  EXPECT_EQ(entries(history, "epoch_times"), 2);
  EXPECT_EQ(trainer.epoch(), 1);
  EXPECT_EQ(script->count("train_end"), 0);
}

TEST(Trainer, ZeroEpochsOnlyBeginsAndEnds) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  auto recorder = std::make_shared<RecordingCallback>();
  TrainArgs args;
  args.epochs = 0;
  args.callbacks = {recorder};
  History history = runTrain(trainer, makeTinyData(2), args);
  // With zero epochs, only the outer hooks run; no epoch time or metric is written.
  EXPECT_EQ(recorder->hooks(), (std::vector<std::string>{"train_begin", "train_end"}));
  EXPECT_TRUE(history.empty());
  EXPECT_EQ(tiny.model->trainSteps(), 0);
}

TEST(Trainer, FreezesHashTablesBeforeTheFreezeEpochBegins) {
  auto tiny = makeTinyModel();
  // Epoch index 1 is the one to freeze at.
  Trainer trainer(tiny.model, /* freeze_hash_tables_epoch= */ 1);
  auto recorder = std::make_shared<RecordingCallback>();
  TrainArgs args;
  args.epochs = 2;
  args.callbacks = {recorder};
  runTrain(trainer, makeTinyData(1), args);

  std::vector<bool> frozen_at_epoch_begin;
  for (const test::HookEvent& event : recorder->events) {
    if (event.hook == "epoch_begin") {
      frozen_at_epoch_begin.push_back(event.hash_tables_frozen);
    }
  }
  // The tables are unfrozen when epoch 0 begins and already frozen when epoch 1 begins, so the
  // freeze happens before epoch_begin.
  EXPECT_EQ(frozen_at_epoch_begin, (std::vector<bool>{false, true}));
}

TEST(Trainer, InterruptCheckEndsTrainingAndKeepsTheHistory) {
  auto tiny = makeTinyModel();
  int calls = 0;
  // The third call throws, ending training from inside the loop.
  Trainer trainer(tiny.model, std::nullopt, [&calls] {
    if (++calls == 3) {
      throw std::runtime_error("interrupted");
    }
  });
  TrainArgs args;
  args.epochs = 3;
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { runTrain(trainer, makeTinyData(2), args); }, "interrupted");
  // Three steps trained: two in epoch 0 and one in epoch 1. So the check that threw ran after a
  // batch had trained.
  EXPECT_EQ(tiny.model->trainSteps(), 3);
  // The trainer keeps the history it had built when the exception left train.
  EXPECT_EQ(entries(*trainer.history(), "epoch_times"), 1);
  EXPECT_EQ(trainer.epoch(), 1);
}

TEST(Trainer, CallbacksSteerTheLearningRateOfEveryUpdate) {
  // A scheduler's rate reaches the batches of its epoch.
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  auto recorder = std::make_shared<RecordingCallback>();
  TrainArgs args;
  args.epochs = 2;
  args.learning_rate = 1.0F;
  // The scheduler comes before the recorder, so the recorder sees the rate the scheduler already
  // set for that epoch.
  args.callbacks = {std::make_shared<callbacks::MultiStepLR>(0.1F, std::vector<uint32_t>{1}, false),
                    recorder};
  runTrain(trainer, makeTinyData(2), args);
  std::vector<float> rates;
  for (const test::HookEvent& event : recorder->events) {
    if (event.hook == "batch_begin") {
      rates.push_back(event.learning_rate);
    }
  }
  EXPECT_EQ(rates, (std::vector<float>{1.0F, 1.0F, 0.1F, 0.1F}));

  // A rate set in onBatchBegin is the one that batch's update uses: 0 changes nothing.
  auto frozen = makeTinyModel();
  Trainer frozen_trainer(frozen.model);
  std::vector<float> before = frozen.model->getFlattenedParameters();
  TrainArgs zero_rate;
  zero_rate.epochs = 2;
  zero_rate.learning_rate = 0.5F;
  zero_rate.callbacks = {
      std::make_shared<RecordingCallback>([](RecordingCallback& self, const std::string& hook) {
        if (hook == "batch_begin") {
          // Set at every batch_begin, so each of the 6 updates runs with a rate of 0.
          self.trainState()->setLearningRate(0.0F);
        }
      })};
  runTrain(frozen_trainer, makeTinyData(3), zero_rate);
  EXPECT_EQ(frozen.model->trainSteps(), 6);
  // Exact equality: a zero-rate update leaves every parameter bit for bit unchanged.
  EXPECT_EQ(frozen.model->getFlattenedParameters(), before);
}

TEST(Trainer, AutotunesFromTheTrainingData) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  TrainArgs args;
  args.autotune = true;
  // The periods set below come from autotuning over these 10 batches.
  runTrain(trainer, makeTinyData(10), args);
  EXPECT_EQ(tiny.fc->rebuildHashTablesPeriod(), 1);
  EXPECT_EQ(tiny.fc->reconstructHashFunctionsPeriod(), 2);

  // Without a batch there is nothing to autotune from; without autotuning an empty epoch runs.
  EXPECT_THROW(runTrain(trainer, LabeledDataset{}, args), std::out_of_range);
  args.autotune = false;
  History history = runTrain(trainer, LabeledDataset{}, args);
  // Only one epoch ran in this call, yet the history holds 2 epoch times. The trainer's history
  // carries the entry from the first call on this trainer.
  EXPECT_EQ(entries(history, "epoch_times"), 2);
}

TEST(Trainer, RejectsUnequalBatchLists) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  LabeledDataset unequal = makeTinyData(3);
  // One fewer label batch than input batches.
  unequal.labels.pop_back();
  const std::string message = "Data and labels must have same number of batches.";
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { runTrain(trainer, unequal, TrainArgs{}); }, message);
  TrainArgs args;
  args.validation_data = unequal;
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { runTrain(trainer, makeTinyData(2), args); }, message);
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { trainer.validate(unequal, {}, false, false); }, message);
  // Every rejection happens before any training step.
  EXPECT_EQ(tiny.model->trainSteps(), 0);
}

TEST(Trainer, ValidateAppendsMetricsAndTimes) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  testing::internal::CaptureStdout();
  History history = trainer.validateWithMetricNames(makeTinyData(3), {"categorical_accuracy"},
                                                    false, /* verbose= */ true);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(entries(history, "val_categorical_accuracy"), 1);
  EXPECT_EQ(entries(history, "val_times"), 1);
  // The validation line reports epoch 0 and 0 train steps, since nothing was trained.
  EXPECT_NE(output.find("validate | epoch 0 | train_steps 0 | val_categorical_accuracy="),
            std::string::npos);
  // The time field holds whole seconds; a loaded machine may need more than one.
  EXPECT_TRUE(std::regex_search(output, std::regex(R"( \| val_batches 3 \| time \d+s)")))
      << output;
  // Validation does not train the model.
  EXPECT_EQ(tiny.model->trainSteps(), 0);
}

class TrainerLoaderTest : public testing::Test {
 protected:
  static std::unique_ptr<dataset::DatasetLoader> makeLoader(uint32_t num_rows,
                                                            uint32_t extra_outputs = 0) {
    // No shuffling, so rows arrive in a fixed order and the chunk counts below are exact.
    return std::make_unique<dataset::DatasetLoader>(
        std::make_shared<test::CountingDataSource>(num_rows),
        std::make_shared<test::TinyFeaturizer>(8, 4, extra_outputs), /* shuffle= */ false);
  }

  History trainFrom(dataset::DatasetLoader& loader, std::optional<uint32_t> max_in_memory,
                    uint32_t epochs, const std::vector<CallbackPtr>& callbacks = {},
                    dataset::DatasetLoader* validation_loader = nullptr) {
    // A batch size of 1 makes each row its own batch, and autotuning is on so each chunk sets the
    // hash-table periods.
    return trainer_.trainWithDatasetLoader(loader, 0.01F, epochs, /* batch_size= */ 1,
                                           max_in_memory, {}, validation_loader, {}, std::nullopt,
                                           false, callbacks, /* autotune_rehash_rebuild= */ true,
                                           /* verbose= */ false, std::nullopt, nullptr);
  }

  test::TinyModel tiny_ = makeTinyModel();
  Trainer trainer_{tiny_.model};
};

TEST_F(TrainerLoaderTest, ChunksAreEpochsOfTheirOwn) {
  auto loader = makeLoader(10);
  auto recorder = std::make_shared<RecordingCallback>();
  History history = trainFrom(*loader, /* max_in_memory= */ 4, /* epochs= */ 2, {recorder});
  // 10 rows in chunks of 4 give chunks of 4, 4 and 2 per pass. Two passes make 6 train calls, each
  // with its own train_begin and epoch, over 20 batches.
  EXPECT_EQ(recorder->count("train_begin"), 6);
  EXPECT_EQ(trainer_.epoch(), 6);
  EXPECT_EQ(entries(history, "epoch_times"), 6);
  EXPECT_EQ(tiny_.model->trainSteps(), 20);
  // The last chunk of a pass (2 batches) autotunes from its own count.
  EXPECT_EQ(tiny_.fc->reconstructHashFunctionsPeriod(), 1);
}

TEST_F(TrainerLoaderTest, LoadsEverythingOnceWithoutAChunkSize) {
  auto loader = makeLoader(10);
  auto validation_loader = makeLoader(3);
  auto recorder = std::make_shared<RecordingCallback>();
  History history = trainFrom(*loader, std::nullopt, 2, {recorder}, validation_loader.get());
  // Without a chunk size, everything is loaded once and trained in one call, which runs both
  // epochs and validates after each.
  EXPECT_EQ(recorder->count("train_begin"), 1);
  EXPECT_EQ(trainer_.epoch(), 2);
  EXPECT_EQ(tiny_.model->trainSteps(), 20);
  EXPECT_EQ(entries(history, "val_times"), 2);
}

TEST_F(TrainerLoaderTest, EmptySourceTrainsNothingInChunksButCannotLoadAll) {
  auto loader = makeLoader(0);
  auto recorder = std::make_shared<RecordingCallback>();
  trainFrom(*loader, 4, 2, {recorder});
  // Chunked loading of an empty source finds no chunk, so no train call is made and no hook fires.
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(trainer_.epoch(), 0);

  const std::string message = "Unable to load data from data source.";
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { trainFrom(*loader, std::nullopt, 1); }, message);
  auto data = makeLoader(4);
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { trainFrom(*data, 4, 1, {}, loader.get()); }, message);
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { trainer_.validateWithDatasetLoader(*loader, {}, false, false); }, message);
}

TEST_F(TrainerLoaderTest, RejectsALoaderOfTheWrongShape) {
  auto loader = makeLoader(4, /* extra_outputs= */ 1);
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { trainFrom(*loader, std::nullopt, 1); },
      "DatasetLoader generated 3 but the model was expecting 1 inputs and 1 labels.");
}

TEST_F(TrainerLoaderTest, LoadSomeConvertsBoundedChunks) {
  auto loader = makeLoader(10);
  // Batches of 4, at most 2 batches, so 8 of the 10 rows are read.
  std::optional<LabeledDataset> chunk = trainer_.loadSome(*loader, 4, 2, false);
  ASSERT_TRUE(chunk.has_value());
  ASSERT_EQ(chunk->inputs.size(), 2);
  ASSERT_EQ(chunk->labels.size(), 2);
  EXPECT_EQ(chunk->inputs[0][0]->batchSize(), 4);
  EXPECT_EQ(chunk->labels[1][0]->dim(), 4);
  // loadAll takes the remaining 2 rows as one short batch.
  EXPECT_EQ(trainer_.loadAll(*loader, 4, false).inputs.size(), 1);  // the last 2 rows
  // The loader is now exhausted, so loadSome returns nothing.
  EXPECT_FALSE(trainer_.loadSome(*loader, 4, std::nullopt, false).has_value());
}

TEST(Trainer, CommunicatorSetsTheBatchesOfEveryEpoch) {
  auto tiny = makeTinyModel();
  Trainer trainer(tiny.model);
  // The communicator answers 3, capping each epoch at 3 of the 5 batches.
  auto comm = std::make_shared<ScriptedComm>(3);
  std::vector<uint32_t> batches_in_dataset;
  auto recorder =
      std::make_shared<RecordingCallback>([&](RecordingCallback& self, const std::string& hook) {
        if (hook == "epoch_begin") {
          batches_in_dataset.push_back(self.trainState()->batchesInDataset());
        }
      });
  TrainArgs args;
  args.epochs = 2;
  args.comm = comm;
  args.callbacks = {recorder};
  args.verbose = true;
  testing::internal::CaptureStdout();
  runTrain(trainer, makeTinyData(5, /* batch_size= */ 4), args);
  std::string output = testing::internal::GetCapturedStdout();

  EXPECT_EQ(tiny.model->trainSteps(), 6);
  // The trainer asks with its own count of 5 batches each epoch.
  EXPECT_EQ(comm->asked, (std::vector<uint64_t>{5, 5}));
  // The state still reports the dataset's 5 batches, not the 3 agreed ones.
  EXPECT_EQ(batches_in_dataset, (std::vector<uint32_t>{5, 5}));
  EXPECT_NE(output.find("| train_batches 3 | time"), std::string::npos);
  // One exchange per batch, after its training step (samples counted) and before its update.
  ASSERT_EQ(comm->communicated.size(), 6);
  for (uint32_t i = 0; i < 6; i++) {
    // Batch i is exchanged with the sample total after it trained: 4 samples per batch, so 4·(i +
    // 1).
    EXPECT_EQ(comm->communicated[i], std::make_pair(i, uint64_t{4} * (i + 1)));
  }
  // Training with a communicator leaves the kernel's sparse updates disabled.
  EXPECT_TRUE(tiny.fc->kernel()->sparseUpdatesDisabled());
}

// 2^32 + 1 would pass a 32-bit comparison as 1.
TEST(Trainer, CommunicatorAnsweringTooManyBatchesFailsBeforeTheFirstBatch) {
  for (uint64_t answer : {uint64_t{7}, (uint64_t{1} << 32) + 1}) {
    SCOPED_TRACE(answer);
    auto tiny = makeTinyModel();
    Trainer trainer(tiny.model);
    auto recorder = std::make_shared<RecordingCallback>();
    TrainArgs args;
    args.comm = std::make_shared<ScriptedComm>(answer);
    args.callbacks = {recorder};
    // An answer above the 5 batches held fails with out_of_range before any batch begins or any
    // sample is counted.
    EXPECT_THROW(runTrain(trainer, makeTinyData(5), args), std::out_of_range);
    EXPECT_EQ(recorder->count("batch_begin"), 0);
    EXPECT_EQ(tiny.model->totalTrainingSamples(), 0);
  }
}

class TrainerLoggingTest : public testing::Test {
 protected:
  // Logging is reset to "off" after each test, so no sink still points into the temporary folder.
  void TearDown() override {
    // Drops the file sink before the folder goes.
    logging::setup(false, "", "off", "%v", 0);
  }

  /// The lines logged while training 5 batches with `logging_interval`.
  std::vector<std::string> logTraining(std::optional<uint32_t> logging_interval,
                                       const std::string& file) {
    // The "%v" pattern writes bare messages, so the regexes below match whole lines.
    logging::setup(false, dir_.file(file), "info", "%v", 0);
    auto tiny = makeTinyModel();
    Trainer trainer(tiny.model);
    TrainArgs args;
    args.logging_interval = logging_interval;
    // A brace in a metric name must reach the log as text, not as a placeholder.
    args.train_metrics = {{"train_{loss}", std::make_shared<metrics::LossMetric>(tiny.loss)}};
    runTrain(trainer, makeTinyData(5), args);
    logging::flush();

    std::ifstream in(dir_.file(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  /// The train steps of the interval lines among `lines`.
  static std::vector<uint32_t> intervalSteps(const std::vector<std::string>& lines) {
    // An interval line carries the running loss under its bracketed metric name.
    std::regex interval(R"(train \| epoch 0 \| train_steps (\d+) \| train_\{loss\}=[^|]*)");
    std::vector<uint32_t> steps;
    std::smatch match;
    for (const std::string& line : lines) {
      if (std::regex_match(line, match, interval)) {
        steps.push_back(std::stoul(match[1]));
      }
    }
    return steps;
  }

  lumora::test::TempDir dir_;
};

TEST_F(TrainerLoggingTest, LogsEveryBatchTheIntervalAndTheEpoch) {
  std::vector<std::string> lines = logTraining(2, "interval.log");

  // Each batch logs a timed line for training and one for its parameter update.
  std::regex func(R"(func (train_on_batch|update_parameter) \| epoch 0 \| train_steps (\d+) \| )"
                  R"(train_batches (\d+) \| time \d+ ms)");
  std::vector<std::string> funcs;
  std::smatch match;
  for (const std::string& line : lines) {
    if (std::regex_match(line, match, func)) {
      funcs.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str());
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 5; i++) {
    expected.push_back("train_on_batch " + std::to_string(i) + " " + std::to_string(i));
    // train_steps is i when batch i trains and i + 1 at its update, so the step count rises
    // between the two lines.
    expected.push_back("update_parameter " + std::to_string(i + 1) + " " + std::to_string(i));
  }
  EXPECT_EQ(funcs, expected);
  // An interval of 2 over 5 batches logs at steps 2 and 4, with no line for the leftover fifth
  // batch.
  EXPECT_EQ(intervalSteps(lines), (std::vector<uint32_t>{2, 4}));

  // Exactly one epoch summary line, reporting all 5 steps and batches.
  std::regex epoch(R"(train \| epoch 0 \| train_steps 5 \| .* \| train_batches 5 \| time \d+s)");
  size_t epoch_lines = 0;
  for (const std::string& line : lines) {
    epoch_lines += std::regex_match(line, epoch) ? 1 : 0;
  }
  EXPECT_EQ(epoch_lines, 1);
}

TEST_F(TrainerLoggingTest, IntervalZeroNeverLogsTheIntervalLine) {
  std::vector<std::string> lines = logTraining(0, "zero.log");
  // The 10 per-batch function lines are still logged, so the file is not empty for some other
  // reason.
  EXPECT_GT(lines.size(), 10);
  EXPECT_TRUE(intervalSteps(lines).empty());
}

}  // namespace
}  // namespace lumora::tarn::train
