/*
 * Applies tanh to one batch row at a time and handles three layouts. A sparse input read into a
 * dense output is scattered by id over zeros. Otherwise output ids are written when the output is
 * sparse, then the vectorised tanh fills the first `x.len` values. `backpropagate` uses the stored
 * output, since the derivative is 1 − y², so it needs `forward` to have run on that row. Saving
 * writes the name and dim, and `checkLoadedInputs` then holds a loaded op to one input of that
 * dim.
 */
#include "lumora/engine/nn/ops/Tanh.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/eigen.h"

namespace lumora::tarn::nn::ops {

namespace {

// Eigen's tanh is vectorised (std::tanh is not without fast-math).
void tanhInto(const float* x, float* y, uint32_t len) {
  // Wraps the raw pointers as Eigen arrays of `len` floats without copying; `len` 0 writes
  // nothing.
  Eigen::Map<Eigen::ArrayXf>(y, len) = Eigen::Map<const Eigen::ArrayXf>(x, len).tanh();
}

}  // namespace

Tanh::Tanh() : Op(nextOpName(OpKind::Tanh)) {}

void Tanh::forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
                   bool training) {
  const TarnVector& x = inputs[0]->tensor()->getVector(index_in_batch);
  TarnVector& y = output->getVector(index_in_batch);
  if (y.isDense() && !x.isDense()) {
    // A sparse model-input row read without sparsity: scatter by id; tanh(0) = 0 elsewhere.
    std::fill(y.activations, y.activations + y.len, 0.0F);
    for (uint32_t k = 0; k < x.len; k++) {
      // Ids must be below `y.len`; they are not checked here. Example: ids {2, 5} with values
      // {0.5, −1} into a row of 6 give [0, 0, 0.462, 0, 0, −0.762].
      y.activations[x.active_neurons[k]] = std::tanh(x.activations[k]);
    }
    return;
  }
  // Rows of a computed input always fit; rows of a model input can exceed its nonzeros.
  if (x.len > y.len) {
    throw std::invalid_argument(
        fmt::format("Tanh op {} received an input row of {} entries but its output row holds {}.",
                    name_, x.len, y.len));
  }
  // A sparse output needs ids; a dense input of len 3 gets ids 0, 1, 2, and a sparse input passes
  // its own ids on.
  if (!y.isDense()) {
    if (x.isDense()) {
      const uint32_t len = x.len;
      uint32_t* ids = y.active_neurons;
      for (uint32_t k = 0; k < len; k++) {
        ids[k] = k;
      }
    } else {
      std::copy(x.active_neurons, x.active_neurons + x.len, y.active_neurons);
    }
  }
  tanhInto(x.activations, y.activations, x.len);
}

void Tanh::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                         uint32_t index_in_batch) {
  TarnVector& x = inputs[0]->tensor()->getVector(index_in_batch);
  // An input without gradient storage takes nothing, so the row is skipped.
  if (!x.hasGradients()) {
    return;
  }
  const TarnVector& y = output->getVector(index_in_batch);
  if (y.isDense() && !x.isDense()) {
    // Mirrors the forward scatter: y is indexed by id, x by position. Example: y = −0.762 at id 5
    // with output gradient 1 adds 1 − 0.581 = 0.419.
    for (uint32_t k = 0; k < x.len; k++) {
      const uint32_t id = x.active_neurons[k];
      x.gradients[k] += (1.0F - y.activations[id] * y.activations[id]) * y.gradients[id];
    }
    return;
  }
  const float* y_values = y.activations;
  const float* y_gradients = y.gradients;
  float* x_gradients = x.gradients;
  // Entry k of y came from entry k of x in `forward`, so the two are paired by position.
  for (uint32_t k = 0; k < x.len; k++) {
    x_gradients[k] += (1.0F - y_values[k] * y_values[k]) * y_gradients[k];
  }
}

std::optional<uint32_t> Tanh::nonzeros(const ComputationList& inputs, bool use_sparsity) const {
  if (inputs.empty()) {
    return std::nullopt;
  }
  // Ids are kept, so the output has exactly the input's nonzeros.
  return inputs[0]->nonzeros(use_sparsity);
}

void Tanh::summary(std::ostream& summary, const ComputationList& inputs,
                   const Computation* output) const {
  summary << "Tanh(" << name() << "): " << inputs.at(0)->name() << " -> " << output->name();
}

void Tanh::checkLoadedInputs(const ComputationList& inputs) const {
  LUMORA_CHECK_STATE(inputs.size() == 1,
                     fmt::format("Unable to load Tanh: op {} reads {} inputs instead of one.",
                                 name_, inputs.size()));
  LUMORA_CHECK_STATE(inputs[0]->dim() == dim_,
                     fmt::format("Unable to load Tanh: op {} has dim {} but its input has dim {}.",
                                 name_, dim_, inputs[0]->dim()));
}

template <class Archive>
void Tanh::save(Archive& archive) const {
  archive(name_, dim_);
}

template <class Archive>
void Tanh::load(Archive& archive) {
  std::string name;
  // Read into locals; both members are assigned only after the dim has also been read.
  archive::loadString(archive, name, "Tanh", "name");
  uint32_t dim = 0;
  archive(dim);
  name_ = std::move(name);
  dim_ = dim;
}

template void Tanh::save(cereal::BinaryOutputArchive&) const;
template void Tanh::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::ops

// Saved models record this string, so renaming it stops earlier saves from loading.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::ops::Tanh, "lumora::tarn::nn::ops::Tanh")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::Op, lumora::tarn::nn::ops::Tanh)
