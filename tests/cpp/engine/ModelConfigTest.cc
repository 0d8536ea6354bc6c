/*
 * Tests buildModelFromConfig, which turns a JSON document of inputs, nodes, output and loss into a
 * model. Each node setting may be a literal, a reference {"param_name"} into a ParameterMap, or a
 * choice {"param_name", "param_options"} keyed by a string parameter. Every case starts from
 * makeConfig's one-node document, patches it, builds against one input of dimension 16, then
 * checks either the exact invalid_argument message or the ops, kernels and samplers of the result.
 * Nodes resolve in array order and names may be reused. The last tests cover the position-keyed
 * XOR scrambling of stored config files and reading them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/RandomSampler.h"
#include "lumora/engine/nn/loss/BinaryCrossEntropy.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/ops/Embedding.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/RobeZ.h"
#include "lumora/hashtable/SampledHashTable.h"

namespace lumora::tarn::nn::model {
namespace {

using nlohmann::json;
using tarn::nn::model::ParameterMap;
using test::expectThrowsMessage;

// The dimension of the single input, "in".
constexpr uint32_t kInputDim = 16;

/**
 * A one-node document: "in" (dim 16) → fully connected "fc" (8 relu neurons) → categorical cross
 * entropy. `node_patch` and then `config_patch` are applied as JSON merge patches, so a null
 * member removes a key and an array replaces the whole array.
 */
json makeConfig(const std::string& node_patch = "{}", const std::string& config_patch = "{}") {
  json node = {{"name", "fc"}, {"type", "fully_connected"}, {"predecessor", "in"},
               {"dim", 8},     {"sparsity", 1.0},           {"activation", "relu"}};
  node.merge_patch(json::parse(node_patch));
  json config = {{"inputs", {"in"}},
                 {"nodes", json::array({node})},
                 {"output", "fc"},
                 {"loss", "CategoricalCrossEntropyLoss"}};
  config.merge_patch(json::parse(config_patch));
  return config;
}

// The config's "inputs" list must hold as many names as this one-element list of dims.
ModelPtr build(const json& config, const ParameterMap& params = {},
               bool add_extra_label_input = false) {
  return buildModelFromConfig(config, params, {kInputDim}, add_extra_label_input);
}

// The op of the first output computation; a failed cast is recorded as a test failure and null is
// returned.
std::shared_ptr<ops::FullyConnected> outputFullyConnected(const ModelPtr& model) {
  auto op = std::dynamic_pointer_cast<ops::FullyConnected>(model->outputs().at(0)->op());
  EXPECT_NE(op, nullptr);
  return op;
}

// A choice: the string parameter "size" picks an option, whose value becomes the dim; "fraction"
// and "negative" exist to exercise truncation and the range check.
const std::string kChoice =
    R"({"dim": {"param_name": "size", "param_options": {"small": 64, "large": 512,
                                                        "fraction": 12.7, "negative": -1}}})";

