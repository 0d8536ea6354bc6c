/*
 * Implements the Embedding op: random initial rows, a per-sample forward pass that sums scaled
 * token rows into the output, per-sample backpropagation into the token input, batch accumulation
 * of parameter gradients, Adam updates, and binary save and load. `backpropagateBatch` fills the
 * optimizer gradient buffers and sets the touched-row marks. `updateParameters` then consumes
 * them, and its sparse path steps only marked rows and clears each mark it visits. Optimizer
 * states are allocated lazily by `ensureOptimizers`, under a mutex behind an atomic flag, so that
 * the threads of a batch may call it. `load` reads everything into locals and assigns members only
 * after every check has passed.
 */
#include "lumora/engine/nn/ops/Embedding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn::ops {

namespace {

// Class name passed to the archive helpers for their error messages.
constexpr const char* kClass = "Embedding";
constexpr float kInitStdDev = 0.01F;
constexpr float kSoftmaxEpsilon = 1e-7F;
// Upper bound for both `dim` and `input_dim`, so that `dim()` can return them as uint32_t without
// truncation.
constexpr uint64_t kMaxDim = std::numeric_limits<uint32_t>::max();

// Adam decay rates, widened to double so that `std::pow(kBeta, train_steps)` in the bias
// corrections runs in double precision.
constexpr double kBeta1 = 0.9;
constexpr double kBeta2 = 0.999;
constexpr float kEpsilon = 1e-7F;

// Below this many elements the sparse-row step runs on the calling thread: starting a team costs
// more than the work, and far more on a loaded machine, where the team waits for descheduled
// threads.
constexpr uint64_t kMinParallelAdamElements = uint64_t{1} << 13;

// Every load failure goes through here, so all of them share the "Unable to load Embedding: "
// prefix and the std::runtime_error type.
[[noreturn]] void corrupt(const std::string& what) {
  throw std::runtime_error("Unable to load Embedding: " + what);
}

[[noreturn]] void throwTokenOutOfRange(uint64_t token, uint64_t input_dim) {
  throw std::invalid_argument(fmt::format(
      "Found token id {} in the input of an Embedding op with input_dim {}.", token, input_dim));
}

/**
 * Calls visit(token id, value, position) for every token of a row: the ids of a sparse row, or
 * the positions of a dense row whose value is not 0.
 */
template <class Visit>
void forEachToken(const TarnVector& tokens, uint64_t input_dim, Visit&& visit) {
  if (tokens.isDense()) {
    for (uint32_t position = 0; position < tokens.len; position++) {
      const float value = tokens.activations[position];
      if (value == 0.0F) {
        continue;
      }
      if (position >= input_dim) {
        throwTokenOutOfRange(position, input_dim);
      }
      visit(position, value, position);
    }
    return;
  }
  for (uint32_t position = 0; position < tokens.len; position++) {
    const uint32_t token = tokens.active_neurons[position];
    if (token >= input_dim) {
      throwTokenOutOfRange(token, input_dim);
    }
    visit(token, tokens.activations[position], position);
  }
}

// Asks for the row of the token `ahead` positions on (a sparse input's rows lie anywhere in the
// table), so that it arrives while the current row is added.
constexpr uint32_t kPrefetchAhead = 2;

// Stripes of token rows per thread of a batch's gradient sums: enough that the stripes of the
// hot tokens spread over the threads, few enough that each stripe's scan of the batch is cheap.
constexpr uint64_t kStripesPerThread = 2;

// Biases per task of a batch's bias gradient sums.
constexpr uint64_t kBiasBlock = 64;

void prefetchTokenRow(const TarnVector& tokens, uint32_t position, uint64_t input_dim,
                      const float* table, uint64_t dim) {
  // A 64-byte line holds 16 floats, so a row of dim 100 is prefetched at offsets 0, 16, …, 96,
  // which is seven prefetches.
  constexpr uint64_t kFloatsPerLine = 64 / sizeof(float);
  const uint32_t ahead = position + kPrefetchAhead;
  // Dense rows have no ids to look ahead to, and positions past the row's end have no token to
  // prefetch.
  if (tokens.isDense() || ahead >= tokens.len) {
    return;
  }
  const uint64_t token = tokens.active_neurons[ahead];
  // An out-of-range id is only skipped here; `forEachToken` raises the error when it reaches that
  // position.
  if (token >= input_dim) {
    return;
  }
  const float* row = table + token * dim;
  for (uint64_t j = 0; j < dim; j += kFloatsPerLine) {
    // The GCC/Clang builtin with arguments 0 (read) and 3 (keep in all cache levels).
    __builtin_prefetch(row + j, 0, 3);
  }
}

// Marks are saved one byte per mark, as the archive layer writes a list of bools.
void saveMarks(cereal::BinaryOutputArchive& archive, const MarkBitArray& marks) {
  std::vector<uint8_t> bytes(marks.size());
  for (uint64_t i = 0; i < marks.size(); i++) {
    bytes[i] = marks.isSet(i) ? 1 : 0;
  }
  archive(cereal::make_size_tag(static_cast<uint64_t>(bytes.size())));
  archive(cereal::binary_data(bytes.data(), bytes.size()));
}

MarkBitArray loadMarks(cereal::BinaryInputArchive& archive, uint64_t expected_size) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // `checkCount` receives an element size of 1 here, one byte per mark.
  archive::checkCount(count, 1, kClass, "touched_rows");
  // There must be exactly one mark per token id, so the count has to equal input_dim.
  if (count != expected_size) {
    corrupt(fmt::format("'touched_rows' holds {} marks, expected {}.", count, expected_size));
  }
  std::vector<uint8_t> bytes(count);
  archive(cereal::binary_data(bytes.data(), bytes.size()));
  MarkBitArray marks(count);
  for (uint64_t i = 0; i < count; i++) {
    // Only the bytes 0 and 1 are accepted; any other value marks the body as corrupt.
    if (bytes[i] > 1) {
      corrupt(fmt::format("'touched_rows' holds {} at position {}, not a bool.", bytes[i], i));
    }
    if (bytes[i] == 1) {
      marks.set(i);
    }
  }
  return marks;
}

}  // namespace

