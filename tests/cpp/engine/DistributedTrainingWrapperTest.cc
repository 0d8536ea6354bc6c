#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "TestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/python/GradientReference.h"
#include "lumora/engine/train/DistributedTrainingWrapper.h"
#include "lumora/engine/train/EvalConfig.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/Random.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/logging.h"

namespace lumora::tarn::train {
namespace {

using dataset::InMemoryDataset;
using dataset::InMemoryDatasetPtr;
using nn::model::Model;
using nn::model::ModelPtr;
using python::GradientReference;
using test::expectThrowsMessage;

constexpr uint32_t kInputDim = 20;
constexpr uint32_t kClasses = 4;

/** Sparse input 20 → FC 16 ReLU → FC 4 softmax → cross-entropy. */
ModelPtr makeModel() { return nn::test::makeSmallNet(kInputDim, 16, kClasses).model; }

/// An identical, independent copy of `model` (another worker's replica).
ModelPtr replicaOf(Model& model) {
  std::stringstream bytes;
  model.saveStream(bytes);
  return Model::loadStream(bytes);
}

/**
 * Sample s: input features `base` + {s % 10, (3s + 1) % 10} (two distinct ones), label s % 4.
 * Shards with bases 0 and 10 touch disjoint rows of the first layer.
 */
TarnVector inputOf(uint32_t s, uint32_t base) {
  return TarnVector::makeSparseVector({base + s % 10, base + (3 * s + 1) % 10}, {1.0F, 0.5F});
}

TarnVector labelOf(uint32_t s) { return TarnVector::makeSparseVector({s % kClasses}, {1.0F}); }

/// Each shard's batch i (samples i·B … i·B + B − 1 of the shard), concatenated in shard order.
std::vector<InMemoryDatasetPtr> makeData(const std::vector<uint32_t>& bases, uint32_t num_batches,
                                         uint32_t batch_size) {
  std::vector<TarnBatch> inputs;
  std::vector<TarnBatch> labels;
  for (uint32_t b = 0; b < num_batches; b++) {
    std::vector<TarnVector> input_vectors;
    std::vector<TarnVector> label_vectors;
    for (uint32_t base : bases) {
      for (uint32_t s = b * batch_size; s < (b + 1) * batch_size; s++) {
        input_vectors.push_back(inputOf(s + base, base));
        label_vectors.push_back(labelOf(s + base));
      }
    }
    inputs.emplace_back(std::move(input_vectors));
    labels.emplace_back(std::move(label_vectors));
  }
  return {std::make_shared<InMemoryDataset>(std::move(inputs)),
          std::make_shared<InMemoryDataset>(std::move(labels))};
}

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

TrainConfig makeConfig(std::vector<std::string> metrics = {"categorical_accuracy"}) {
  return TrainConfig::makeConfig(0.01F, 1).withMetrics(std::move(metrics));
}

/// A configuration record whose save context (prefix "ckpt", frequency 7) no builder can set.
std::shared_ptr<TrainConfig> configWithSaveContext(const TrainConfig& config) {
  std::ostringstream out;
  config.save(out);
  std::string bytes = out.str();
  bytes.back() = 0;  // the save context's absence byte
  const std::string prefix = "ckpt";
  const uint64_t length = prefix.size();
  const uint32_t frequency = 7;
  bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
  bytes.append(prefix);
  bytes.append(reinterpret_cast<const char*>(&frequency), sizeof(frequency));
  std::istringstream in(bytes);
  return TrainConfig::load(in);
}

TEST(DistributedTrainingWrapper, StartsWithoutDataAndRefusesEveryBatchIndex) {
  ModelPtr model = makeModel();
  DistributedTrainingWrapper wrapper(model, makeConfig(), 0);
  EXPECT_EQ(wrapper.numBatches(), 0);
  EXPECT_TRUE(wrapper.validationMetrics().empty());
  expectThrowsMessage<std::invalid_argument>([&] { wrapper.computeAndStoreBatchGradients(0); },
                                             "Cannot compute gradients for invalid batch index: "
                                             "0.");

  wrapper.setDatasets(makeData({0}, 3, 4));
  EXPECT_EQ(wrapper.numBatches(), 3);
  const std::vector<float> parameters = model->getFlattenedParameters();
  expectThrowsMessage<std::invalid_argument>([&] { wrapper.computeAndStoreBatchGradients(3); },
                                             "Cannot compute gradients for invalid batch index: "
                                             "3.");
  EXPECT_EQ(model->getFlattenedGradients(), std::vector<float>(parameters.size(), 0.0F));
  EXPECT_EQ(model->trainSteps(), 0);
}

TEST(DistributedTrainingWrapper, ConstructionChecksInOrder) {
  // The hidden layer is an output too, next to the one the loss reads.
  auto two_outputs = [] {
    auto input = nn::ops::Input::make(kInputDim);
    auto hidden = nn::ops::FullyConnected::make(16, kInputDim, 1.0F, "relu")->apply(input);
    auto output = nn::ops::FullyConnected::make(kClasses, 16, 1.0F, "softmax")->apply(hidden);
    auto loss = nn::loss::CategoricalCrossEntropy::make(output, nn::ops::Input::make(kClasses));
    return Model::make({input}, {output, hidden}, {loss});
  };
  std::vector<InMemoryDatasetPtr> data = makeData({0}, 1, 4);
  const EvalConfig eval = EvalConfig::makeConfig();
  TrainConfig three_validation_datasets =
      makeConfig().withValidation({data[0], data[0]}, data[1], eval, 0, "");

  struct Case {
    std::function<ModelPtr()> model;
    TrainConfig config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {two_outputs, makeConfig({"bogus"}), "Metric 'bogus' is not yet supported."},
      {two_outputs, makeConfig(),
       "Distributed training is currently only supported for models with a single output."},
      {makeModel, three_validation_datasets,
       "Cannot pass 3 datasets to a model expecting 1 inputs and 1 labels."},
      {makeModel, *configWithSaveContext(makeConfig()),
       "Function not yet implemented: Training with a save context is not yet supported for "
       "tarn v2 distributed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ModelPtr model = c.model();
    try {
      DistributedTrainingWrapper wrapper(model, c.config, 0);
      ADD_FAILURE() << "constructed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The save context is refused as the unsupported operation it is, after the dataset check.
  TrainConfig both = *configWithSaveContext(makeConfig());
  both.withValidation({data[0], data[0]}, data[1], eval, 0, "");
  expectThrowsMessage<std::invalid_argument>(
      [&] { DistributedTrainingWrapper(makeModel(), both, 0); },
      "Cannot pass 3 datasets to a model expecting 1 inputs and 1 labels.");
  EXPECT_THROW(DistributedTrainingWrapper(makeModel(), *configWithSaveContext(makeConfig()), 0),
               NotImplemented);
}

TEST(DistributedTrainingWrapper, SetDatasetsKeepsTheOldDataOnFailure) {
  DistributedTrainingWrapper wrapper(makeModel(), makeConfig(), 0);
  std::vector<InMemoryDatasetPtr> data = makeData({0}, 2, 4);
  wrapper.setDatasets(data);
  // The wrapper copies the vectors: the caller's datasets stay whole.
  EXPECT_EQ(data[0]->at(0).getBatchSize(), 4);

  expectThrowsMessage<std::invalid_argument>(
      [&] { wrapper.setDatasets({data[0], data[0], data[1]}); },
      "Cannot pass 3 datasets to a model expecting 1 inputs and 1 labels.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { wrapper.setDatasets({data[0]}); },
      "Cannot pass 1 datasets to a model expecting 1 inputs and 1 labels.");
  std::vector<InMemoryDatasetPtr> longer = makeData({0}, 3, 4);
  expectThrowsMessage<std::invalid_argument>([&] { wrapper.setDatasets({longer[0], data[1]}); },
                                             "Data and labels must have same number of batches.");
  EXPECT_EQ(wrapper.numBatches(), 2);

  wrapper.setDatasets(longer);
  EXPECT_EQ(wrapper.numBatches(), 3);
}

TEST(DistributedTrainingWrapper, GradientReferenceReadsAndWritesTheModelsGradients) {
  auto wrapper = std::make_shared<DistributedTrainingWrapper>(makeModel(), makeConfig(), 0);
  wrapper->setDatasets(makeData({0}, 2, 4));
  wrapper->computeAndStoreBatchGradients(1);

  GradientReference reference(wrapper);
  std::vector<float> gradients = reference.getGradients();
  EXPECT_EQ(gradients, wrapper->model()->getFlattenedGradients());
  EXPECT_NE(gradients, std::vector<float>(gradients.size(), 0.0F));

  std::vector<float> doubled = gradients;
  for (float& g : doubled) {
    g *= 2;
  }
  reference.setGradients(doubled.data(), doubled.size());
  EXPECT_EQ(wrapper->model()->getFlattenedGradients(), doubled);
  expectThrowsMessage<std::invalid_argument>(
      [&] { reference.setGradients(doubled.data(), doubled.size() - 1); },
      "Expected " + std::to_string(doubled.size()) + " parameters in setValues, but received " +
          std::to_string(doubled.size() - 1) + " parameters.");
  EXPECT_EQ(wrapper->model()->getFlattenedGradients(), doubled);

  // The reference keeps the wrapper alive once its owner lets go.
  std::weak_ptr<DistributedTrainingWrapper> watch = wrapper;
  wrapper.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(reference.getGradients(), doubled);
}

TEST(DistributedTrainingWrapper, UpdatedMetricsAppendAndReset) {
  DistributedTrainingWrapper wrapper(makeModel(), makeConfig({"categorical_accuracy", "loss"}), 0);
  wrapper.setDatasets(makeData({0}, 2, 4));
  wrapper.computeAndStoreBatchGradients(0);
  wrapper.updateParameters();
  wrapper.computeAndStoreBatchGradients(1);
  wrapper.updateParameters();

  History first = wrapper.getUpdatedMetrics();
  ASSERT_EQ(first.size(), 2);
  ASSERT_EQ(first["loss"].size(), 1);
  EXPECT_GT(first["loss"][0], 0.0F);
  History second = wrapper.getUpdatedMetrics();
  EXPECT_EQ(second["loss"].size(), 2);
  EXPECT_EQ(second["loss"][0], first["loss"][0]);
  EXPECT_EQ(second["categorical_accuracy"],
            (std::vector<float>{first["categorical_accuracy"][0], 0.0F}));
}

TEST(DistributedTrainingWrapper, ValidationUsesTheEvalConfigsMetrics) {
  std::vector<InMemoryDatasetPtr> validation = makeData({0}, 2, 4);
  TrainConfig config = makeConfig().withValidation(
      {validation[0]}, validation[1],
      EvalConfig::makeConfig().withMetrics({"loss", "categorical_accuracy"}), 5, "loss");
  DistributedTrainingWrapper wrapper(makeModel(), config, 0);

  std::unordered_map<std::string, float> first = wrapper.validationMetrics();
  std::set<std::string> keys;
  for (const auto& [key, value] : first) {
    keys.insert(key);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"val_loss", "val_categorical_accuracy", "val_times"}));
  EXPECT_GT(first["val_loss"], 0.0F);

  wrapper.setDatasets(makeData({0}, 2, 4));
  for (int step = 0; step < 20; step++) {
    wrapper.computeAndStoreBatchGradients(step % 2);
    wrapper.updateParameters();
  }
  EXPECT_LT(wrapper.validationMetrics()["val_loss"], first["val_loss"]);
}

class DistributedTrainingWrapperLogging : public testing::Test {
 protected:
  void TearDown() override {
    // Drops the file sink before the folder goes.
    logging::setup(false, "", "off", "%v", 0);
  }

  /// The train steps at which 15 updates of a fresh model logged their loss line.
  std::vector<uint32_t> loggedSteps(uint32_t worker_id, uint32_t log_loss_frequency) {
    const std::string file = dir_.file("worker" + std::to_string(worker_id) + "_every" +
                                       std::to_string(log_loss_frequency) + ".log");
    logging::setup(false, file, "info", "%v", 0);
    DistributedTrainingWrapper wrapper(
        makeModel(), makeConfig().withLogLossFrequency(log_loss_frequency), worker_id);
    wrapper.setDatasets(makeData({0}, 3, 4));
    for (uint32_t step = 0; step < 15; step++) {
      wrapper.computeAndStoreBatchGradients(step % 3);
      wrapper.updateParameters();
    }
    logging::flush();

    std::ifstream in(file);
    const std::regex line_format(R"(train \| train_steps (\d+) \| categorical_accuracy=[^ ]+ )");
    std::vector<uint32_t> steps;
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, match, line_format)) {
        steps.push_back(std::stoul(match[1]));
      } else {
        EXPECT_EQ(line.rfind("lumora ", 0), 0) << "unexpected line: " << line;
      }
    }
    return steps;
  }

