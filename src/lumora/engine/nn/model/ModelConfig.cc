/*
 * Turns a JSON model description into a model. `buildModelFromConfig` first enters the input
 * computations into a name table, then builds each node in document order, linking it to an
 * earlier entry by its "predecessor" name, and finally attaches a loss against a new label input.
 * Each node setting is either a literal of its exact JSON kind or is resolved through a
 * `ParameterMap`, by a direct reference or by a string-keyed choice, and integers are held to the
 * u32 range. Stored configuration files are read whole and XORed with a 100-byte key, which is
 * decoded once from the build setting, before the text is parsed.
 */
#include "lumora/engine/nn/model/ModelConfig.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/engine/nn/loss/BinaryCrossEntropy.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/ops/Embedding.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/nn/ops/RobeZ.h"
#include "lumora/module/Random.h"
#include "lumora/module/file_utils.h"
#include "lumora/module/text.h"

#ifndef LUMORA_MODEL_CONFIG_KEY
#error "LUMORA_MODEL_CONFIG_KEY (200 hexadecimal digits) must be defined by the build"
#endif

namespace lumora::tarn::nn::model {

using nlohmann::json;

namespace {

// Length of the scrambling key in bytes; the build setting spells each byte as two hex digits.
constexpr size_t kKeyBytes = 100;
// sizeof on a string literal counts its terminating null, so 100 bytes need 2 * 100 + 1 = 201.
static_assert(sizeof(LUMORA_MODEL_CONFIG_KEY) == 2 * kKeyBytes + 1,
              "the model configuration key must have 200 hexadecimal digits");

// The largest accepted integer, 4294967295, held as u64 so that comparisons against 64-bit JSON
// values cannot wrap.
constexpr uint64_t kMaxInteger = std::numeric_limits<uint32_t>::max();

// Maps one hex digit to 0..15. Digits and lowercase letters are tested explicitly and any other
// character is treated as uppercase, so 'C' gives 12.
uint8_t hexValue(char digit) {
  if (digit >= '0' && digit <= '9') {
    return static_cast<uint8_t>(digit - '0');
  }
  if (digit >= 'a' && digit <= 'f') {
    return static_cast<uint8_t>(digit - 'a' + 10);
  }
  return static_cast<uint8_t>(digit - 'A' + 10);
}

// Decoded from the build setting on first use; the build has checked that it holds hexadecimal
// digits only.
const std::array<uint8_t, kKeyBytes>& scramblingKey() {
  // A function-local static, so the key is decoded on first use (C++11 makes that initialisation
  // thread-safe) and every later unscramble reuses it.
  static const std::array<uint8_t, kKeyBytes> key = [] {
    constexpr const char* kHex = LUMORA_MODEL_CONFIG_KEY;
    std::array<uint8_t, kKeyBytes> bytes{};
    for (size_t i = 0; i < kKeyBytes; i++) {
      // Two digits make one byte, high nibble first: the digits '3' and 'a' give 3 << 4 | 10 = 58.
      bytes[i] = static_cast<uint8_t>(hexValue(kHex[2 * i]) << 4 | hexValue(kHex[2 * i + 1]));
    }
    return bytes;
  }();
  return key;
}

// Returned rather than thrown, so each caller throws it itself; dump() quotes the offending JSON
// value, e.g. -1 or 5000000000.
std::invalid_argument integerRangeError(const std::string& key, const json& value) {
  return std::invalid_argument("Expected '" + key +
                               "' to be an integer between 0 and 4294967295, but found " +
                               value.dump() + ".");
}

// JSON integers arrive as signed or unsigned 64-bit values; wrapping them into u32 would turn -1
// into a huge dimension, so anything outside the range is refused.
uint32_t integerToU32(const json& value, const std::string& key) {
  // An unsigned JSON value can only leave the range from above, e.g. 5000000000 is refused.
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > kMaxInteger) {
      throw integerRangeError(key, value);
    }
    return static_cast<uint32_t>(number);
  }
  // Signed values: -1 fails the `< 0` test instead of wrapping to 4294967295.
  auto number = value.get<int64_t>();
  if (number < 0 || static_cast<uint64_t>(number) > kMaxInteger) {
    throw integerRangeError(key, value);
  }
  return static_cast<uint32_t>(number);
}