// Leaves the shape at zero and the vectors empty; `load` sets every member.
Embedding::Embedding() : Op("unnamed-op") {}

Embedding::Embedding(uint64_t dim, uint64_t input_dim, const std::string& activation, bool use_bias)
    : Op(nextOpName(OpKind::Embedding)),
      dim_(dim),
      input_dim_(input_dim),
      use_bias_(use_bias),
      activation_(getActivationFunction(activation)) {
  // This runs after the member initializers, so an unknown activation name has already thrown from
  // `getActivationFunction` before the range check.
  LUMORA_CHECK_ARG(dim > 0 && dim <= kMaxDim && input_dim > 0 && input_dim <= kMaxDim,
                   fmt::format("Cannot make an Embedding op with dim {} and input_dim {}: both "
                               "must be between 1 and {}.",
                               dim, input_dim, kMaxDim));
  // Each factor is at most 2^32 − 1, so the product fits in uint64_t. For example, input_dim 50000
  // and dim 64 give 3.2 million floats.
  weights_.resize(input_dim_ * dim_);
  biases_.assign(dim_, 0.0F);
  touched_rows_.resize(input_dim_);

  // The weights are drawn first and the biases then continue from the same generator, so a given
  // seed yields the same weights with or without bias.
  std::mt19937 generator(nextRandomSeed());
  std::normal_distribution<float> distribution(0.0F, kInitStdDev);
  for (float& weight : weights_) {
    weight = distribution(generator);
  }
  if (use_bias_) {
    for (float& bias : biases_) {
      bias = distribution(generator);
    }
  }
  // The optimizer states are allocated by the first training step (see ensureOptimizers).
}

ComputationPtr Embedding::apply(const ComputationPtr& input) {
  LUMORA_CHECK_ARG(input != nullptr, "Cannot apply Embedding op to a null computation.");
  // The dimension must be exactly equal, although the message speaks only of a dimension that is
  // too large.
  LUMORA_CHECK_ARG(input->dim() == input_dim_, "Input has too large of a dimension for embedding.");
  return Computation::make(shared_from_this(), {input});
}

