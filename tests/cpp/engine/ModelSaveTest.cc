#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/module/Version.h"

namespace lumora::tarn::nn::test {
namespace {

using model::Model;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SmallNet trainedNet() {
  SmallNet net = makeSmallNet(8, 16, 20, 0.5F);
  net.model->trainOnBatch({sparseTensor({{1}, {2, 3}}, 8)}, {sparseTensor({{3}, {4}}, 20)});
  net.model->updateParameters(0.01F);
  return net;
}

TEST(ModelSave, RoundTripKeepsModel) {
  SmallNet net = trainedNet();
  lumora::test::TempDir dir;
  const std::string path = dir.path() + "/model.bin";
  net.model->save(path, true);
  auto loaded = Model::load(path);

  auto x = sparseTensor({{1, 4}, {7}}, 8);
  auto a = net.model->forward({x}, false)[0];
  auto b = loaded->forward({x}, false)[0];
  for (uint32_t r = 0; r < 2; r++) {
    for (uint32_t i = 0; i < 20; i++) {
      EXPECT_EQ(a->getVector(r).activations[i], b->getVector(r).activations[i]);
    }
  }
  ASSERT_EQ(loaded->ops().size(), net.model->ops().size());
  for (size_t i = 0; i < loaded->ops().size(); i++) {
    EXPECT_EQ(loaded->ops()[i]->name(), net.model->ops()[i]->name());
  }
  EXPECT_EQ(loaded->computationOrder()[1]->name(), net.output->name());
  EXPECT_EQ(loaded->trainSteps(), 1U);
  EXPECT_EQ(loaded->totalTrainingSamples(), 2U);
  EXPECT_EQ(loaded->modelUuid(), net.model->modelUuid());
  // The label input of the output layer is taken as saved.
  EXPECT_EQ(loaded->computationOrder()[1]->inputs().size(), 2U);

  // Save drops the optimizer state, checkpoint keeps it.
  auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(loaded->ops()[0]);
  EXPECT_FALSE(fc->kernel()->shouldSaveOptimizer());
  net.model->checkpoint(path, false);
  std::string checkpointed = readFile(path);
  net.model->save(path, false);
  EXPECT_GT(checkpointed.size(), readFile(path).size());

  // Header: class version, then the version string.
  std::string bytes = readFile(path);
  uint32_t version = 0;
  uint64_t length = 0;
  std::memcpy(&version, bytes.data(), 4);
  std::memcpy(&length, bytes.data() + 4, 8);
  EXPECT_EQ(version, 5U);
  EXPECT_EQ(bytes.substr(12, length), std::string(libraryVersion));

  std::istringstream metadata(readFile(path + ".metadata"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(metadata, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], std::string("lumora_version=") + libraryVersion);
  EXPECT_EQ(lines[1], "model_uuid=" + net.model->modelUuid());
  EXPECT_EQ(lines[2].rfind("date_saved=", 0), 0U);
  EXPECT_EQ(lines[3], "train_steps_before_save=1");
}

// Most of this model's file is its neuron index, and its arrays span many read chunks: loading
// and saving again gives the same bytes, with and without the optimizer state.
TEST(ModelSave, IndexHeavyModelResavesByteForByte) {
  SmallNet net = makeSmallNet(64, 64, 6'000, 0.02F);
  net.model->trainOnBatch({sparseTensor({{1}, {2, 3}}, 64)}, {sparseTensor({{3}, {4}}, 6'000)});
  net.model->updateParameters(0.01F);
  lumora::test::TempDir dir;
  const std::string path = dir.path() + "/model.bin";
  const std::string again = dir.path() + "/again.bin";
  for (bool with_optimizer : {false, true}) {
    if (with_optimizer) {
      net.model->checkpoint(path, false);
    } else {
      net.model->save(path, false);
    }
    const std::string bytes = readFile(path);
    auto loaded = Model::load(path);
    if (with_optimizer) {
      loaded->checkpoint(again, false);
    } else {
      loaded->save(again, false);
    }
    EXPECT_EQ(readFile(again), bytes) << with_optimizer;
  }
}

TEST(ModelSave, SharedOpStaysShared) {
  auto in = ops::Input::make(4);
  auto shared = ops::FullyConnected::make(4, 4, 1.0F, "relu");
  auto out = ops::FullyConnected::make(3, 4, 1.0F, "softmax")->apply(shared->apply(shared->apply(in)));
  auto model = Model::make({in}, {out},
                           {loss::CategoricalCrossEntropy::make(out, ops::Input::make(3))});
  std::stringstream stream;
  model->saveStream(stream);
  auto loaded = Model::loadStream(stream);
  EXPECT_EQ(loaded->ops().size(), 2U);
  EXPECT_EQ(loaded->computationOrder()[0]->op(), loaded->computationOrder()[1]->op());
}

TEST(ModelSave, RejectsOtherClassVersion) {
  SmallNet net = trainedNet();
  std::stringstream stream;
  net.model->saveStream(stream);
  std::string bytes = stream.str();
  bytes[0] = 4;
  auto cut = [](std::string v) { return v.substr(0, v.find('+')); };
  std::istringstream in(bytes);
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { Model::loadStream(in); },
      "The model you are loading is not compatible with the current version of lumora (v" +
          cut(libraryVersion) + "). Please downgrade to the version the model was saved with (v" +
          cut(libraryVersion) + ")");
}

TEST(ModelSave, FailedSaveKeepsOldFile) {
  lumora::test::TempDir dir;
  const std::string path = dir.path() + "/model.bin";
  SmallNet net = trainedNet();
  net.model->save(path, false);
  const std::string before = readFile(path);

  auto in = ops::Input::make(4);
  auto out = Computation::make(StubOp::make(3, 3), {in});
  auto unsaveable =
      Model::make({in}, {out}, {loss::CategoricalCrossEntropy::make(out, ops::Input::make(3))});
  EXPECT_ANY_THROW(unsaveable->save(path, false));
  EXPECT_EQ(readFile(path), before);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    files++;
  }
  EXPECT_EQ(files, 1U);
}

TEST(ModelSave, TruncatedOrCorruptRecordsFail) {
  SmallNet net = trainedNet();
  std::stringstream stream;
  net.model->saveStream(stream);
  const std::string bytes = stream.str();
  for (int point = 1; point <= 20; point++) {
    std::istringstream in(bytes.substr(0, bytes.size() * point / 21));
    EXPECT_THROW(Model::loadStream(in), std::runtime_error) << "cut at " << point;
  }
}

TEST(ModelSave, InputWiderThanItsLayerIsRefused) {
  SmallNet net = trainedNet();
  std::stringstream stream;
  net.model->saveStream(stream);
  std::string bytes = stream.str();
  // The input op's body is its name, then its dim: widen the input past the layer's 8 rows.
  const std::string name = net.input->op()->name();
  const size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  const uint32_t wide = 100;
  std::memcpy(bytes.data() + at + name.size(), &wide, sizeof(wide));
  std::istringstream in(bytes);
  EXPECT_THROW(Model::loadStream(in), std::runtime_error);
}

// Such a file used to load, and then fail at every training step and sparse prediction.
TEST(ModelSave, LayerWithNoActiveNeuronIsRefused) {
  SmallNet net = trainedNet();
  std::stringstream stream;
  net.model->saveStream(stream);
  std::string bytes = stream.str();
  // The output layer's body starts with dim 20, input_dim 16 and sparse_dim 10 (u64 each).
  const uint64_t shape[] = {20, 16, 10};
  const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(shape), sizeof(shape)));
  ASSERT_NE(at, std::string::npos);
  const uint64_t none = 0;
  std::memcpy(bytes.data() + at + 2 * sizeof(uint64_t), &none, sizeof(none));
  std::istringstream in(bytes);
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { Model::loadStream(in); },
      "Unable to load FullyConnected: op " + net.output_op->name() +
          " of dim 20 has no active neuron at sparsity 0.5.");
}

TEST(ModelSave, CorruptBytesLoadOrFailCleanly) {
  SmallNet net = trainedNet();
  net.model->shouldSaveOptimizer(true);
  std::stringstream stream;
  net.model->saveStream(stream);
  const std::string bytes = stream.str();
  // Random bytes, random words and single-bit words (counts and ids turned huge) at random
  // places: every load either yields a model or raises std::runtime_error.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 600; trial++) {
    std::string mutated = bytes;
    const size_t pos = rng() % mutated.size();
    const uint32_t word = trial % 2 == 0 ? static_cast<uint32_t>(rng()) : 1U << (rng() % 32);
    const size_t width = trial % 3 == 0 ? 1 : 4;
    for (size_t k = 0; k < width && pos + k < mutated.size(); k++) {
      mutated[pos + k] = static_cast<char>(word >> (8 * k));
    }
    std::istringstream in(mutated);
    try {
      Model::loadStream(in);
    } catch (const std::runtime_error&) {
    }
  }
}

// Dense layers, so that both models pick the same neurons and only the optimizer state differs;
// one sample per batch, so that no two threads add into a gradient in either order.
SmallNet trainedDenseNet() {
  SmallNet net = makeSmallNet(8, 16, 6);
  for (int step = 0; step < 3; step++) {
    net.model->trainOnBatch({sparseTensor({{2, 3}}, 8)}, {sparseTensor({{4}}, 6)});
    net.model->updateParameters(0.01F);
  }
  return net;
}

std::vector<float> paramsAfterOneMoreStep(const model::ModelPtr& model) {
  model->trainOnBatch({sparseTensor({{2, 7}}, 8)}, {sparseTensor({{1}}, 6)});
  model->updateParameters(0.01F);
  return model->getFlattenedParameters();
}

TEST(ModelSave, CheckpointKeepsExactAdamState) {
  lumora::test::TempDir dir;
  SmallNet net = trainedDenseNet();
  net.model->checkpoint(dir.path() + "/checkpoint.bin", false);
  net.model->save(dir.path() + "/saved.bin", false);
  auto resumed = Model::load(dir.path() + "/checkpoint.bin");
  auto restarted = Model::load(dir.path() + "/saved.bin");
  EXPECT_EQ(resumed->getFlattenedParameters(), net.model->getFlattenedParameters());

  const std::vector<float> expected = paramsAfterOneMoreStep(net.model);
  EXPECT_EQ(paramsAfterOneMoreStep(resumed), expected);
  // Without its moments the first step of the saved model is a full-size Adam step.
  EXPECT_NE(paramsAfterOneMoreStep(restarted), expected);
}

std::vector<bool> optimizersAllocated(const model::ModelPtr& model) {
  std::vector<bool> allocated;
  for (const auto& op : model->ops()) {
    if (auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(op)) {
      allocated.push_back(fc->kernel()->optimizerAllocated());
    }
  }
  return allocated;
}

TEST(ModelSave, AdamStateIsAllocatedByTheFirstTrainingStepOnly) {
  lumora::test::TempDir dir;
  SmallNet net = makeSmallNet(8, 16, 20, 0.5F);
  EXPECT_EQ(optimizersAllocated(net.model), std::vector<bool>(2, false));
  // A checkpoint of a model that never trained holds zeroed moments, as when they were allocated.
  net.model->checkpoint(dir.path() + "/deferred.bin", false);
  EXPECT_EQ(optimizersAllocated(net.model), std::vector<bool>(2, false));
  net.hidden_op->kernel()->initOptimizer();
  net.output_op->kernel()->initOptimizer();
  net.model->checkpoint(dir.path() + "/allocated.bin", false);
  EXPECT_EQ(readFile(dir.path() + "/deferred.bin"), readFile(dir.path() + "/allocated.bin"));

  // Loaded without its moments and only predicting, a model holds none; training allocates them
  // and steps exactly as the model it was saved from.
  net.model->save(dir.path() + "/saved.bin", false);
  auto loaded = Model::load(dir.path() + "/saved.bin");
  auto reference = Model::load(dir.path() + "/saved.bin");
  for (const auto& op : reference->ops()) {
    if (auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(op)) {
      fc->kernel()->initOptimizer();
    }
  }
  for (const model::ModelPtr& model : {loaded, reference}) {
    model->forward({sparseTensor({{1}, {2, 3}}, 8)}, /* use_sparsity= */ false);
  }
  EXPECT_EQ(optimizersAllocated(loaded), std::vector<bool>(2, false));
  // One sample per batch: the gradients of several samples add up in thread order.
  for (const model::ModelPtr& model : {loaded, reference}) {
    model->trainOnBatch({sparseTensor({{2, 3}}, 8)}, {sparseTensor({{4}}, 20)});
    model->updateParameters(0.01F);
  }
  EXPECT_EQ(optimizersAllocated(loaded), std::vector<bool>(2, true));
  EXPECT_EQ(loaded->getFlattenedParameters(), reference->getFlattenedParameters());
}

TEST(ModelSave, StreamSaveFollowsLastFileSave) {
  lumora::test::TempDir dir;
  const std::string path = dir.path() + "/model.bin";
  SmallNet net = trainedDenseNet();
  for (bool with_optimizer : {true, false, true}) {
    if (with_optimizer) {
      net.model->checkpoint(path, false);
    } else {
      net.model->save(path, false);
    }
    std::stringstream stream;
    net.model->saveStream(stream);
    EXPECT_EQ(stream.str(), readFile(path)) << "after " << (with_optimizer ? "checkpoint" : "save");
  }
}

}  // namespace
}  // namespace lumora::tarn::nn::test
