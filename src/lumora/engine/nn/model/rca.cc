#include "lumora/engine/nn/model/rca.h"

#include <fmt/format.h>

#include <stdexcept>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/module/Check.h"

namespace lumora::tarn::nn::model {

namespace {

/**
 * The explanation input: a one-row copy of the sample with gradient storage, and how to read the
 * gradients of the sample's entries back from it.
 */
struct RcaInput {
  TensorPtr tensor;  ///< null for a sparse row without entries: it has nothing to explain
  std::optional<std::vector<uint32_t>> indices;
  // A sparse row that names every feature gets a dense tensor (the tensor cannot hold ids at
  // full length); each entry's gradient is then read at its id.
  bool scattered = false;
};

void checkModel(const Model& model) {
  LUMORA_CHECK_ARG(model.inputs().size() == 1 && model.outputs().size() == 1,
                   "RCA is only supported for models with a single input and output.");
}

RcaInput makeRcaInput(const TensorList& inputs, uint32_t dim) {
  LUMORA_CHECK_ARG(inputs.size() == 1 && inputs[0] != nullptr && inputs[0]->batchSize() == 1,
                   "RCA is only supported for single inputs and batch size 1.");
  const TarnVector& row = inputs[0]->getVector(0);
  RcaInput input;
  if (row.isDense()) {
    LUMORA_CHECK_ARG(row.len == dim,
                     fmt::format("Expected a dense input of length {} for RCA but received "
                                 "length {}.",
                                 dim, row.len));
    input.tensor = Tensor::dense(1, dim);
    TarnVector& out = input.tensor->getVector(0);
    std::copy(row.activations, row.activations + row.len, out.activations);
    return input;
  }

  std::vector<uint32_t> ids(row.active_neurons, row.active_neurons + row.len);
  if (ids.empty()) {
    // A tensor cannot hold a row without entries, and such a row has no gradient to report.
    input.indices = std::move(ids);
    return input;
  }
  for (uint32_t id : ids) {
    if (id >= dim) {
      throw std::invalid_argument(
          fmt::format("Recieved input index {} for input with dimension {}.", id, dim));
    }
  }
  if (row.len < dim) {
    input.tensor = Tensor::sparse(1, dim, row.len);
    TarnVector& out = input.tensor->getVector(0);
    std::copy(ids.begin(), ids.end(), out.active_neurons);
    std::copy(row.activations, row.activations + row.len, out.activations);
  } else {
    // Duplicated ids sum their values, which is what the layers compute for a sparse row too.
    input.tensor = Tensor::dense(1, dim);
    TarnVector& out = input.tensor->getVector(0);
    for (uint32_t i = 0; i < row.len; i++) {
      out.activations[ids[i]] += row.activations[i];
    }
    input.scattered = true;
  }
  input.indices = std::move(ids);
  return input;
}

RcaInputGradients rcaGradients(Model& model, const RcaInput& input, uint32_t neuron) {
  const std::vector<uint32_t> label_dims = model.labelDims();
  LUMORA_CHECK_ARG(!label_dims.empty(), "RCA is only supported for models with labels.");
  const uint32_t label_dim = label_dims[0];
  LUMORA_CHECK_ARG(neuron < label_dim,
                   fmt::format("Cannot explain neuron {} of an output with dimension {}.", neuron,
                               label_dim));
  TensorPtr label = Tensor::sparse(1, label_dim, 1);
  TarnVector& label_row = label->getVector(0);
  // A label of dimension 1 is stored densely, where the neuron is its own position.
  if (label_row.isDense()) {
    label_row.activations[neuron] = 1.0F;
  } else {
    label_row.active_neurons[0] = neuron;
    label_row.activations[0] = 1.0F;
  }

  RcaInputGradients result;
  result.indices = input.indices;
  if (input.tensor == nullptr) {
    return result;
  }
  // The rows of a training step alone: the model is left as it was, ready for its next step.
  model.explainOnBatch({input.tensor}, {label});

  const TarnVector& row = input.tensor->getVector(0);
  if (input.scattered) {
    for (uint32_t id : *input.indices) {
      result.gradients.push_back(row.gradients[id]);
    }
  } else {
    result.gradients.assign(row.gradients, row.gradients + row.len);
  }
  return result;
}

}  // namespace

RcaInputGradients rcaGradientsForNeuron(const std::shared_ptr<Model>& model,
                                        const TensorList& inputs, uint32_t neuron) {
  LUMORA_CHECK_ARG(model != nullptr, "Cannot explain a prediction of a null model.");
  checkModel(*model);
  RcaInput input = makeRcaInput(inputs, model->inputDims()[0]);
  return rcaGradients(*model, input, neuron);
}

RcaInputGradients rcaGradientsForPrediction(const std::shared_ptr<Model>& model,
                                            const TensorList& inputs) {
  LUMORA_CHECK_ARG(model != nullptr, "Cannot explain a prediction of a null model.");
  checkModel(*model);
  RcaInput input = makeRcaInput(inputs, model->inputDims()[0]);
  if (input.tensor == nullptr) {
    return {input.indices, {}};
  }
  TensorList outputs = model->forwardForExplanation({input.tensor}, /* use_sparsity= */ false);
  const uint32_t neuron = outputs[0]->getVector(0).getHighestActivationId();
  return rcaGradients(*model, input, neuron);
}

}  // namespace lumora::tarn::nn::model
