/*
 * Normalises each row of its one input to zero mean and unit deviation over the row's `len`
 * entries, then scales by `gamma` and shifts by `beta`, both indexed by neuron id. Rows may be
 * dense, sparse, or sparse written into a dense output; a `Layout` template parameter picks the
 * parameter index and the output slot for each entry. `forward` and the backward paths each
 * recompute the row's mean and deviation through `rowOf` rather than storing them. Backpropagation
 * sums the gamma and beta gradients with atomic adds, and `updateParameters` applies Adam to both.
 * `load` checks that all saved arrays share gamma's length before it replaces anything.
 */
#include "lumora/engine/nn/ops/LayerNorm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/engine/nn/atomic_utils.h"
#include "lumora/module/Check.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn::ops {

namespace {

// Class name passed to the archive helpers so that their load errors name this op.
constexpr const char* kClass = "LayerNorm";
// Added to the variance before the square root, so a constant row (variance 0) gets sd =
// sqrt(1e-6) = 1e-3 instead of a division by zero.
constexpr float kVarianceEpsilon = 1e-6F;

/**
 * How the entries of an input row map to parameters and output positions. Dense: entry k is
 * neuron k, written at k. Sparse: entry k is neuron ids[k], written at k (the output copies the
 * ids). Scattered: a sparse row into a dense output (a model input read without sparsity), so
 * entry k is written at ids[k].
 */
enum class Layout { Dense, Sparse, Scattered };

// Parameter index of entry k: k itself for dense rows, otherwise the entry's neuron id.
template <Layout kLayout>
inline uint32_t neuronAt(const uint32_t* ids, uint32_t k) {
  if constexpr (kLayout == Layout::Dense) {
    return k;
  } else {
    return ids[k];
  }
}

// Output slot of entry k: only a sparse row scattered into a dense output writes at the neuron id.
template <Layout kLayout>
inline uint32_t outputAt(const uint32_t* ids, uint32_t k) {
  if constexpr (kLayout == Layout::Scattered) {
    return ids[k];
  } else {
    return k;
  }
}

/// The row and the statistics that forward and backpropagation share.
struct Row {
  const uint32_t* ids;  ///< input ids; null when dense
  const float* x;       ///< input values
  // Entry count; the statistics divide by it, and backpropagation uses it as n.
  uint32_t len;
  float mean;
  // sqrt(variance + kVarianceEpsilon), the divisor applied to every entry.
  float sd;
};

// The statistics cover only the row's stored entries: a sparse row with values {1, 3} has mean 2
// and variance 1, and its absent neurons are not counted as zeros.
Row rowOf(const TarnVector& input) {
  auto [mean, variance] = LayerNorm::computeMeanAndVariance(input);
  return {input.active_neurons, input.activations, input.len, mean,
          std::sqrt(variance + kVarianceEpsilon)};
}

// Computes y = (x − mean) / sd · gamma[id] + beta[id] for each stored entry.
template <Layout kLayout>
void normalizeRow(const Row& row, const float* gamma, const float* beta, float* y) {
  // Scattered stores may repeat an id, so only the other layouts promise independent lanes.
  if constexpr (kLayout == Layout::Scattered) {
    for (uint32_t k = 0; k < row.len; k++) {
      const uint32_t id = neuronAt<kLayout>(row.ids, k);
      y[id] = (row.x[k] - row.mean) / row.sd * gamma[id] + beta[id];
    }
  } else {
#pragma omp simd
    // Dense and sparse outputs are written at k, matching the order of the input entries.
    for (uint32_t k = 0; k < row.len; k++) {
      const uint32_t id = neuronAt<kLayout>(row.ids, k);
      y[k] = (row.x[k] - row.mean) / row.sd * gamma[id] + beta[id];
    }
  }
}

// Uses the layer-norm gradient with e = gamma · dy: dx = (n·e − Σe − x̂·Σ(e·x̂)) / (n·sd). A
// one-entry row has x̂ = 0 and gets dx = 0.
template <Layout kLayout>
void backpropagateRow(const Row& row, const float* y_gradients, const float* gamma,
                      float* x_gradients, float* gamma_gradients, float* beta_gradients) {
  // Both sums cover the whole row and must be complete before any entry's input gradient can be
  // formed.
  float e_sum = 0.0F;
  float e_xhat_sum = 0.0F;
#pragma omp simd reduction(+ : e_sum, e_xhat_sum)
  for (uint32_t k = 0; k < row.len; k++) {
    const float e =
        gamma[neuronAt<kLayout>(row.ids, k)] * y_gradients[outputAt<kLayout>(row.ids, k)];
    e_sum += e;
    e_xhat_sum += e * ((row.x[k] - row.mean) / row.sd);
  }

  const float n = static_cast<float>(row.len);
  // Null when the input keeps no gradients; the parameter gradients below are still summed.
  if (x_gradients != nullptr) {
#pragma omp simd
    for (uint32_t k = 0; k < row.len; k++) {
      const float g = y_gradients[outputAt<kLayout>(row.ids, k)];
      const float x_hat = (row.x[k] - row.mean) / row.sd;
      // Adds rather than assigns, so gradients from the input's other consumers are kept.
      x_gradients[k] +=
          (n * g * gamma[neuronAt<kLayout>(row.ids, k)] - e_sum - x_hat * e_xhat_sum) /
          (n * row.sd);
    }
  }

  // Every sample of the batch adds into the same parameter gradients; an explanation adds none.
  if (gamma_gradients == nullptr) {
    return;
  }
  // The gamma gradient is x̂·dy and the beta gradient is dy, each summed at the entry's neuron id.
  for (uint32_t k = 0; k < row.len; k++) {
    const uint32_t id = neuronAt<kLayout>(row.ids, k);
    const float g = y_gradients[outputAt<kLayout>(row.ids, k)];
    atomicAdd(gamma_gradients[id], (row.x[k] - row.mean) / row.sd * g);
    atomicAdd(beta_gradients[id], g);
  }
}

}  // namespace