void Embedding::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool training) {
  // Only `inputs[0]` is read, since `apply` builds the computation with a single input.
  const TarnVector& tokens = inputs[0]->tensor()->getVector(index_in_batch);
  float* out = output->getVector(index_in_batch).activations;
  const uint64_t dim = dim_;
  // Every element of the row is written before any token is added, so the sum never starts from
  // the row's earlier contents.
  if (use_bias_) {
    std::copy_n(biases_.data(), dim, out);
  } else {
    std::fill_n(out, dim, 0.0F);
  }
  const float* weights = weights_.data();
  const uint64_t input_dim = input_dim_;
  // Example: sparse tokens {3: 1.0, 7: 2.0} produce out = bias + row 3 + 2 × row 7, and the
  // activation is applied after that.
  forEachToken(tokens, input_dim, [&](uint64_t token, float value, uint32_t position) {
    prefetchTokenRow(tokens, position, input_dim, weights, dim);
    const float* row = weights + token * dim;
#pragma omp simd
    for (uint64_t j = 0; j < dim; j++) {
      out[j] += value * row[j];
    }
  });
  applyActivation(out);
}

void Embedding::applyActivation(float* values) const {
  const uint64_t dim = dim_;
  switch (activation_) {
    case ActivationFunction::ReLU:
      for (uint64_t j = 0; j < dim; j++) {
        if (values[j] < 0.0F) {
          values[j] = 0.0F;
        }
      }
      break;
    case ActivationFunction::Softmax:
      softmax(values, dim);
      break;
    case ActivationFunction::Linear:
      break;
    case ActivationFunction::Tanh:
      for (uint64_t j = 0; j < dim; j++) {
        values[j] = std::tanh(values[j]);
      }
      break;
    case ActivationFunction::Sigmoid:
      for (uint64_t j = 0; j < dim; j++) {
        // Computes the logistic function 1 / (1 + e^−x) element by element.
        values[j] = 1.0F / (std::exp(-values[j]) + 1.0F);
      }
      break;
  }
}

void Embedding::softmax(float* values, uint64_t len) {
  if (len == 0) {
    return;
  }
  // The maximum starts at 0, not at the first value: all-negative rows are not shifted up.
  float max_value = 0.0F;
  for (uint64_t j = 0; j < len; j++) {
    max_value = std::max(max_value, values[j]);
  }
  float sum = 0.0F;
  for (uint64_t j = 0; j < len; j++) {
    // Because max_value is at least every value, each exponent is at most 1, and the sum of dim
    // terms cannot overflow.
    values[j] = std::exp(values[j] - max_value);
    sum += values[j];
  }
  // The epsilon keeps the denominator nonzero when every exponent underflows. For example, values
  // {−200, −300} both give exp 0 in float, so the row becomes 0 instead of NaN.
  const float denominator = sum + kSoftmaxEpsilon;
  for (uint64_t j = 0; j < len; j++) {
    values[j] /= denominator;
  }
}

void Embedding::activationGradient(const float* activations, float* gradients) const {
  const uint64_t dim = dim_;
  switch (activation_) {
    case ActivationFunction::ReLU:
#pragma omp simd
      for (uint64_t j = 0; j < dim; j++) {
        // The derivative is read from the output: a positive ReLU output means a positive
        // pre-activation.
        gradients[j] *= activations[j] > 0.0F ? 1.0F : 0.0F;
      }
      break;
    case ActivationFunction::Tanh:
#pragma omp simd
      for (uint64_t j = 0; j < dim; j++) {
        // The derivative of tanh is 1 − y², computed from the stored output y.
        gradients[j] *= 1.0F - activations[j] * activations[j];
      }
      break;
    // The losses already refer softmax and sigmoid outputs to the pre-activation.
    case ActivationFunction::Softmax:
    case ActivationFunction::Linear:
    case ActivationFunction::Sigmoid:
      break;
  }
}