// Refuses magnitudes beyond the largest float (about 3.4e38), which would otherwise become
// infinity. Smaller values narrow with rounding, so 0.1 becomes the nearest float.
float doubleToFloat(double number, const std::string& key) {
  if (std::abs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw std::invalid_argument("Expected '" + key + "' to be within the range of a 32-bit float.");
  }
  return static_cast<float>(number);
}

// A chosen option converts as the JSON library converts, but without wrapping integers.
template <class T>
T convertChoice(const json& value, const std::string& key) {
  // if constexpr keeps only the branch for T, so each instantiation compiles just its own
  // conversion.
  if constexpr (std::is_same_v<T, uint32_t>) {
    if (value.is_number_integer()) {
      return integerToU32(value, key);
    }
    if (value.is_number_float()) {
      // Truncated toward zero before the range test: 3.9 gives 3, -0.5 gives -0.0, which passes
      // `>= 0` and becomes 0, and -1.2 gives -1, which is refused.
      double truncated = std::trunc(value.get<double>());
      // The negated form also refuses NaN, because every comparison with NaN is false.
      if (!(truncated >= 0 && truncated <= static_cast<double>(kMaxInteger))) {
        throw integerRangeError(key, value);
      }
      return static_cast<uint32_t>(truncated);
    }
    return value.get<uint32_t>();  // booleans give 0 or 1; other kinds raise a type error
  } else if constexpr (std::is_same_v<T, float>) {
    // Any JSON number, integer or not, passes through double, so a chosen 2 gives 2.0f.
    if (value.is_number()) {
      return doubleToFloat(value.get<double>(), key);
    }
    return value.get<float>();
  } else {
    return value.get<T>();
  }
}

// Calls the `ParameterMap` getter that matches T; any T other than bool, uint32_t or float is read
// as a string.
template <class T>
T lookup(const ParameterMap& params, const std::string& name, const std::string& type_name) {
  if constexpr (std::is_same_v<T, bool>) {
    return params.getBool(name, type_name);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return params.getInteger(name, type_name);
  } else if constexpr (std::is_same_v<T, float>) {
    return params.getFloat(name, type_name);
  } else {
    return params.getString(name, type_name);
  }
}

// Throws rather than inserting, so an unknown name never adds an empty entry to the table.
ComputationPtr lookupNode(const NodeTable& table, const std::string& name) {
  auto it = table.find(name);
  if (it == table.end()) {
    throw std::invalid_argument("Could not find node '" + name + "'.");
  }
  return it->second;
}

// "use_bias" is optional and defaults to true; when present it follows the boolean rules, as a
// literal or a parameter form.
bool getUseBias(const json& node, const ParameterMap& params) {
  return node.contains("use_bias") ? getBoolValue(node, "use_bias", params) : true;
}

}  // namespace

// Also refuses non-objects, so callers can pass any JSON value, such as an array or a string, and
// still get the missing-key message.
void requireKey(const json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) {
    throw std::invalid_argument("Expect object to contain key '" + key + "'.");
  }
}

const json& getLiteralArray(const json& object, const std::string& key) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (!value.is_array()) {
    throw std::invalid_argument("Expected '" + key + "' to be an array.");
  }
  return value;
}

std::string getLiteralString(const json& object, const std::string& key) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (!value.is_string()) {
    throw std::invalid_argument("Expected '" + key + "' to be a string.");
  }
  return value.get<std::string>();
}