// Each getter takes the key and a type name that is used only in its error message.
TEST(ParameterMap, TypedLookups) {
  ParameterMap params{{"flag", true},
                      {"count", 7U},
                      {"rate", 0.5F},
                      {"name", std::string("x")},
                      {"grams", std::vector<int32_t>{1, -2}}};
  EXPECT_TRUE(params.getBool("flag", "boolean"));
  EXPECT_EQ(params.getInteger("count", "integer"), 7U);
  EXPECT_EQ(params.getFloat("rate", "float"), 0.5F);
  EXPECT_EQ(params.getString("name", "string"), "x");
  EXPECT_EQ(params.getIntegerList("grams", "List[int]"), (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(params.getInteger("absent", "integer", 3U), 3U);

  // A stored value of another kind fails even when a default is given.
  expectThrowsMessage<std::invalid_argument>([&] { params.getBool("count", "boolean", false); },
                                             "Expected parameter 'count' to have type boolean.");
  expectThrowsMessage<std::invalid_argument>([&] { params.getIntegerList("count", "List[int]"); },
                                             "Expected parameter 'count' to have type List[int].");
  // A key that is absent and has no default gets its own error.
  expectThrowsMessage<std::invalid_argument>([&] { params.getFloat("absent", "float"); },
                                             "No value specified for parameter 'absent'.");

  // set replaces the value's kind, so the same key now reads back as a string.
  params.set("count", std::string("seven"));
  EXPECT_EQ(params.getString("count", "string"), "seven");
  EXPECT_FALSE(params.contains("absent"));
}

// One config that must fail: patches for the node and for the document, the parameters, and the
// exact message.
struct ErrorCase {
  const char* label;
  std::string node_patch;
  std::string config_patch;
  ParameterMap params;
  std::string message;
};

TEST(ModelConfig, RejectsBadConfigurations) {
  // dim accepts integers from 0 to 4294967295, and the message ends with the value found.
  const std::string range = "' to be an integer between 0 and 4294967295, but found ";
  const std::string literal_message =
      "Expected an object containing the user input parameter name if parameter '";
  const std::string sampling_message =
      "Parameter 'sampling_config' must be a string 'random' indicating random sampling is used, "
      "or a string 'experimental_autotune' indicating experimental DWTA autotuner is used, or an "
      "object providing sampling parameters.";
  // JSON number kinds matter: integer 1 for sparsity and 128.0 for dim are both rejected as
  // literals, since sparsity needs a float and dim an integer.
  const std::vector<ErrorCase> cases = {
      {"integer sparsity",
       R"({"sparsity": 1})",
       "{}",
       {},
       literal_message + "sparsity' is not specified as a literal."},
      {"float dim",
       R"({"dim": 128.0})",
       "{}",
       {},
       literal_message + "dim' is not specified as a literal."},
      {"missing option",
       R"({"dim": {"param_name": "output_dim"}})",
       "{}",
       {},
       "No value specified for parameter 'output_dim'."},
      {"unknown choice",
       kChoice,
       "{}",
       {{"size", std::string("huge")}},
       "Expect object to contain key 'huge'."},
      // The option that selects a choice must be a string even for an integer setting.
      {"integer choice option",
       kChoice,
       "{}",
       {{"size", 64U}},
       "Expected parameter 'size' to have type string."},
      {"bool option of another kind",
       R"({"use_bias": {"param_name": "bias"}})",
       "{}",
       {{"bias", 1U}},
       "Expected parameter 'bias' to have type boolean."},
      {"param_name not a string",
       R"({"dim": {"param_name": 3}})",
       "{}",
       {},
       "Expected 'param_name' to be a string."},
      {"param_options not an object",
       R"({"dim": {"param_name": "size", "param_options": [64]}})",
       "{}",
       {{"size", std::string("small")}},
       "Expected 'param_options' to be an object."},
      {"missing dim", R"({"dim": null})", "{}", {}, "Expect object to contain key 'dim'."},
      {"negative dim", R"({"dim": -1})", "{}", {}, "Expected 'dim" + range + "-1."},
      {"dim above u32",
       R"({"dim": 5000000000})",
       "{}",
       {},
       "Expected 'dim" + range + "5000000000."},
      {"negative chosen dim",
       kChoice,
       "{}",
       {{"size", std::string("negative")}},
       "Expected 'dim" + range + "-1."},
      {"dwta without hashes_per_table",
       R"({"sparsity": 0.5, "sampling_config": {"num_tables": 4}})",
       "{}",
       {},
       "Expect object to contain key 'hashes_per_table'."},
      {"unknown sampling string", R"({"sampling_config": "lsh"})", "{}", {}, sampling_message},
      {"numeric sampling", R"({"sampling_config": 3})", "{}", {}, sampling_message},
      {"unknown predecessor", R"({"predecessor": "fc2"})", "{}", {}, "Could not find node 'fc2'."},
      {"unknown node type", R"({"type": "conv"})", "{}", {}, "Found unsupported node type 'conv'."},
      {"node not an object", "{}", R"({"nodes": [3]})", {}, "Node config must be an json object."},
      {"unknown output", "{}", R"({"output": "nope"})", {}, "Could not find node 'nope'."},
      {"unknown loss",
       "{}",
       R"({"loss": "MSE"})",
       {},
       "Invalid loss function 'MSE' provided in model config."},
      {"more names than dims",
       "{}",
       R"({"inputs": ["in", "other"]})",
       {},
       "Expected inputs to be an array of input names of equal size to the number of input dims "
       "provided to the model."},
      {"input name not a string",
       "{}",
       R"({"inputs": [3]})",
       {},
       "Expect inputs to be an array of strings."},
      {"nodes not an array", "{}", R"({"nodes": {}})", {}, "Expected 'nodes' to be an array."},
  };
  // Each case patches a fresh copy of the base document, so the cases do not affect each other.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    json config = makeConfig(c.node_patch, c.config_patch);
    expectThrowsMessage<std::invalid_argument>([&] { build(config, c.params); }, c.message);
  }
}

// Nodes resolve in array order, so a predecessor defined later is not yet known.
TEST(ModelConfig, ForwardReferenceFails) {
  json config = makeConfig();
  config["nodes"] = json::parse(R"([
    {"name": "fc1", "type": "fully_connected", "predecessor": "fc2", "dim": 8, "sparsity": 1.0,
     "activation": "relu"},
    {"name": "fc2", "type": "fully_connected", "predecessor": "in", "dim": 8, "sparsity": 1.0,
     "activation": "relu"}])");
  config["output"] = "fc1";
  expectThrowsMessage<std::invalid_argument>([&] { build(config); }, "Could not find node 'fc2'.");
}

