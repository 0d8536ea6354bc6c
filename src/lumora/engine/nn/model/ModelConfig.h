#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/model/Model.h"

namespace lumora::tarn {
class SamplingConfig;
}  // namespace lumora::tarn

/**
 * Models described by JSON documents:
 *
 *     {"inputs": ["tokens"],
 *      "nodes": [{"name": "hidden", "type": "fully_connected", "predecessor": "tokens",
 *                 "dim": 128, "sparsity": 1.0, "activation": "relu"}, ...],
 *      "output": "hidden", "loss": "CategoricalCrossEntropyLoss"}
 *
 * Node settings are literals of their exact JSON kind, references to a user option
 * ({"param_name": "output_dim"}) or choices keyed by a string option ({"param_name": "size",
 * "param_options": {"small": 64, "large": 512}}), resolved against a `ParameterMap`.
 *
 * Every failure is an `std::invalid_argument` naming the offending key, except the JSON
 * library's own type errors when a chosen option cannot be converted, the file opener's error,
 * and the errors of the ops, losses and model being made, which pass through unchanged.
 */
namespace lumora::tarn::nn::model {

class ParameterMap;

/// Computations by the names given in a configuration; a later name replaces an earlier one.
using NodeTable = std::unordered_map<std::string, ComputationPtr>;

// ---- JSON value getters ----

/// @throws std::invalid_argument "Expect object to contain key '<key>'." unless `object` is a
///         JSON object holding `key`
void requireKey(const nlohmann::json& object, const std::string& key);

/// The array under `key`. @throws std::invalid_argument "Expected '<key>' to be an array."
const nlohmann::json& getLiteralArray(const nlohmann::json& object, const std::string& key);

/// The string under `key`. @throws std::invalid_argument "Expected '<key>' to be a string."
std::string getLiteralString(const nlohmann::json& object, const std::string& key);

/**
 * A setting under `key`: a literal of the exact JSON kind (a JSON integer for integers, a JSON
 * floating-point number for floats, so 1 is not a float and 1.0 is not an integer), or a
 * parameter reference or choice resolved through `resolveParameter`.
 *
 * Integers, literal or chosen, must lie in [0, 4294967295]; a chosen floating-point number is
 * truncated toward zero and a chosen boolean gives 0 or 1.
 * @throws std::invalid_argument naming `key` when an integer is out of that range
 */
bool getBoolValue(const nlohmann::json& object, const std::string& key, const ParameterMap& params);
uint32_t getIntegerValue(const nlohmann::json& object, const std::string& key,
                         const ParameterMap& params);
float getFloatValue(const nlohmann::json& object, const std::string& key,
                    const ParameterMap& params);
std::string getStringValue(const nlohmann::json& object, const std::string& key,
                           const ParameterMap& params);

/**
 * The parameter forms of the setting under `key` for T in bool, uint32_t, float and
 * std::string: {"param_name": option} reads `option` from `params` as T (`type_name` in the
 * wrong-kind message); with "param_options" the option must hold a string, which selects the
 * member of "param_options" to convert to T.
 * @throws std::invalid_argument "Expected an object containing the user input parameter name
 *         if parameter '<key>' is not specified as a literal." when the value is no object,
 *         "Expect object to contain key '<choice>'." for an unknown choice, and the lookup
 *         errors of `ParameterMap`
 */
template <class T>
T resolveParameter(const nlohmann::json& object, const std::string& key, const ParameterMap& params,
                   const std::string& type_name);

// ---- model building ----

/**
 * The model a configuration describes, over one input per entry of `input_dims` (in the order
 * of "inputs"), with a loss against a new label input of the output's dimension and, when
 * `add_extra_label_input`, one more label input of dimension 4294967295. Names in the document
 * only connect nodes while building; ops keep their default names.
 */
ModelPtr buildModelFromConfig(const nlohmann::json& config, const ParameterMap& params,
                              const std::vector<uint32_t>& input_dims, bool add_extra_label_input);

/// The input computations, entered into `table` under the names of "inputs".
ComputationList buildInputs(const nlohmann::json& config, const std::vector<uint32_t>& input_dims,
                            NodeTable& table);

/// The computation named by the node's "predecessor".
/// @throws std::invalid_argument "Could not find node '<name>'."
ComputationPtr getPredecessor(const nlohmann::json& node, const NodeTable& table);

/// The node's "sampling_config": null when absent, else random, experimental autotune or DWTA.
std::shared_ptr<SamplingConfig> parseSamplingConfig(const nlohmann::json& node,
                                                    const ParameterMap& params);

/// Node builders of types "fully_connected", "embedding" and "robez"; each returns the node's
/// computation over its predecessor.
ComputationPtr buildFullyConnectedNode(const nlohmann::json& node, const ParameterMap& params,
                                       const NodeTable& table);
ComputationPtr buildEmbeddingNode(const nlohmann::json& node, const ParameterMap& params,
                                  const NodeTable& table);
ComputationPtr buildRobeZNode(const nlohmann::json& node, const ParameterMap& params,
                              const NodeTable& table);

// ---- scrambled files ----

/**
 * The text of a stored configuration file.
 * @throws std::runtime_error "Unable to open input file '<path>'"
 */
std::string loadModelConfigFile(const std::string& path);

/**
 * The JSON document of a stored configuration file (`loadModelConfigFile`, then parsed).
 * @throws std::invalid_argument "The file '<path>' is not a model configuration file of this
 * library." when the unscrambled text is not JSON: a plain JSON file, or one scrambled under
 * another key.
 */
nlohmann::json parseModelConfigFile(const std::string& path);

/**
 * Byte i of the result is byte i of `contents` XORed with byte i mod 100 of the library's key.
 * XOR is its own inverse, so the same call scrambles.
 */
std::string unscrambleModelConfig(const std::string& contents);

}  // namespace lumora::tarn::nn::model