// Reached when a setting is not a literal of the expected kind. Without "param_options" the named
// option is read as T; with it, the option is read as a string and picks the entry to convert.
template <class T>
T resolveParameter(const json& object, const std::string& key, const ParameterMap& params,
                   const std::string& type_name) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (!value.is_object()) {
    throw std::invalid_argument(
        "Expected an object containing the user input parameter name if parameter '" + key +
        "' is not specified as a literal.");
  }
  // "param_name" must itself be a literal string; it cannot be another parameter form.
  std::string option = getLiteralString(value, "param_name");
  if (!value.contains("param_options")) {
    return lookup<T>(params, option, type_name);
  }
  // The option selects a choice by its string value whatever type the setting has.
  std::string choice = params.getString(option, "string");
  const json& options = value.at("param_options");
  if (!options.is_object()) {
    throw std::invalid_argument("Expected 'param_options' to be an object.");
  }
  // An unknown choice fails with the missing-key message, which names the choice rather than the
  // setting.
  requireKey(options, choice);
  // Conversion errors name the setting key, e.g. "dim", not the choice.
  return convertChoice<T>(options.at(choice), key);
}

// Explicit instantiations for the four supported types; the template is defined only in this file,
// so other files can link against these four types only.
template bool resolveParameter<bool>(const json&, const std::string&, const ParameterMap&,
                                     const std::string&);
template uint32_t resolveParameter<uint32_t>(const json&, const std::string&, const ParameterMap&,
                                             const std::string&);
template float resolveParameter<float>(const json&, const std::string&, const ParameterMap&,
                                       const std::string&);
template std::string resolveParameter<std::string>(const json&, const std::string&,
                                                   const ParameterMap&, const std::string&);

// Only JSON true or false counts as a literal; 0 or "true" takes the parameter path, which refuses
// anything that is not an object.
bool getBoolValue(const json& object, const std::string& key, const ParameterMap& params) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  return resolveParameter<bool>(object, key, params, "boolean");
}

uint32_t getIntegerValue(const json& object, const std::string& key, const ParameterMap& params) {
  requireKey(object, key);
  const json& value = object.at(key);
  // Only JSON integers count as literals here; 3.0 takes the parameter path and is refused as not
  // being an object.
  if (value.is_number_integer()) {
    return integerToU32(value, key);
  }
  return resolveParameter<uint32_t>(object, key, params, "integer");
}

float getFloatValue(const json& object, const std::string& key, const ParameterMap& params) {
  requireKey(object, key);
  const json& value = object.at(key);
  // Only floating-point literals are accepted, so an integer 1 takes the parameter path and fails;
  // floats must be written as 1.0.
  if (value.is_number_float()) {
    return doubleToFloat(value.get<double>(), key);
  }
  return resolveParameter<float>(object, key, params, "float");
}

std::string getStringValue(const json& object, const std::string& key, const ParameterMap& params) {
  requireKey(object, key);
  const json& value = object.at(key);
  // A string literal is returned as written; an object goes to the parameter path.
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return resolveParameter<std::string>(object, key, params, "string");
}

// Nodes are built strictly in array order, so a node can name only inputs or nodes listed before
// it. A repeated name replaces the table entry and affects only the nodes after it.
ModelPtr buildModelFromConfig(const json& config, const ParameterMap& params,
                              const std::vector<uint32_t>& input_dims, bool add_extra_label_input) {
  NodeTable table;
  // Inputs enter the table first so that nodes can name them as predecessors.
  ComputationList inputs = buildInputs(config, input_dims, table);

  for (const json& node : getLiteralArray(config, "nodes")) {
    if (!node.is_object()) {
      throw std::invalid_argument("Node config must be an json object.");
    }
    std::string name = getLiteralString(node, "name");
    std::string type = getLiteralString(node, "type");
    ComputationPtr computation;
    if (type == "fully_connected") {
      computation = buildFullyConnectedNode(node, params, table);
    } else if (type == "robez") {
      computation = buildRobeZNode(node, params, table);
    } else if (type == "embedding") {
      computation = buildEmbeddingNode(node, params, table);
    } else {
      throw std::invalid_argument("Found unsupported node type '" + type + "'.");
    }
    // Entered only after the node is built, so a node cannot name itself as its predecessor.
    table[name] = std::move(computation);
  }

  // Any table entry, including a model input, can serve as the output.
  ComputationPtr output = lookupNode(table, getLiteralString(config, "output"));
  // The label input takes its dimension from the output: an output of dim 128 gets 128-wide
  // labels.
  ComputationPtr labels = ops::Input::make(output->dim());

  std::string loss_name = getLiteralString(config, "loss");
  // Loss names compare after lowercasing, so "CategoricalCrossEntropyLoss" and
  // "categoricalcrossentropyloss" both match.
  std::string lower_loss_name = text::lower(loss_name);
  loss::LossPtr loss;
  if (lower_loss_name == "categoricalcrossentropyloss") {
    loss = loss::CategoricalCrossEntropy::make(output, labels);
  } else if (lower_loss_name == "binarycrossentropyloss") {
    loss = loss::BinaryCrossEntropy::make(output, labels);
  } else {
    throw std::invalid_argument("Invalid loss function '" + loss_name +
                                "' provided in model config.");
  }

  ComputationList extra_labels;
  if (add_extra_label_input) {
    // This extra label input is not passed to either loss made above.
    extra_labels.push_back(ops::Input::make(std::numeric_limits<uint32_t>::max()));
  }
  return Model::make(std::move(inputs), {output}, {loss}, std::move(extra_labels));
}