struct ValueCase {
  const char* label;
  std::string node_patch;
  ParameterMap params;
  uint32_t dim;
  float sparsity;
  bool use_bias;
};

TEST(ModelConfig, ResolvesLiteralsReferencesAndChoices) {
  // Each case yields the fc node's dim, sparsity and bias; the "fraction" option's 12.7 becomes
  // 12.
  const std::vector<ValueCase> cases = {
      {"literals", "{}", {}, 8, 1.0F, true},
      {"reference",
       R"({"dim": {"param_name": "output_dim"}})",
       {{"output_dim", 10U}},
       10,
       1.0F,
       true},
      {"choice", kChoice, {{"size", std::string("large")}}, 512, 1.0F, true},
      {"floating-point choice truncates",
       kChoice,
       {{"size", std::string("fraction")}},
       12,
       1.0F,
       true},
      {"float and string references",
       R"({"sparsity": {"param_name": "s"}, "activation": {"param_name": "a"},
           "sampling_config": "random"})",
       {{"s", 0.25F}, {"a", std::string("softmax")}},
       8,
       0.25F,
       true},
      {"literal use_bias", R"({"use_bias": false})", {}, 8, 1.0F, false},
      {"referenced use_bias",
       R"({"use_bias": {"param_name": "bias"}})",
       {{"bias", false}},
       8,
       1.0F,
       false},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    ModelPtr model = build(makeConfig(c.node_patch), c.params);
    auto fc = outputFullyConnected(model);
    EXPECT_EQ(fc->dim(), c.dim);
    EXPECT_EQ(fc->kernel()->sparsity(), c.sparsity);
    EXPECT_EQ(fc->kernel()->useBias(), c.use_bias);
    // No case sets the rebuild periods, so these are the values used when none is given.
    EXPECT_EQ(fc->rebuildHashTablesPeriod(), 4U);
    EXPECT_EQ(fc->reconstructHashFunctionsPeriod(), 100U);
  }
}

// The loss name is matched without regard to case, and the base document gives exactly one loss.
TEST(ModelConfig, LossNamesIgnoreCase) {
  ModelPtr categorical = build(makeConfig());
  EXPECT_EQ(categorical->losses().size(), 1U);
  ModelPtr binary = build(makeConfig("{}", R"({"loss": "BINARYcrossentropyLoss"})"));
  EXPECT_NE(std::dynamic_pointer_cast<loss::BinaryCrossEntropy>(binary->losses().at(0)), nullptr);
}

