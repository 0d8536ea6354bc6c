#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumora/engine/nn/Tensor.h"

namespace lumora::tarn::nn::model {

class Model;

/** How much each entry of one input row pushes a model towards one output neuron. */
struct RcaInputGradients {
  std::optional<std::vector<uint32_t>> indices;  ///< the row's feature ids; absent when dense
  std::vector<float> gradients;                  ///< one per entry of the row, in row order
};

/**
 * Runs the single sample in `inputs` through the rows of a training step with a one-hot label
 * on `neuron` (`Model::explainOnBatch`) and returns the gradients that reach the input. Reads
 * the model only: its parameters, parameter gradients, optimizer state, marks, neuron indexes
 * and counters stay as they were, so that its next training step is unchanged. A sparse row
 * without entries has nothing to explain: it gives empty ids and gradients and runs nothing.
 * @throws std::invalid_argument "RCA is only supported for models with a single input and
 *         output.", "RCA is only supported for single inputs and batch size 1.", "Recieved input
 *         index <id> for input with dimension <d>.", and for a dense row of another length or a
 *         neuron at or beyond the label dimension
 */
RcaInputGradients rcaGradientsForNeuron(const std::shared_ptr<Model>& model,
                                        const TensorList& inputs, uint32_t neuron);

/**
 * As `rcaGradientsForNeuron`, towards the neuron the model predicts (dense inference through
 * `Model::forwardForExplanation`, which records nothing either).
 */
RcaInputGradients rcaGradientsForPrediction(const std::shared_ptr<Model>& model,
                                            const TensorList& inputs);

}  // namespace lumora::tarn::nn::model
