/*
 * Builds the networks of the AutoML backends and checks replacements for them. buildModel sends a
 * request either to modelFromConfigFile, reading no option, or to defaultModel with options read
 * from the ParameterMap; defaultModel wires one input through an embedding into a sparse fully
 * connected output whose sparsity comes from autotuneOutputSparsity, with a cross-entropy loss
 * matching its activation. verifyCanSetModel and hasSoftmaxOutput only inspect existing models:
 * their input, output and label dimensions, and the op and activation behind the output.
 */
#include "lumora/automl/model/default_model.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "lumora/automl/data/ErrorMessages.h"
#include "lumora/engine/layers/ActivationFunction.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/loss/BinaryCrossEntropy.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/ops/Embedding.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/module/Check.h"

namespace lumora::automl::axm {

namespace nn = tarn::nn;

ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim, const ParameterMap& options,
                    const std::optional<std::string>& model_config, bool sigmoid_bce,
                    bool extra_label) {
  // Checked before either path, so a config file never sees a zero input dimension.
  LUMORA_CHECK_ARG(input_dim >= 1, data::error_msg::sizeBelowOne("input_dim"));
  // With a config file every option is ignored, including a present "use_bias".
  if (model_config) {
    return modelFromConfigFile({input_dim}, output_dim, *model_config, extra_label);
  }
  // Read in this order, so that of several bad options the first one is reported.
  const uint32_t embedding_dimension = options.getInteger("embedding_dimension", "integer", 512);
  const bool use_tanh = options.getBool("use_tanh", "bool", false);
  // Only presence is tested: even "use_bias": False is refused.
  LUMORA_CHECK_ARG(!options.contains("use_bias"),
                   "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or "
                   "'output_bias'.");
  const bool hidden_bias = options.getBool("hidden_bias", "bool", true);
  const bool output_bias = options.getBool("output_bias", "bool", true);
  return defaultModel(input_dim, embedding_dimension, output_dim, sigmoid_bce, use_tanh,
                      hidden_bias, output_bias, extra_label);
}

ModelPtr modelFromConfigFile(const std::vector<uint32_t>& input_dims, uint32_t output_dim,
                             const std::string& path, bool extra_label) {
  ParameterMap parameters;
  // Set so that the configuration can refer to "output_dim" as a parameter.
  parameters.set("output_dim", output_dim);
  const nlohmann::json config = nn::model::parseModelConfigFile(path);
  ModelPtr model = nn::model::buildModelFromConfig(config, parameters, input_dims, extra_label);
  // Labels of output_dim classes index the output: a narrower one would be read past its end.
  LUMORA_CHECK_ARG(model->outputs().size() == 1 && model->outputs()[0]->dim() == output_dim,
                   fmt::format("The model configuration must have a single output of dimension "
                               "{}.",
                               output_dim));
  return model;
}

// kBounds is ascending by `below`, and the first bound above output_dim wins: 1000 is not below
// 450 or 900 but is below 1800, giving 0.1; exactly 450 gives 0.2.
float autotuneOutputSparsity(uint32_t output_dim) {
  struct Bound {
    uint32_t below;
    float sparsity;
  };
  static constexpr Bound kBounds[] = {{450, 1.0F},    {900, 0.2F},     {1800, 0.1F},
                                      {4000, 0.05F},  {10000, 0.02F},  {20000, 0.01F},
                                      {1000000, 0.005F}};
  for (const Bound& bound : kBounds) {
    if (output_dim < bound.below) {
      return bound.sparsity;
    }
  }
  // Reached from 1000000 on, where it repeats the last entry, 0.005, the value already used from
  // 20000.
  return kBounds[std::size(kBounds) - 1].sparsity;
}

ModelPtr defaultModel(uint32_t input_dim, uint32_t embedding_dimension, uint32_t output_dim,
                      bool sigmoid_bce, bool use_tanh, bool hidden_bias, bool output_bias,
                      bool extra_label) {
  // Only the embedding dimension is checked here; zero input or output dimensions are left to the
  // ops.
  LUMORA_CHECK_ARG(embedding_dimension >= 1, data::error_msg::sizeBelowOne("embedding_dimension"));
  nn::ComputationPtr input = nn::ops::Input::make(input_dim);
  auto embedding = std::make_shared<nn::ops::Embedding>(
      embedding_dimension, input_dim, use_tanh ? "tanh" : "relu", hidden_bias);
  // The output layer takes its input size from hidden->dim() rather than from embedding_dimension.
  nn::ComputationPtr hidden = embedding->apply(input);

  // The activation and the loss below both follow sigmoid_bce: sigmoid with binary cross-entropy,
  // or softmax with categorical cross-entropy.
  auto fully_connected = nn::ops::FullyConnected::make(
      output_dim, hidden->dim(), autotuneOutputSparsity(output_dim),
      sigmoid_bce ? "sigmoid" : "softmax", /* sampling_config= */ nullptr, output_bias,
      /* rebuild_hash_tables= */ 4, /* reconstruct_hash_functions= */ 100);
  nn::ComputationPtr output = fully_connected->apply(hidden);

  // Labels have output_dim entries, one per output neuron, as both losses compare output with
  // labels.
  nn::ComputationPtr labels = nn::ops::Input::make(output_dim);
  nn::loss::LossPtr loss;
  if (sigmoid_bce) {
    loss = nn::loss::BinaryCrossEntropy::make(output, labels);
  } else {
    loss = nn::loss::CategoricalCrossEntropy::make(output, labels);
  }

  nn::ComputationList extra_labels;
  if (extra_label) {
    // The extra label input takes the largest uint32_t as its dimension.
    extra_labels.push_back(nn::ops::Input::make(std::numeric_limits<uint32_t>::max()));
  }
  // One input, one output and one loss; extra_labels is empty unless extra_label is set.
  return nn::model::Model::make({input}, {output}, {loss}, extra_labels);
}

// Checks run input, output, label, so of several mismatches the first in that order is reported.
void verifyCanSetModel(const ModelPtr& current, const ModelPtr& replacement) {
  LUMORA_CHECK_ARG(current->inputDims() == replacement->inputDims(),
                   "Input dim mismatch in set_model.");
  // current's outputs are tested for emptiness before [0] is read, and replacement must have
  // exactly one output.
  LUMORA_CHECK_ARG(replacement->outputs().size() == 1 && !current->outputs().empty() &&
                       replacement->outputs()[0]->dim() == current->outputs()[0]->dim(),
                   "Output dim mismatch in set_model.");
  LUMORA_CHECK_ARG(current->labelDims() == replacement->labelDims(),
                   "Label dim mismatch in set_model.");
}

bool hasSoftmaxOutput(const ModelPtr& model) {
  // The size check keeps outputs()[0] in range; a model with several outputs is never treated as
  // softmax.
  if (model->outputs().size() != 1) {
    return false;
  }
  // Yields null for any other op, which makes the result false.
  auto fully_connected =
      std::dynamic_pointer_cast<nn::ops::FullyConnected>(model->outputs()[0]->op());
  return fully_connected != nullptr &&
         fully_connected->kernel()->getActivationFunction() == tarn::ActivationFunction::Softmax;
}

}  // namespace lumora::automl::axm
