#pragma once

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/Computation.h"

namespace lumora::tarn::nn::loss {

/**
 * A loss compares output computations of a model with label computations. During a training
 * step it writes one sample's gradients into the output tensors, where backpropagation starts;
 * metrics read its value per sample.
 *
 * Gradients hold the change that lowers the loss, not the derivative: (label − activation) /
 * batch size for the cross-entropy losses.
 *
 * Held through shared pointers and saved polymorphically under the subclass's registered name.
 * `gradients` and `loss` run for different samples at once; each touches only its own row.
 */
class Loss {
 public:
  /// Writes the gradients of row `index_in_batch` into the output tensors.
  virtual void gradients(uint32_t index_in_batch, uint32_t batch_size) const = 0;

  /// The loss of row `index_in_batch`.
  virtual float loss(uint32_t index_in_batch) const = 0;

  /// The output computations the loss reads.
  virtual ComputationList outputsUsed() const = 0;

  /// The label computations the loss reads.
  virtual ComputationList labels() const = 0;

  virtual ~Loss() = default;
};

using LossPtr = std::shared_ptr<Loss>;

}  // namespace lumora::tarn::nn::loss