TEST(ModelConfig, SamplingConfigs) {
  // Builds the one-node model with `node_patch` and returns the fc kernel's neuron index, which is
  // the sampler chosen by sampling_config.
  auto index_of = [](const std::string& node_patch) {
    return outputFullyConnected(build(makeConfig(node_patch)))->kernel()->neuronIndex();
  };
  EXPECT_NE(std::dynamic_pointer_cast<RandomSampler>(index_of(R"({"sparsity": 0.5,
                                                                   "sampling_config": "random"})")),
            nullptr);
  // The experimental rule for 8 neurons at half sparsity: 4 tables (the default rule gives 256).
  auto autotuned = std::dynamic_pointer_cast<LshIndex>(
      index_of(R"({"sparsity": 0.5, "sampling_config": "experimental_autotune"})"));
  ASSERT_NE(autotuned, nullptr);
  EXPECT_EQ(autotuned->hashTable()->numTables(), 4U);

  // An explicit sampling object, whose members go through the same resolution; here permutations
  // comes from parameter "p".
  json config = makeConfig(R"({"sparsity": 0.5,
      "sampling_config": {"num_tables": 3, "hashes_per_table": 1, "range_pow": 3, "binsize": 8,
                          "reservoir_size": 4, "permutations": {"param_name": "p"}}})");
  auto fc = outputFullyConnected(build(config, {{"p", 2U}}));
  auto index = std::dynamic_pointer_cast<LshIndex>(fc->kernel()->neuronIndex());
  ASSERT_NE(index, nullptr);
  // num_tables is used as given.
  EXPECT_EQ(index->hashTable()->numTables(), 3U);
}

// A name entered twice: nodes between the two entries see the first, nodes after see the second.
TEST(ModelConfig, LaterNameReplacesEarlier) {
  json config = makeConfig();
  config["nodes"] = json::parse(R"([
    {"name": "a", "type": "fully_connected", "predecessor": "in", "dim": 5, "sparsity": 1.0,
     "activation": "relu"},
    {"name": "b", "type": "fully_connected", "predecessor": "a", "dim": 6, "sparsity": 1.0,
     "activation": "relu"},
    {"name": "a", "type": "fully_connected", "predecessor": "in", "dim": 7, "sparsity": 1.0,
     "activation": "relu"},
    {"name": "c", "type": "fully_connected", "predecessor": "a", "dim": 9, "sparsity": 1.0,
     "activation": "softmax"}])");
  // b is defined between the two "a" entries and c after both, so their predecessors have dims 5
  // and 7.
  config["output"] = "b";
  EXPECT_EQ(build(config)->outputs().at(0)->inputs().at(0)->dim(), 5U);
  config["output"] = "c";
  EXPECT_EQ(build(config)->outputs().at(0)->inputs().at(0)->dim(), 7U);
}

TEST(ModelConfig, ExtraLabelInput) {
  // The extra label input shows up as the largest uint32 value among labelDims.
  static constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  auto has_extra = [](const ModelPtr& model) {
    std::vector<uint32_t> dims = model->labelDims();
    return std::find(dims.begin(), dims.end(), kMax) != dims.end();
  };
  EXPECT_FALSE(has_extra(build(makeConfig())));
  ModelPtr model = build(makeConfig(), {}, /* add_extra_label_input= */ true);
  EXPECT_TRUE(has_extra(model));
  // One label for the loss plus the extra one.
  EXPECT_EQ(model->labels().size(), 2U);
}