ComputationList buildInputs(const json& config, const std::vector<uint32_t>& input_dims,
                            NodeTable& table) {
  const json& names = getLiteralArray(config, "inputs");
  // The counts must match exactly: two names with one dimension fail before any input is made.
  if (names.size() != input_dims.size()) {
    throw std::invalid_argument(
        "Expected inputs to be an array of input names of equal size to the number of input dims "
        "provided to the model.");
  }
  ComputationList inputs;
  for (size_t i = 0; i < input_dims.size(); i++) {
    inputs.push_back(ops::Input::make(input_dims[i]));
    if (!names[i].is_string()) {
      throw std::invalid_argument("Expect inputs to be an array of strings.");
    }
    // Names are paired with dimensions by position. A duplicate name leaves the later input in the
    // table, but both inputs stay in the returned list.
    table[names[i].get<std::string>()] = inputs.back();
  }
  return inputs;
}

ComputationPtr getPredecessor(const json& node, const NodeTable& table) {
  return lookupNode(table, getLiteralString(node, "predecessor"));
}

std::shared_ptr<SamplingConfig> parseSamplingConfig(const json& node, const ParameterMap& params) {
  // With no "sampling_config" key, no sampling object is created.
  if (!node.contains("sampling_config")) {
    return nullptr;
  }
  const json& sampling = node.at("sampling_config");
  if (sampling.is_string() && sampling.get<std::string>() == "random") {
    return std::make_shared<RandomSamplingConfig>();
  }
  if (sampling.is_string() && sampling.get<std::string>() == "experimental_autotune") {
    // Autotuning reads "dim" and "sparsity" from the node itself, not from the sampling entry.
    uint32_t dim = getIntegerValue(node, "dim", params);
    float sparsity = getFloatValue(node, "sparsity", params);
    // Unlike the layer's own autotuning, an explicit request yields tables even at sparsity 1.
    return DWTASamplingConfig::experimentalAutotune(dim, sparsity);
  }
  if (sampling.is_object()) {
    // All six DWTA settings are required, and each may be a literal or a parameter form.
    uint32_t num_tables = getIntegerValue(sampling, "num_tables", params);
    uint32_t hashes_per_table = getIntegerValue(sampling, "hashes_per_table", params);
    uint32_t range_pow = getIntegerValue(sampling, "range_pow", params);
    uint32_t binsize = getIntegerValue(sampling, "binsize", params);
    uint32_t reservoir_size = getIntegerValue(sampling, "reservoir_size", params);
    uint32_t permutations = getIntegerValue(sampling, "permutations", params);
    return std::make_shared<DWTASamplingConfig>(num_tables, hashes_per_table, range_pow, binsize,
                                                reservoir_size, permutations);
  }
  throw std::invalid_argument(
      "Parameter 'sampling_config' must be a string 'random' indicating random sampling is used, "
      "or a string 'experimental_autotune' indicating experimental DWTA autotuner is used, or an "
      "object providing sampling parameters.");
}

