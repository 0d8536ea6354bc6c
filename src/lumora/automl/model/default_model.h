#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumora::tarn::nn::model {
class Model;
class ParameterMap;
}  // namespace lumora::tarn::nn::model

namespace lumora::automl {
using tarn::nn::model::ParameterMap;
}  // namespace lumora::automl

/**
 * The networks of the AutoML backends: the default network, whose shape follows from the input
 * dimension, the number of classes and a few options, or one described by a model
 * configuration file; the output sparsity chosen for a number of classes; and the checks of a
 * replacement model.
 */
namespace lumora::automl::axm {

using ModelPtr = std::shared_ptr<tarn::nn::model::Model>;

/**
 * `modelFromConfigFile`([input_dim], ...) when `model_config` names a file (no option is read);
 * otherwise the default network with the options "embedding_dimension" (integer, 512),
 * "use_tanh" (bool, false), "hidden_bias" (bool, true) and "output_bias" (bool, true).
 * @throws std::invalid_argument "Option 'use_bias' has been depreciated. Please use
 *         'hidden_bias' or 'output_bias'." when "use_bias" is present, whatever its value, and
 *         "Expected parameter '<key>' to have type <integer|bool>." for an option of another kind
 */
ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim, const ParameterMap& options,
                    const std::optional<std::string>& model_config, bool sigmoid_bce,
                    bool extra_label);

/**
 * The model of a (scrambled) configuration file over inputs of `input_dims`; the configuration
 * may refer to the option "output_dim". The model must have exactly one output, of dimension
 * `output_dim`: labels of that many classes are fed to it.
 * @throws std::invalid_argument "The model configuration must have a single output of dimension
 *         <output_dim>." otherwise; the errors of reading, parsing and building pass through
 */
ModelPtr modelFromConfigFile(const std::vector<uint32_t>& input_dims, uint32_t output_dim,
                             const std::string& path, bool extra_label);

/**
 * The sparsity of an output layer of `output_dim` neurons: 1.0 below 450, then 0.2, 0.1, 0.05,
 * 0.02 and 0.01 from 450, 900, 1800, 4000 and 10000, and 0.005 from 20000 on.
 */
float autotuneOutputSparsity(uint32_t output_dim);

/**
 * Input(input_dim) -> Embedding(embedding_dimension, tanh or relu, hidden_bias) ->
 * FullyConnected(output_dim, autotuned sparsity, sigmoid or softmax, output_bias, hash tables
 * rebuilt every 4 and redrawn every 100 updates) with a binary (sigmoid_bce) or categorical
 * cross-entropy loss; with `extra_label`, one more label input of dimension 4294967295.
 * @throws std::invalid_argument for a zero dimension (from the ops)
 */
ModelPtr defaultModel(uint32_t input_dim, uint32_t embedding_dimension, uint32_t output_dim,
                      bool sigmoid_bce, bool use_tanh, bool hidden_bias, bool output_bias,
                      bool extra_label);

/**
 * Checks that `replacement` can take the place of `current`: equal input dimensions, exactly
 * one output of the dimension of `current`'s first output, equal label dimensions.
 * @throws std::invalid_argument "Input dim mismatch in set_model.", "Output dim mismatch in
 *         set_model." or "Label dim mismatch in set_model."
 */
void verifyCanSetModel(const ModelPtr& current, const ModelPtr& replacement);

/// True exactly when the model has one output, computed by a fully connected softmax layer.
bool hasSoftmaxOutput(const ModelPtr& model);

}  // namespace lumora::automl::axm