  test::TempDir dir_;
};

TEST_F(DistributedTrainingWrapperLogging, OnlyWorkerZeroLogsAtTheFrequency) {
  struct Case {
    uint32_t worker_id;
    uint32_t log_loss_frequency;
    std::vector<uint32_t> steps;
  };
  const std::vector<Case> cases = {
      {0, 5, {4, 9, 14}},
      {1, 5, {}},
      {0, 0, {}},  // no step count is one below a multiple of 0
      {0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("worker " + std::to_string(c.worker_id) + ", frequency " +
                 std::to_string(c.log_loss_frequency));
    EXPECT_EQ(loggedSteps(c.worker_id, c.log_loss_frequency), c.steps);
  }
}

// Averaging the gradients of two workers' batches of B must give the update of one batch of 2B:
// the shards touch disjoint input rows, so an update restricted to the rows a worker touched
// would leave the replicas apart.
//
// The two sides agree up to rounding only: they add the same per-sample terms in other orders
// (two sums of B, averaged, against one sum of 2B), and on several threads the order in which
// samples add into a shared gradient row follows the timing. Adam's step lr * m / (sqrt(v) + eps)
// changes by at most lr / eps = 1e5 per unit of gradient error, which matters where a gradient
// nearly cancels to the size of eps (1e-7): with terms up to about 1e-2 and a float rounding of
// 6e-8 per addition, a gradient's error reaches about 1e-9, and a parameter's about 1e-5, the
// tolerance below. Over a few hundred initial models the sides differed by up to 1e-6 on one
// thread and 3e-6 on eight, so a run failed now and then, depending on the clock (which seeds the
// initial weights) and on the timing. The test fixes both, the seed and one thread, so that every
// run computes the same bits; for this model the sides differ by less than 1e-8.
TEST(DistributedTrainingWrapper, AveragedWorkersMatchOneWorkerOnTheUnionBatches) {
  constexpr uint32_t kBatches = 4;
  constexpr uint32_t kBatchSize = 3;
  const ThreadCount one_thread(1);
  setGlobalSeed(1);
  ModelPtr original = makeModel();
  std::vector<std::shared_ptr<DistributedTrainingWrapper>> workers;
  for (uint32_t worker_id = 0; worker_id < 2; worker_id++) {
    workers.push_back(std::make_shared<DistributedTrainingWrapper>(replicaOf(*original),
                                                                   makeConfig(), worker_id));
    workers.back()->setDatasets(makeData({worker_id * 10}, kBatches, kBatchSize));
  }
  DistributedTrainingWrapper single(replicaOf(*original), makeConfig(), 0);
  single.setDatasets(makeData({0, 10}, kBatches, kBatchSize));

  for (uint32_t b = 0; b < kBatches; b++) {
    std::vector<std::vector<float>> gradients;
    for (const auto& worker : workers) {
      worker->computeAndStoreBatchGradients(b);
      gradients.push_back(GradientReference(worker).getGradients());
    }
    std::vector<float> average(gradients[0].size());
    for (size_t i = 0; i < average.size(); i++) {
      average[i] = (gradients[0][i] + gradients[1][i]) / 2;
    }
    for (const auto& worker : workers) {
      GradientReference(worker).setGradients(average.data(), average.size());
      worker->updateParameters();
    }
    single.computeAndStoreBatchGradients(b);
    single.updateParameters();
  }

  const std::vector<float> expected = single.model()->getFlattenedParameters();
  EXPECT_EQ(workers[0]->model()->getFlattenedParameters(),
            workers[1]->model()->getFlattenedParameters());
  const std::vector<float> actual = workers[0]->model()->getFlattenedParameters();
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) {
    ASSERT_NEAR(actual[i], expected[i], 1e-5F * (1.0F + std::fabs(expected[i]))) << "at " << i;
  }
  EXPECT_NE(expected, original->getFlattenedParameters());
}

}  // namespace
}  // namespace lumora::tarn::train
