/*
 * Runs the forward pass of a fully connected layer whose outputs can be sampled. The constructor
 * draws random weights and biases, and builds a neuron index when sparsity is below 1. forwardRow
 * chooses a kernel by whether the input and output are dense. A fully dense pass uses a plain
 * row-by-row product; every other case goes through forwardSparse, which for a sampled output
 * first asks the neuron index which neurons to compute. Recording passes mark the neurons and
 * inputs they touch, or set sticky density flags, for the later Adam step. beginTrainingBatch and
 * applyTrainingBatch bracket the training rows of a batch, so that index changes gathered by
 * queryForTraining are applied only after the batch.
 */
#include "lumora/engine/layers/FullyConnectedLayer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "lumora/engine/layers/NeuronIndex.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"

namespace lumora::tarn {

namespace {

// Added to the softmax denominator so that a total of 0 can still be divided by; all-zero
// exponentials then give outputs of 0.
constexpr float kSoftmaxEpsilon = 1e-7F;

/// Activation of the sums in values[0, count) as the per-neuron kernels define it.
void applyActivation(ActivationFunction activation, float* values, uint64_t count) {
  switch (activation) {
    case ActivationFunction::ReLU:
#pragma omp simd
      for (uint64_t k = 0; k < count; k++) {
        // Written so that a NaN sum stays NaN.
        values[k] = values[k] < 0.0F ? 0.0F : values[k];
      }
      return;
    case ActivationFunction::Linear:
      return;
    case ActivationFunction::Tanh:
      for (uint64_t k = 0; k < count; k++) {
        values[k] = std::tanh(values[k]);
      }
      return;
    case ActivationFunction::Sigmoid:
      for (uint64_t k = 0; k < count; k++) {
        values[k] = 1.0F / (std::exp(-values[k]) + 1.0F);
      }
      return;
    case ActivationFunction::Softmax: {
      if (count == 0) {
        return;
      }
      // The shift starts at 0, not at the first sum: strongly negative sums all underflow to 0.
      float max_value = 0.0F;
      // Example: sums {2, 1} shift by 2 and give about 0.73 and 0.27. Sums {-200, -201} keep
      // max_value at 0, both exponentials underflow to 0, and both outputs come out 0.
      for (uint64_t k = 0; k < count; k++) {
        max_value = std::max(max_value, values[k]);
      }
      float total = 0.0F;
      for (uint64_t k = 0; k < count; k++) {
        values[k] = std::exp(values[k] - max_value);
        total += values[k];
      }
      float denominator = total + kSoftmaxEpsilon;
      for (uint64_t k = 0; k < count; k++) {
        values[k] /= denominator;
      }
      return;
    }
  }
}

// Reads before writing, so once the flag is set the samples of a batch only read it instead of all
// storing to it.
void setFlag(std::atomic<bool>& flag) {
  if (!flag.load(std::memory_order_relaxed)) {
    flag.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

// Truncates in float: dim 1000 at sparsity 0.1 gives 100, while dim 10 at sparsity 0.05 gives 0. A
// sparsity of 1 or more returns dim unchanged.
uint64_t FullyConnectedLayer::computeSparseDim(uint64_t dim, float sparsity) {
  if (sparsity >= 1.0F) {
    return dim;
  }
  return static_cast<uint64_t>(static_cast<float>(dim) * sparsity);
}

FullyConnectedLayer::FullyConnectedLayer(const FullyConnectedLayerConfig& config,
                                         uint64_t input_dim, bool sparse_updates_disabled,
                                         bool use_bias)
    : dim_(config.dim()),
      input_dim_(input_dim),
      sparse_dim_(computeSparseDim(config.dim(), config.sparsity())),
      sparsity_(config.sparsity()),
      activation_(config.activation()),
      sparse_updates_disabled_(sparse_updates_disabled),
      use_bias_(use_bias) {
  // These bounds keep neuron and input ids within uint32 for the index casts below, and keep dim ×
  // input_dim within uint64.
  LUMORA_CHECK_ARG(input_dim_ > 0 && input_dim_ <= UINT32_MAX,
                   fmt::format("Layer input dimension must be between 1 and {}, got {}.",
                               UINT32_MAX, input_dim_));
  LUMORA_CHECK_ARG(dim_ > 0 && dim_ <= UINT32_MAX,
                   fmt::format("Layer dimension must be between 1 and {}, got {}.", UINT32_MAX,
                               dim_));
  weights_.resize(dim_ * input_dim_);
  // Biases start at 0 and stay there when use_bias is false.
  biases_.assign(dim_, 0.0F);
  // Weights are drawn before biases from one generator, so a given seed yields the same weights
  // whether or not biases are drawn.
  std::mt19937 generator(nextRandomSeed());
  std::normal_distribution<float> distribution(0.0F, 0.01F);
  for (float& weight : weights_) {
    weight = distribution(generator);
  }
  if (use_bias_) {
    for (float& bias : biases_) {
      bias = distribution(generator);
    }
  }
  // Only a sampled layer gets a neuron index, and the index is built from the freshly drawn
  // weights.
  if (sparsity_ < 1.0F) {
    neuron_index_ = config.samplingConfig()->getNeuronIndex(static_cast<uint32_t>(dim_),
                                                           static_cast<uint32_t>(input_dim_));
    neuron_index_->buildIndex(weights_, static_cast<uint32_t>(dim_), /* use_new_seed= */ false);
  }
  // Allocated by the first training step: a model built to load weights into or to predict
  // never holds it.
  optimizer_deferred_ = true;
  initActiveNeuronsTrackers();
}

void FullyConnectedLayer::forward(const TarnVector& input, TarnVector& output,
                                  const TarnVector* labels, bool record) {
  // kNoTrainingRow makes a sampled output use the plain index query rather than the training
  // query.
  forwardRow(input, output, labels, kNoTrainingRow, record);
}

void FullyConnectedLayer::forwardTraining(const TarnVector& input, TarnVector& output,
                                          const TarnVector* labels, uint32_t index_in_batch) {
  forwardRow(input, output, labels, index_in_batch, /* record= */ true);
}

void FullyConnectedLayer::beginTrainingBatch() {
  // Dense layers have no index, so both batch brackets do nothing for them.
  if (neuron_index_) {
    neuron_index_->beginTrainingBatch();
  }
}

void FullyConnectedLayer::applyTrainingBatch() {
  if (neuron_index_) {
    neuron_index_->applyTrainingBatch();
  }
}

void FullyConnectedLayer::forwardRow(const TarnVector& input, TarnVector& output,
                                     const TarnVector* labels, uint32_t training_row,
                                     bool record) {
  // Dispatch: when both sides are dense the blocked product runs. A dense output over a sparse
  // input uses <false, true>. A sparse output uses <true, false> or <false, false>, depending on
  // input density.
  const bool dense_input = input.isDense();
  if (output.isDense()) {
    if (dense_input) {
      forwardDenseDense(input, output, record);
    } else {
      forwardSparse<false, true>(input, output, labels, training_row, record);
    }
  } else if (dense_input) {
    forwardSparse<true, false>(input, output, labels, training_row, record);
  } else {
    forwardSparse<false, false>(input, output, labels, training_row, record);
  }
}

template <bool kDenseInput, bool kDenseOutput>
void FullyConnectedLayer::forwardSparse(const TarnVector& input, TarnVector& output,
                                        const TarnVector* labels, uint32_t training_row,
                                        bool record) {
  // A sparse output computes only its len slots, whose neuron ids the index query writes before
  // anything reads them. This path needs neuron_index_, which the constructor creates only for
  // sparsity below 1.
  const uint64_t num_slots = kDenseOutput ? dim_ : output.len;
  if constexpr (!kDenseOutput) {
    if (training_row == kNoTrainingRow) {
      neuron_index_->query(input, output, labels);
    } else {
      neuron_index_->queryForTraining(input, output, labels, training_row);
    }
  }
  // Marks record which neurons and input columns the Adam step must visit; a dense side sets a
  // flag instead of marking every id.
  if (record) {
    if constexpr (kDenseOutput) {
      setFlag(last_output_dense_);
    } else {
      for (uint64_t k = 0; k < num_slots; k++) {
        touched_neurons_.set(output.active_neurons[k]);
      }
    }
    if constexpr (kDenseInput) {
      setFlag(last_input_dense_);
    } else {
      for (uint32_t j = 0; j < input.len; j++) {
        touched_inputs_.set(input.active_neurons[j]);
      }
    }
  }

  const float* weights = weights_.data();
  const float* values = input.activations;
  const uint32_t* ids = input.active_neurons;
  const uint32_t input_len = input.len;
  // Slot k holds neuron k for a dense output, or output.active_neurons[k] for a sampled one;
  // either way its activation goes to slot k.
  for (uint64_t k = 0; k < num_slots; k++) {
    if constexpr (kDenseInput && !kDenseOutput) {
      // The sampled rows lie anywhere in the weights: ask for a later one while this one sums.
      if (k + kRowPrefetchDistance < num_slots) {
        prefetchRow(
            weights + uint64_t{output.active_neurons[k + kRowPrefetchDistance]} * input_dim_,
            input_len, /* for_write= */ false);
      }
    } else if constexpr (!kDenseInput) {
      // A sparse input reads one weight per nonzero from each row, rows far apart.
      if (k + kGatherPrefetchDistance < num_slots) {
        const uint64_t ahead = kDenseOutput ? k + kGatherPrefetchDistance
                                            : output.active_neurons[k + kGatherPrefetchDistance];
        prefetchGather(weights + ahead * input_dim_, ids, input_len, /* for_write= */ false);
      }
    }
    const uint64_t neuron = kDenseOutput ? k : output.active_neurons[k];
    const float* row = weights + neuron * input_dim_;
    // The sum starts at the bias, which is 0 for a layer built without use_bias.
    float sum = biases_[neuron];
    if constexpr (kDenseInput) {
#pragma omp simd reduction(+ : sum)
      // Only input.len values are read, so a dense input shorter than input_dim contributes
      // nothing past its end.
      for (uint32_t i = 0; i < input_len; i++) {
        sum += row[i] * values[i];
      }
    } else {
      // Gathers one weight per nonzero input by its id; input values pair with active_neurons by
      // position.
      for (uint32_t j = 0; j < input_len; j++) {
        sum += row[ids[j]] * values[j];
      }
    }
    output.activations[k] = sum;
  }
  applyActivation(activation_, output.activations, num_slots);
}

void FullyConnectedLayer::forwardDenseDense(const TarnVector& input, TarnVector& output,
                                            bool record) {
  // Any length other than input_dim takes the per-neuron kernel, which reads only input.len
  // values.
  if (input.len != input_dim_) {
    // A short dense input reads as zeros past its end; the per-neuron kernel handles it.
    forwardSparse<true, true>(input, output, nullptr, kNoTrainingRow, record);
    return;
  }
  if (record) {
    setFlag(last_input_dense_);
    setFlag(last_output_dense_);
  }
  // Written out rather than left to a library's matrix-vector product, whose order of additions
  // follows the alignment of the arrays in memory: the same weights must give the same outputs
  // in a model and in its loaded copy, to the last bit.
  const float* weights = weights_.data();
  const float* values = input.activations;
  const uint64_t input_dim = input_dim_;
  float* out = output.activations;
  for (uint64_t n = 0; n < dim_; n++) {
    const float* row = weights + n * input_dim;
    float sum = 0.0F;
#pragma omp simd reduction(+ : sum)
    for (uint64_t i = 0; i < input_dim; i++) {
      sum += row[i] * values[i];
    }
    // Here the bias is added after the products are summed, whereas the per-neuron kernel starts
    // its sum at the bias.
    out[n] = sum + biases_[n];
  }
  switch (activation_) {
    case ActivationFunction::ReLU:
      for (uint64_t n = 0; n < dim_; n++) {
        out[n] = std::max(out[n], 0.0F);
      }
      break;
    case ActivationFunction::Linear:
      break;
    case ActivationFunction::Tanh:
      for (uint64_t n = 0; n < dim_; n++) {
        out[n] = std::tanh(out[n]);
      }
      break;
    case ActivationFunction::Sigmoid:
      for (uint64_t n = 0; n < dim_; n++) {
        out[n] = 1.0F / (1.0F + std::exp(-out[n]));
      }
      break;
    case ActivationFunction::Softmax: {
      // Shifted by the largest sum, so that a layer of strongly negative sums still sums to 1.
      const float max_value = *std::max_element(out, out + dim_);
      float total = 0.0F;
      for (uint64_t n = 0; n < dim_; n++) {
        out[n] = std::exp(out[n] - max_value);
        total += out[n];
      }
      const float denominator = total + kSoftmaxEpsilon;
      for (uint64_t n = 0; n < dim_; n++) {
        out[n] /= denominator;
      }
      break;
    }
  }
}

// Instantiates all four density combinations in this file, where the template body is defined.
template void FullyConnectedLayer::forwardSparse<true, true>(const TarnVector&, TarnVector&,
                                                             const TarnVector*, uint32_t, bool);
template void FullyConnectedLayer::forwardSparse<true, false>(const TarnVector&, TarnVector&,
                                                              const TarnVector*, uint32_t, bool);
template void FullyConnectedLayer::forwardSparse<false, true>(const TarnVector&, TarnVector&,
                                                              const TarnVector*, uint32_t, bool);
template void FullyConnectedLayer::forwardSparse<false, false>(const TarnVector&, TarnVector&,
                                                               const TarnVector*, uint32_t, bool);

}  // namespace lumora::tarn
