/*
 * Tests the default automl model builder. It checks the output sparsity chosen from the class
 * count, how the options map shapes the hidden embedding and output layer, and refusal of
 * deprecated or mistyped options. It also checks building from a configuration file, including a
 * check that the file's output width equals the class count. The remaining tests verify that a
 * replacement model matches inputs, output and labels, and detect a single fully connected softmax
 * output. writeConfig runs its JSON through nn::model::unscrambleModelConfig before writing it,
 * and the tests then pass the path to buildModel or modelFromConfigFile.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/automl/model/default_model.h"
#include "lumora/engine/layers/ActivationFunction.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/ops/Embedding.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"

namespace lumora::automl::axm {
namespace {

namespace nn = tarn::nn;
using lumora::test::expectThrowsMessage;

// expectThrowsMessage compares the whole message, so this text must match the thrown one character
// for character.
constexpr const char* kDeprecatedBias =
    "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'.";

/// A scrambled configuration file: features -> one fully connected softmax output of `dim`.
std::string writeConfig(const lumora::test::TempDir& dir, const std::string& name,
                        const std::string& dim) {
  // dim is spliced in as raw JSON. Callers pass either a literal width such as 12 or an object
  // such as {"param_name": "output_dim"}, which BadOptionsAreRefused shows resolving to the class
  // count of 10.
  const std::string config =
      R"({"inputs": ["features"], "nodes": [{"name": "output", "type": "fully_connected",
          "predecessor": "features", "dim": )" +
      dim + R"(, "sparsity": 1.0, "activation": "softmax"}],
          "output": "output", "loss": "CategoricalCrossEntropyLoss"})";
  const std::string path = dir.file(name);
  // Binary mode writes the bytes without newline translation.
  std::ofstream(path, std::ios::binary) << nn::model::unscrambleModelConfig(config);
  return path;
}

std::shared_ptr<nn::ops::FullyConnected> outputOp(const ModelPtr& model) {
  // Returns null when the first output's op is not fully connected, so callers assert on it before
  // use.
  return std::dynamic_pointer_cast<nn::ops::FullyConnected>(model->outputs().at(0)->op());
}

TEST(DefaultModel, OutputSparsityFollowsTheNumberOfClasses) {
  // Pairs sit on both sides of each step: 449 keeps 1.0 while 450 drops to 0.2, and 899 stays 0.2
  // while 900 drops to 0.1. From 20000 classes up to 5000000 the value stays at 0.005.
  const std::vector<std::pair<uint32_t, float>> cases = {
      {1, 1.0F},      {449, 1.0F},    {450, 0.2F},    {899, 0.2F},      {900, 0.1F},
      {1800, 0.05F},  {4000, 0.02F},  {10000, 0.01F}, {20000, 0.005F},  {999999, 0.005F},
      {5000000, 0.005F}};
  for (const auto& [dim, sparsity] : cases) {
    EXPECT_EQ(autotuneOutputSparsity(dim), sparsity) << dim;
  }
}

TEST(DefaultModel, OptionsShapeTheNetwork) {
  const ParameterMap options = {{"embedding_dimension", 128U}, {"use_tanh", true}};
  // 50 input features and 3 classes. With no config path, the network is built from options.
  ModelPtr model = buildModel(50, 3, options, std::nullopt, /* sigmoid_bce= */ false,
                              /* extra_label= */ false);
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{50});
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{3});
  auto output = outputOp(model);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->dim(), 3);
  // The output layer's input width equals embedding_dimension, which shows it reads the hidden
  // embedding directly.
  EXPECT_EQ(output->inputDim(), 128);
  auto hidden =
      std::dynamic_pointer_cast<nn::ops::Embedding>(model->outputs()[0]->inputs().at(0)->op());
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->dim(), 128);
  EXPECT_EQ(hidden->activation(), tarn::ActivationFunction::Tanh);
  EXPECT_TRUE(hidden->useBias());
  EXPECT_TRUE(hasSoftmaxOutput(model));

  // With no embedding_dimension or use_tanh, the hidden layer falls back to 512 units and ReLU.
  // sigmoid_bce switches the output to Sigmoid, and extra_label appends a second label dimension
  // of uint32 max.
  ModelPtr plain = buildModel(50, 2, {{"hidden_bias", false}, {"output_bias", false}},
                              std::nullopt, /* sigmoid_bce= */ true, /* extra_label= */ true);
  EXPECT_EQ(plain->labelDims(),
            (std::vector<uint32_t>{2, std::numeric_limits<uint32_t>::max()}));
  auto plain_hidden =
      std::dynamic_pointer_cast<nn::ops::Embedding>(plain->outputs()[0]->inputs().at(0)->op());
  EXPECT_EQ(plain_hidden->dim(), 512);
  EXPECT_EQ(plain_hidden->activation(), tarn::ActivationFunction::ReLU);
  EXPECT_FALSE(plain_hidden->useBias());
  EXPECT_EQ(outputOp(plain)->kernel()->getActivationFunction(), tarn::ActivationFunction::Sigmoid);
  EXPECT_FALSE(hasSoftmaxOutput(plain));
}