TEST(ModelConfig, EmbeddingAndRobeZNodes) {
  // fc now reads from "hidden", which is inserted first so it is defined before fc uses it.
  json config = makeConfig(R"({"predecessor": "hidden"})");
  config["nodes"].insert(config["nodes"].begin(), json::parse(R"({"name": "hidden",
      "type": "embedding", "predecessor": "in", "dim": 6, "activation": "relu",
      "use_bias": false})"));
  ComputationPtr hidden = build(config)->outputs().at(0)->inputs().at(0);
  auto embedding = std::dynamic_pointer_cast<ops::Embedding>(hidden->op());
  ASSERT_NE(embedding, nullptr);
  EXPECT_EQ(embedding->dim(), 6U);
  EXPECT_FALSE(embedding->useBias());

  const std::string robez = R"({"name": "hidden", "type": "robez", "predecessor": "in",
      "num_embedding_lookups": 2, "lookup_size": 4, "log_embedding_block_size": 10,
      "reduction": {"param_name": "reduction"}})";
  // Replaces the embedding with a RobeZ node whose reduction comes from a parameter.
  config["nodes"][0] = json::parse(robez);
  hidden = build(config, {{"reduction", std::string("sum")}})->outputs().at(0)->inputs().at(0);
  auto sum = std::dynamic_pointer_cast<ops::RobeZ>(hidden->op());
  ASSERT_NE(sum, nullptr);
  // With sum reduction, 2 lookups of size 4 give dim 8 and no token count.
  EXPECT_EQ(sum->dim(), 8U);
  EXPECT_EQ(sum->kernel().numTokensPerInput(), std::nullopt);

  // With concat and 3 tokens per input, the dim grows to 3 × 8 = 24.
  config["nodes"][0]["num_tokens_per_input"] = 3;
  hidden = build(config, {{"reduction", std::string("concat")}})->outputs().at(0)->inputs().at(0);
  auto concat = std::dynamic_pointer_cast<ops::RobeZ>(hidden->op());
  ASSERT_NE(concat, nullptr);
  EXPECT_EQ(concat->kernel().numTokensPerInput(), std::optional<uint64_t>(3));
  EXPECT_EQ(concat->dim(), 24U);
}

// Stored files are keyed by position: a 250-byte file uses key bytes 0-99 twice and 0-49 again.
TEST(ModelConfig, ScrambledFileReadsBack) {
  std::string text;
  for (int i = 0; i < 250; i++) {
    // The letters cycle with period 23, so the text has no period of 100, and any 100-byte repeat
    // in the XOR must come from the key.
    text.push_back(static_cast<char>('a' + i % 23));
  }
  std::string stored = unscrambleModelConfig(text);  // XOR: scrambling is the same step
  ASSERT_EQ(stored.size(), text.size());
  EXPECT_NE(stored, text);
  // Covers i from 0 to 149, which is every byte that has a partner 100 bytes later.
  for (size_t i = 0; i + 100 < text.size(); i++) {
    EXPECT_EQ(stored[i] ^ text[i], stored[i + 100] ^ text[i + 100]) << "byte " << i;
  }

  test::TempDir dir;
  std::string path = dir.file("model.config");
  std::ofstream(path, std::ios::binary) << stored;
  // Loading unscrambles, so the file reads back as the original text.
  EXPECT_EQ(loadModelConfigFile(path), text);

  expectThrowsMessage<std::runtime_error>([&] { loadModelConfigFile(dir.file("absent")); },
                                          "Unable to open input file '" + dir.file("absent") + "'");
}

// A plain JSON file unscrambles into bytes that are not JSON; the parser's message quoted them.
TEST(ModelConfig, ParsesOnlyStoredFiles) {
  // A minimal config document, written scrambled to "stored" and as-is to "plain".
  const std::string text = R"({"inputs": ["input"], "nodes": []})";
  test::TempDir dir;
  std::ofstream(dir.file("stored"), std::ios::binary) << unscrambleModelConfig(text);
  std::ofstream(dir.file("plain"), std::ios::binary) << text;
  // An empty file, which is rejected with the same message as the plain one.
  std::ofstream(dir.file("empty"), std::ios::binary);

  // Only the scrambled file parses, and it gives the same JSON as the text.
  EXPECT_EQ(parseModelConfigFile(dir.file("stored")), json::parse(text));
  for (const std::string name : {"plain", "empty"}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { parseModelConfigFile(dir.file(name)); },
        "The file '" + dir.file(name) + "' is not a model configuration file of this library.");
  }
  // A missing file fails at opening with a runtime_error, not with the format message.
  expectThrowsMessage<std::runtime_error>([&] { parseModelConfigFile(dir.file("absent")); },
                                          "Unable to open input file '" + dir.file("absent") + "'");
}

}  // namespace
}  // namespace lumora::tarn::nn::model