void Embedding::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                              uint32_t index_in_batch) {
  TarnVector& tokens = inputs[0]->tensor()->getVector(index_in_batch);
  const TarnVector& out_row = output->getVector(index_in_batch);
  float* gradients = out_row.gradients;
  // The output gradients are scaled in place before the token check, so `backpropagateBatch`,
  // which runs after the rows are done, reads the already-scaled gradients even when the token
  // input has none.
  activationGradient(out_row.activations, gradients);

  float* token_gradients = tokens.gradients;
  // A null gradient buffer means the token input takes no gradient, and the token pass is skipped.
  if (token_gradients == nullptr) {
    return;
  }
  const uint64_t dim = dim_;
  const float* weights = weights_.data();
  const uint64_t input_dim = input_dim_;
  forEachToken(tokens, input_dim, [&](uint64_t token, float value, uint32_t position) {
    prefetchTokenRow(tokens, position, input_dim, weights, dim);
    // Added rather than set: a computed token input read by several ops sums their gradients.
    const float* row = weights + token * dim;
    float dot = 0.0F;
#pragma omp simd reduction(+ : dot)
    for (uint64_t j = 0; j < dim; j++) {
      dot += row[j] * gradients[j];
    }
    // The derivative of value × row with respect to value is row · gradient. It is written at the
    // token's position, which serves both dense and sparse rows.
    token_gradients[position] += dot;
  });
}

void Embedding::backpropagateBatch(const ComputationList& inputs, const TensorPtr& output,
                                   uint32_t batch_size) {
  // The weight gradient buffer read next exists only after this call.
  ensureOptimizers();
  const Tensor& tokens = *inputs[0]->tensor();
  const uint64_t dim = dim_;
  const uint64_t input_dim = input_dim_;
  float* weight_gradients = weights_optimizer_->gradients.data();
  // Stripes of consecutive token rows. Each task scans the whole batch for the tokens of its
  // stripe, which costs a read of an id per token and stripe; its rows stay in its own cache.
  parallelForStripes(input_dim, kStripesPerThread, [&](uint64_t first, uint64_t last) {
    for (uint32_t index = 0; index < batch_size; index++) {
      const TarnVector& row = tokens.getVector(index);
      const float* gradients = output->getVector(index).gradients;
      auto add = [&](uint64_t token, float value) {
        float* row_gradients = weight_gradients + token * dim;
#pragma omp simd
        for (uint64_t j = 0; j < dim; j++) {
          row_gradients[j] += value * gradients[j];
        }
        touched_rows_.set(token);
      };
      if (row.isDense()) {
        // In a dense row the position is the token id, so a task reads only its stripe, capped at
        // the row length. For example, stripe [512, 1024) with a row of length 600 visits 512 to
        // 599.
        const uint64_t end = std::min<uint64_t>(last, row.len);
        for (uint64_t position = first; position < end; position++) {
          if (row.activations[position] != 0.0F) {
            add(position, row.activations[position]);
          }
        }
      } else {
        // A sparse row's ids can fall anywhere, so every task scans the whole row and keeps the
        // ids inside its stripe.
        for (uint32_t position = 0; position < row.len; position++) {
          const uint64_t token = row.active_neurons[position];
          if (token >= first && token < last) {
            add(token, row.activations[position]);
          }
        }
      }
    }
  });

  if (!use_bias_) {
    return;
  }
  float* bias_gradients = biases_optimizer_->gradients.data();
  // Rounds up, so dim 200 gives 4 blocks and the last one covers biases 192 to 199.
  const uint64_t blocks = (dim + kBiasBlock - 1) / kBiasBlock;
  parallelFor(0, static_cast<int64_t>(blocks), [&](int64_t block) {
    const uint64_t first = static_cast<uint64_t>(block) * kBiasBlock;
    const uint64_t last = std::min(first + kBiasBlock, dim);
    // Each bias is summed in batch order by one task, which gives the same result on any number of
    // threads.
    for (uint32_t index = 0; index < batch_size; index++) {
      const float* gradients = output->getVector(index).gradients;
      for (uint64_t j = first; j < last; j++) {
        bias_gradients[j] += gradients[j];
      }
    }
  });
}