// Also used when loading, so a load still draws a name from the counter before `load` replaces it.
LayerNorm::LayerNorm() : Op(nextOpName(OpKind::LayerNorm)) {}

// Two passes: the mean first, then squared deviations from it, divided by len (population
// variance). For example, {1, 2, 3} gives mean 2 and variance 2/3. A zero len would divide by
// zero, so callers return before reaching this.
std::pair<float, float> LayerNorm::computeMeanAndVariance(const TarnVector& input) {
  const float* values = input.activations;
  const uint32_t len = input.len;
  float sum = 0.0F;
#pragma omp simd reduction(+ : sum)
  for (uint32_t k = 0; k < len; k++) {
    sum += values[k];
  }
  const float mean = sum / static_cast<float>(len);
  float squares = 0.0F;
#pragma omp simd reduction(+ : squares)
  for (uint32_t k = 0; k < len; k++) {
    const float deviation = values[k] - mean;
    squares += deviation * deviation;
  }
  return {mean, squares / static_cast<float>(len)};
}

void LayerNorm::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool training) {
  const TarnVector& x = inputs[0]->tensor()->getVector(index_in_batch);
  TarnVector& y = output->getVector(index_in_batch);
  // An empty row writes nothing, which also avoids the zero-length division in the statistics.
  if (x.len == 0) {
    return;
  }
  const Row row = rowOf(x);
  // The whole dense output is zeroed first, so neurons missing from the sparse row read 0 rather
  // than beta.
  if (y.isDense() && !x.isDense()) {
    std::fill(y.activations, y.activations + y.len, 0.0F);
    normalizeRow<Layout::Scattered>(row, gamma_.data(), beta_.data(), y.activations);
    return;
  }
  // Rows of a computed input always fit; rows of a model input can exceed its nonzeros.
  if (x.len > y.len) {
    throw std::invalid_argument(fmt::format(
        "LayerNorm op {} received an input row of {} entries but its output row holds {}.", name_,
        x.len, y.len));
  }
  // A dense input into a sparse output fills the ids 0..len−1, so that each output entry still
  // names its neuron.
  if (x.isDense()) {
    if (!y.isDense()) {
      const uint32_t len = x.len;
      uint32_t* ids = y.active_neurons;
      for (uint32_t k = 0; k < len; k++) {
        ids[k] = k;
      }
    }
    normalizeRow<Layout::Dense>(row, gamma_.data(), beta_.data(), y.activations);
  } else {
    // The ids are copied so the output's entries name the same neurons as the input's.
    std::copy(x.active_neurons, x.active_neurons + x.len, y.active_neurons);
    normalizeRow<Layout::Sparse>(row, gamma_.data(), beta_.data(), y.activations);
  }
}

void LayerNorm::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                              uint32_t index_in_batch) {
  backpropagateSample(inputs, output, index_in_batch, /* parameter_gradients= */ true);
}

void LayerNorm::backpropagateForExplanation(const ComputationList& inputs,
                                            const TensorPtr& output, uint32_t index_in_batch) {
  // Passes no parameter-gradient buffers, so an explanation leaves gamma and beta's gradients
  // untouched.
  backpropagateSample(inputs, output, index_in_batch, /* parameter_gradients= */ false);
}

void LayerNorm::backpropagateSample(const ComputationList& inputs, const TensorPtr& output,
                                    uint32_t index_in_batch, bool parameter_gradients) {
  TarnVector& x = inputs[0]->tensor()->getVector(index_in_batch);
  const TarnVector& y = output->getVector(index_in_batch);
  if (x.len == 0) {
    return;
  }
  const Row row = rowOf(x);
  // A model input has no gradients to receive; gamma and beta still learn.
  float* x_gradients = x.gradients;
  // Null pointers tell `backpropagateRow` to skip the parameter sums.
  float* gamma_gradients = parameter_gradients ? gamma_optimizer_.gradients.data() : nullptr;
  float* beta_gradients = parameter_gradients ? beta_optimizer_.gradients.data() : nullptr;
  // A dense input into a sparse output also uses Dense, because `forward` wrote entry k at slot k.
  if (x.isDense()) {
    backpropagateRow<Layout::Dense>(row, y.gradients, gamma_.data(), x_gradients, gamma_gradients,
                                    beta_gradients);
  } else if (y.isDense()) {
    backpropagateRow<Layout::Scattered>(row, y.gradients, gamma_.data(), x_gradients,
                                        gamma_gradients, beta_gradients);
  } else {
    backpropagateRow<Layout::Sparse>(row, y.gradients, gamma_.data(), x_gradients, gamma_gradients,
                                     beta_gradients);
  }
}