ComputationPtr buildFullyConnectedNode(const json& node, const ParameterMap& params,
                                       const NodeTable& table) {
  // Settings are read before the predecessor, so a missing setting is reported ahead of an unknown
  // predecessor.
  uint32_t dim = getIntegerValue(node, "dim", params);
  float sparsity = getFloatValue(node, "sparsity", params);
  std::string activation = getStringValue(node, "activation", params);
  std::shared_ptr<SamplingConfig> sampling = parseSamplingConfig(node, params);
  ComputationPtr input = getPredecessor(node, table);
  bool use_bias = getUseBias(node, params);

  // The op's input size comes from the predecessor's dimension, which chains dimensions through
  // the graph in document order.
  auto op = ops::FullyConnected::make(dim, input->dim(), sparsity, activation, sampling, use_bias,
                                      /* rebuild_hash_tables= */ 4,
                                      /* reconstruct_hash_functions= */ 100);
  return op->apply(input);
}

ComputationPtr buildEmbeddingNode(const json& node, const ParameterMap& params,
                                  const NodeTable& table) {
  // Unlike fully connected nodes, an embedding node reads no sparsity or sampling settings.
  uint32_t dim = getIntegerValue(node, "dim", params);
  std::string activation = getStringValue(node, "activation", params);
  ComputationPtr input = getPredecessor(node, table);
  bool use_bias = getUseBias(node, params);

  auto op = std::make_shared<ops::Embedding>(dim, input->dim(), activation, use_bias);
  return op->apply(input);
}

ComputationPtr buildRobeZNode(const json& node, const ParameterMap& params,
                              const NodeTable& table) {
  uint32_t num_embedding_lookups = getIntegerValue(node, "num_embedding_lookups", params);
  uint32_t lookup_size = getIntegerValue(node, "lookup_size", params);
  uint32_t log_embedding_block_size = getIntegerValue(node, "log_embedding_block_size", params);
  std::string reduction = getStringValue(node, "reduction", params);
  // Optional; it is held as u64 but read through the u32 getter, so it is capped at 4294967295.
  std::optional<uint64_t> num_tokens_per_input;
  if (node.contains("num_tokens_per_input")) {
    num_tokens_per_input = getIntegerValue(node, "num_tokens_per_input", params);
  }

  // Made before the predecessor is looked up, which fixes where its seed falls in the global
  // generator's sequence relative to the other ops of the document.
  auto op =
      ops::RobeZ::make(num_embedding_lookups, lookup_size, log_embedding_block_size, reduction,
                       num_tokens_per_input, /* update_chunk_size= */ 4, nextRandomSeed());
  ComputationPtr input = getPredecessor(node, table);
  return op->apply(input);
}

std::string loadModelConfigFile(const std::string& path) {
  // Read in binary mode so that every byte, line endings included, keeps its position and meets
  // key byte i mod 100.
  std::ifstream file = openInputFile(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only bad() is tested: reaching end of file while reading the whole stream is expected.
  if (file.bad()) {
    throw std::runtime_error("Unable to read model config file '" + path + "'.");
  }
  return unscrambleModelConfig(contents);
}

nlohmann::json parseModelConfigFile(const std::string& path) {
  const std::string text = loadModelConfigFile(path);
  try {
    // Only parse errors are translated; any other exception passes through.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error&) {
    // The parser's own message quotes the unscrambled bytes, which tell the user nothing.
    throw std::invalid_argument("The file '" + path +
                                "' is not a model configuration file of this library.");
  }
}

std::string unscrambleModelConfig(const std::string& contents) {
  const std::array<uint8_t, kKeyBytes>& key = scramblingKey();
  std::string text(contents.size(), '\0');
  // Byte i pairs with key byte i mod 100, so in a 250-byte file bytes 0, 100 and 200 all use key
  // byte 0.
  for (size_t i = 0; i < contents.size(); i++) {
    text[i] = static_cast<char>(static_cast<uint8_t>(contents[i]) ^ key[i % kKeyBytes]);
  }
  return text;
}

}  // namespace lumora::tarn::nn::model