void Embedding::updateParameters(float learning_rate, uint32_t train_steps) {
  ensureOptimizers();
  // The dense step updates every weight. The marks are neither read nor cleared on this path.
  if (disable_sparse_updates_) {
    denseAdamUpdate(*weights_optimizer_, weights_, learning_rate, train_steps);
  } else {
    sparseRowAdamUpdate(learning_rate, train_steps);
  }
  if (use_bias_) {
    denseAdamUpdate(*biases_optimizer_, biases_, learning_rate, train_steps);
  }
}

void Embedding::sparseRowAdamUpdate(float learning_rate, uint32_t train_steps) {
  // These are the Adam bias corrections 1 − β^t. At train step 1 they are 0.1 and 0.001.
  const auto bc1 = static_cast<float>(1.0 - std::pow(kBeta1, train_steps));
  const auto bc2 = static_cast<float>(1.0 - std::pow(kBeta2, train_steps));
  constexpr auto beta1 = static_cast<float>(kBeta1);
  constexpr auto beta2 = static_cast<float>(kBeta2);
  float* weights = weights_.data();
  float* gradients = weights_optimizer_->gradients.data();
  float* momentum = weights_optimizer_->momentum.data();
  float* velocity = weights_optimizer_->velocity.data();
  const uint64_t dim = dim_;

  // The scan skips whole words of clear marks, so the step costs what the batch touched.
  touched_rows_.compact(marked_rows_);
  const uint64_t* rows = marked_rows_.data();
  const auto num_marked = static_cast<int64_t>(marked_rows_.size());
  auto step_row = [&](int64_t n) {
    const uint64_t row = rows[n];
    // Clearing the mark as the row is stepped leaves set only the rows touched after this step.
    touched_rows_.clear(row);
    const uint64_t begin = row * dim;
#pragma omp simd
    for (uint64_t e = begin; e < begin + dim; e++) {
      adamStep(weights[e], gradients[e], momentum[e], velocity[e], learning_rate, bc1, bc2, beta1,
               beta2, kEpsilon);
    }
  };
  // Example with dim 64: 127 marked rows are 8128 elements and run inline, while 128 rows reach
  // 8192 and run in parallel.
  if (static_cast<uint64_t>(num_marked) * dim < kMinParallelAdamElements) {
    for (int64_t n = 0; n < num_marked; n++) {
      step_row(n);
    }
  } else {
    // A dynamic schedule is used here.
    parallelFor(0, num_marked, step_row, Schedule::Dynamic);
  }
}

std::vector<std::vector<float>*> Embedding::gradients() {
  ensureOptimizers();
  // Both buffers are returned even without bias; the bias gradients then stay unused by
  // `updateParameters`.
  return {&weights_optimizer_->gradients, &biases_optimizer_->gradients};
}

void Embedding::prepareTrainingBatch() { ensureOptimizers(); }

void Embedding::ensureOptimizers() {
  // The acquire load pairs with the release store below, so a thread that sees true also sees both
  // emplaced states.
  if (optimizers_ready_.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<std::mutex> lock(optimizers_mutex_);
  // The flag is checked again under the lock because another thread may have allocated the states
  // between the flag check and the lock.
  if (!weights_optimizer_) {
    weights_optimizer_.emplace(weights_.size());
  }
  if (!biases_optimizer_) {
    biases_optimizer_.emplace(biases_.size());
  }
  optimizers_ready_.store(true, std::memory_order_release);
}

std::vector<std::vector<float>*> Embedding::parameters() { return {&weights_, &biases_}; }

void Embedding::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation* output) const {
  summary << "Embedding(" << name() << "): " << inputs.at(0)->name() << " -> " << output->name()
          << " [dim=" << dim_ << ", activation=" << activationFunctionToStr(activation_)
          << ", bias=" << (use_bias_ ? "true" : "false") << "]";
}

void Embedding::checkLoadedInputs(const ComputationList& inputs) const {
  LUMORA_CHECK_STATE(inputs.size() == 1 && inputs[0]->dim() == input_dim_,
                     fmt::format("Unable to load Embedding: its computation must read one input "
                                 "of dimension {}.",
                                 input_dim_));
}