void LayerNorm::updateParameters(float learning_rate, uint32_t train_steps) {
  denseAdamUpdate(gamma_optimizer_, gamma_, learning_rate, train_steps);
  denseAdamUpdate(beta_optimizer_, beta_, learning_rate, train_steps);
}

std::optional<uint32_t> LayerNorm::nonzeros(const ComputationList& inputs,
                                            bool use_sparsity) const {
  // Otherwise the output has the input's nonzeros, since each stored entry produces exactly one
  // output entry.
  if (inputs.empty()) {
    return std::nullopt;
  }
  return inputs[0]->nonzeros(use_sparsity);
}

std::vector<std::vector<float>*> LayerNorm::gradients() {
  return {&gamma_optimizer_.gradients, &beta_optimizer_.gradients};
}

std::vector<std::vector<float>*> LayerNorm::parameters() { return {&gamma_, &beta_}; }

void LayerNorm::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation* output) const {
  summary << "LayerNorm(" << name() << "): " << inputs.at(0)->name() << " -> " << output->name();
}

// A loaded computation must read exactly one input whose dimension equals this op's.
void LayerNorm::checkLoadedInputs(const ComputationList& inputs) const {
  LUMORA_CHECK_STATE(inputs.size() == 1,
                     fmt::format("Unable to load LayerNorm: op {} reads {} inputs instead of one.",
                                 name_, inputs.size()));
  LUMORA_CHECK_STATE(inputs[0]->dim() == dim(),
                     fmt::format("Unable to load LayerNorm: op {} has dim {} but its input has "
                                 "dim {}.",
                                 name_, dim(), inputs[0]->dim()));
}

template <class Archive>
void LayerNorm::save(Archive& archive) const {
  // The field order here must match the reads in `load`.
  archive(name_, gamma_, beta_);
  archive(gamma_optimizer_.momentum, gamma_optimizer_.gradients, gamma_optimizer_.velocity);
  archive(beta_optimizer_.momentum, beta_optimizer_.gradients, beta_optimizer_.velocity);
}

template <class Archive>
void LayerNorm::load(Archive& archive) {
  std::string name;
  std::vector<float> gamma;
  std::vector<float> beta;
  AdamOptimizer gamma_optimizer;
  AdamOptimizer beta_optimizer;
  archive::loadString(archive, name, kClass, "name");
  archive::loadVector(archive, gamma, kClass, "gamma");
  archive::loadVector(archive, beta, kClass, "beta");
  archive::loadVector(archive, gamma_optimizer.momentum, kClass, "gamma_momentum");
  archive::loadVector(archive, gamma_optimizer.gradients, kClass, "gamma_gradients");
  archive::loadVector(archive, gamma_optimizer.velocity, kClass, "gamma_velocity");
  archive::loadVector(archive, beta_optimizer.momentum, kClass, "beta_momentum");
  archive::loadVector(archive, beta_optimizer.gradients, kClass, "beta_gradients");
  archive::loadVector(archive, beta_optimizer.velocity, kClass, "beta_velocity");

  // Gamma's length defines the dimension, and every other array must match it.
  const uint64_t dim = gamma.size();
  LUMORA_CHECK_STATE(dim <= std::numeric_limits<uint32_t>::max(),
                     fmt::format("Unable to load LayerNorm: gamma holds {} values, more than the "
                                 "largest dimension.",
                                 dim));
  for (const std::vector<float>* array :
       {&beta, &gamma_optimizer.momentum, &gamma_optimizer.gradients, &gamma_optimizer.velocity,
        &beta_optimizer.momentum, &beta_optimizer.gradients, &beta_optimizer.velocity}) {
    LUMORA_CHECK_STATE(array->size() == dim,
                       fmt::format("Unable to load LayerNorm: gamma holds {} values but beta or "
                                   "an optimizer array holds {}.",
                                   dim, array->size()));
  }

  // Members are replaced only after every array has been read and checked, so a failing load
  // leaves the op unchanged.
  name_ = std::move(name);
  gamma_ = std::move(gamma);
  beta_ = std::move(beta);
  gamma_optimizer_ = std::move(gamma_optimizer);
  beta_optimizer_ = std::move(beta_optimizer);
}

template void LayerNorm::save(cereal::BinaryOutputArchive&) const;
template void LayerNorm::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::ops

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::ops::LayerNorm, "lumora::tarn::nn::ops::LayerNorm")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::Op, lumora::tarn::nn::ops::LayerNorm)