TEST(DefaultModel, BadOptionsAreRefused) {
  lumora::test::TempDir dir;
  // Both values are refused, so the presence of the use_bias key alone is the error.
  for (bool value : {false, true}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { buildModel(50, 2, {{"use_bias", value}}, std::nullopt, false, false); },
        kDeprecatedBias);
  }
  expectThrowsMessage<std::invalid_argument>(
      [&] { buildModel(50, 2, {{"use_tanh", 1U}}, std::nullopt, false, false); },
      "Expected parameter 'use_tanh' to have type bool.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { buildModel(50, 2, {{"embedding_dimension", true}}, std::nullopt, false, false); },
      "Expected parameter 'embedding_dimension' to have type integer.");

  // A configuration file takes the place of the options, which are then not read.
  const std::string config = writeConfig(dir, "fc.json", R"({"param_name": "output_dim"})");
  // The use_bias entry would throw if the options were read, so building without an error shows
  // the config path bypasses them. The output width of 10 comes from the class count.
  ModelPtr configured = buildModel(50, 10, {{"use_bias", false}}, config, false, false);
  EXPECT_EQ(configured->inputDims(), std::vector<uint32_t>{50});
  EXPECT_EQ(outputOp(configured)->dim(), 10);
}

// Labels of output_dim classes would index past a narrower configured output.
TEST(DefaultModel, ConfiguredModelsMustHaveOneOutputOfTheClassCount) {
  lumora::test::TempDir dir;
  const std::string config = writeConfig(dir, "fc12.json", "12");
  expectThrowsMessage<std::invalid_argument>(
      [&] { modelFromConfigFile({50}, 10, config, false); },
      "The model configuration must have a single output of dimension 10.");
  // The same file passes once the class count equals the configured width of 12.
  EXPECT_EQ(outputOp(modelFromConfigFile({50}, 12, config, false))->dim(), 12);
}

TEST(DefaultModel, ReplacementModelsMustMatchInputsOutputAndLabels) {
  ModelPtr current = defaultModel(100, 4, 3, false, false, true, true, false);
  // The replacement differs in the second argument and four flags yet is accepted, so none of
  // these take part in the check.
  verifyCanSetModel(current, defaultModel(100, 8, 3, true, true, false, false, false));

  // Each case changes one argument from current: the first (100 to 200), the third (3 to 4), or
  // the last flag. Each such change must name the matching mismatch.
  const std::vector<std::pair<ModelPtr, std::string>> cases = {
      {defaultModel(200, 4, 3, false, false, true, true, false),
       "Input dim mismatch in set_model."},
      {defaultModel(100, 4, 4, false, false, true, true, false),
       "Output dim mismatch in set_model."},
      {defaultModel(100, 4, 3, false, false, true, true, true), "Label dim mismatch in set_model."},
  };
  for (const auto& [replacement, message] : cases) {
    expectThrowsMessage<std::invalid_argument>([&] { verifyCanSetModel(current, replacement); },
                                               message);
  }
}

TEST(DefaultModel, SoftmaxOutputNeedsASingleFullyConnectedSoftmaxOutput) {
  EXPECT_TRUE(hasSoftmaxOutput(defaultModel(10, 4, 2, false, false, true, true, false)));
  // Setting the fourth argument is enough to make the check fail for a model otherwise built the
  // same way.
  EXPECT_FALSE(hasSoftmaxOutput(defaultModel(10, 4, 2, true, false, true, true, false)));

  // Two fully connected softmax outputs over the same input still fail, so exactly one output is
  // required, not merely one softmax layer.
  auto input = nn::ops::Input::make(10);
  auto first = nn::ops::FullyConnected::make(2, 10, 1.0F, "softmax")->apply(input);
  auto second = nn::ops::FullyConnected::make(2, 10, 1.0F, "softmax")->apply(input);
  auto two_outputs = nn::model::Model::make(
      {input}, {first, second},
      {nn::loss::CategoricalCrossEntropy::make(first, nn::ops::Input::make(2)),
       nn::loss::CategoricalCrossEntropy::make(second, nn::ops::Input::make(2))});
  EXPECT_FALSE(hasSoftmaxOutput(two_outputs));
}

}  // namespace
}  // namespace lumora::automl::axm