template <class Archive>
void Embedding::save(Archive& archive) const {
  // The activation is written as a u32 index, and `load` rejects values above
  // kMaxActivationFunction.
  archive(name_, dim_, input_dim_, use_bias_, static_cast<uint32_t>(activation_), weights_, biases_,
          disable_sparse_updates_, should_save_optimizer_);
  if (should_save_optimizer_) {
    // A model that has not trained yet writes zeroed states of the same lengths, so the body
    // layout depends only on the flag.
    if (weights_optimizer_ && biases_optimizer_) {
      AdamOptimizer::save(archive, weights_optimizer_);
      AdamOptimizer::save(archive, biases_optimizer_);
    } else {
      AdamOptimizer::saveZeros(archive, weights_.size());
      AdamOptimizer::saveZeros(archive, biases_.size());
    }
    saveMarks(archive, touched_rows_);
  }
}

template <class Archive>
void Embedding::load(Archive& archive) {
  std::string name;
  archive::loadString(archive, name, kClass, "name");
  uint64_t dim = 0;
  uint64_t input_dim = 0;
  archive(dim, input_dim);
  // The shape is checked first, so `input_dim * dim` below stays within uint64_t.
  if (dim == 0 || dim > kMaxDim || input_dim == 0 || input_dim > kMaxDim) {
    corrupt(fmt::format("invalid shape: dim {}, input_dim {}.", dim, input_dim));
  }
  const bool use_bias = archive::loadBool(archive, kClass, "use_bias");
  uint32_t activation = 0;
  archive(activation);
  if (activation > kMaxActivationFunction) {
    corrupt(fmt::format("unknown activation {}.", activation));
  }

  std::vector<float> weights;
  archive::loadVector(archive, weights, kClass, "weights");
  if (weights.size() != input_dim * dim) {
    corrupt(fmt::format("expected {} weights, got {}.", input_dim * dim, weights.size()));
  }
  std::vector<float> biases;
  archive::loadVector(archive, biases, kClass, "biases");
  if (biases.size() != dim) {
    corrupt(fmt::format("expected {} biases, got {}.", dim, biases.size()));
  }
  const bool disable_sparse_updates = archive::loadBool(archive, kClass, "disable_sparse_updates");
  const bool should_save_optimizer = archive::loadBool(archive, kClass, "save_optimizer");

  std::optional<AdamOptimizer> weights_optimizer;
  std::optional<AdamOptimizer> biases_optimizer;
  MarkBitArray marks;
  if (should_save_optimizer) {
    AdamOptimizer::load(archive, weights_optimizer, weights.size());
    AdamOptimizer::load(archive, biases_optimizer, biases.size());
    marks = loadMarks(archive, input_dim);
  } else {
    // Without saved marks, every token id gets a clear mark.
    marks.resize(input_dim);
  }
  // Without saved states training restarts from zeroed ones, allocated by its first step.
  if (!weights_optimizer || !biases_optimizer) {
    weights_optimizer.reset();
    biases_optimizer.reset();
  }

  // Members are assigned only from this point on, after every read and check has succeeded.
  name_ = std::move(name);
  dim_ = dim;
  input_dim_ = input_dim;
  use_bias_ = use_bias;
  activation_ = static_cast<ActivationFunction>(activation);
  weights_ = std::move(weights);
  biases_ = std::move(biases);
  disable_sparse_updates_ = disable_sparse_updates;
  should_save_optimizer_ = should_save_optimizer;
  weights_optimizer_ = std::move(weights_optimizer);
  biases_optimizer_ = std::move(biases_optimizer);
  // The flag follows whether states were loaded. When it is false, the first training call
  // allocates zeroed states.
  optimizers_ready_.store(weights_optimizer_.has_value(), std::memory_order_release);
  touched_rows_ = std::move(marks);
  // The index list is emptied; the next sparse step rebuilds it from the loaded marks.
  marked_rows_.clear();
}

// These explicit instantiations provide the two templates for cereal's binary archives.
template void Embedding::save(cereal::BinaryOutputArchive&) const;
template void Embedding::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::ops

// This name is written into polymorphic archives, and loading resolves the type by it.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::ops::Embedding, "lumora::tarn::nn::ops::Embedding")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::Op, lumora::tarn::nn::ops::Embedding)
