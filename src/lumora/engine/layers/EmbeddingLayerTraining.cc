/*
 * Trains an embedding table with Adam. backpropagate adds each token's slice of the output
 * gradient into one shared gradient array under stripe locks, and marks the fixed-size chunks that
 * each slice covers. updateParameters then steps only the marked chunks and clears their marks, so
 * the marks carry state from one call to the next. With sparse updates disabled, denseAdamUpdate
 * steps the whole table in blocks, using its own fixed beta and epsilon constants. Both update
 * paths run on the calling thread below a size threshold and in parallel above it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn {

namespace {

// Elements per iteration of the dense step: long enough for the inner loop to vectorise and for
// one block to amortise the loop's bookkeeping.
constexpr int64_t kDenseBlock = 4096;

// Below this many elements an Adam step runs on the calling thread: starting a team costs more
// than the work, and far more on a loaded machine, where the team waits for descheduled threads.
constexpr uint64_t kMinParallelAdamElements = uint64_t{1} << 13;

// These are the decay rates and epsilon of denseAdamUpdate, used in place of any values a caller
// passes; the betas are rounded to float only after the bias corrections are taken in double.
constexpr double kDenseBeta1 = 0.9;
constexpr double kDenseBeta2 = 0.999;
constexpr float kDenseEpsilon = 1e-7F;

// Fails with a state error when no Adam state exists, neither allocated nor deferred.
void checkOptimizer(const std::optional<AdamOptimizer>& optimizer) {
  LUMORA_CHECK_STATE(optimizer.has_value(),
                     "EmbeddingLayer has no optimizer state: initialise it before training.");
}

}  // namespace

// For every lookup and token, marks the chunks that the token's slice spans and adds the matching
// output gradient into that slice. Under concatenation each token has its own block of num_lookups
// slices; otherwise all tokens read the same block.
void EmbeddingLayer::backpropagate(const TarnVector& tokens, const TarnVector& output) {
  checkTokens(tokens);
  allocateDeferredOptimizer();
  checkOptimizer(optimizer_);
  const float* output_gradients = output.gradients;
  const uint32_t* ids = tokens.active_neurons;
  const uint32_t num_tokens = tokens.len;
  const uint64_t lookup_size = lookup_size_;
  const uint64_t num_lookups = num_embedding_lookups_;
  const uint64_t chunk_size = update_chunk_size_;
  const bool concatenated = reduction_ == EmbeddingReduction::Concatenation;
  const auto count = static_cast<float>(num_tokens);

  for (uint64_t i = 0; i < num_lookups; i++) {
    for (uint32_t j = 0; j < num_tokens; j++) {
      const uint64_t offset = lookupOffset(ids[j], i);
      // Example: offset 100, lookup_size 64 and chunk_size 32 span elements 100..163, so chunks 3
      // to 5 are marked.
      const uint64_t last_chunk = (offset + lookup_size - 1) / chunk_size;
      for (uint64_t chunk = offset / chunk_size; chunk <= last_chunk; chunk++) {
        touched_chunks_.set(chunk);
      }
      const float* g =
          output_gradients + i * lookup_size + (concatenated ? j * num_lookups * lookup_size : 0);
      // count, the number of tokens, divides the gradient only under Average reduction.
      addSliceGradients(offset, g, count);
    }
  }
}

void EmbeddingLayer::initStripes() {
  stripe_shift_ = 0;
  // Picks the smallest shift whose stripe holds a whole slice: lookup_size 48 gives shift 6, a
  // 64-element stripe.
  while ((uint64_t{1} << stripe_shift_) < lookup_size_) {
    stripe_shift_++;
  }
}

void EmbeddingLayer::addSliceGradients(uint64_t offset, const float* gradients, float num_tokens) {
  // A stripe is at least a slice long, so a slice overlaps one stripe or two.
  const uint64_t first = offset >> stripe_shift_;
  const uint64_t second = (offset + lookup_size_ - 1) >> stripe_shift_;
  // Locks both stripes, or just one when first equals second, so tokens adding into the same slice
  // at once do not interleave their additions.
  stripe_locks_.lock(first, second);
  float* target = optimizer_->gradients.data() + offset;
  const uint64_t lookup_size = lookup_size_;
  if (reduction_ == EmbeddingReduction::Average) {
#pragma omp simd
    for (uint64_t k = 0; k < lookup_size; k++) {
      target[k] += gradients[k] / num_tokens;
    }
  } else {
#pragma omp simd
    for (uint64_t k = 0; k < lookup_size; k++) {
      target[k] += gradients[k];
    }
  }
  stripe_locks_.unlock(first, second);
}

void EmbeddingLayer::updateParameters(float learning_rate, uint32_t train_steps, float beta1,
                                      float beta2, float eps) {
  allocateDeferredOptimizer();
  checkOptimizer(optimizer_);
  // The dense path steps every element and ignores beta1, beta2 and eps, using its own constants
  // instead.
  if (disable_sparse_updates_) {
    denseAdamUpdate(*optimizer_, *embedding_block_, learning_rate, train_steps);
    return;
  }
  // Bias corrections are taken in double: beta1 0.9 at step 1 gives 0.1, and both corrections
  // approach 1 as steps grow.
  const auto bc1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), train_steps));
  const auto bc2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), train_steps));
  float* block = embedding_block_->data();
  float* gradients = optimizer_->gradients.data();
  float* momentum = optimizer_->momentum.data();
  float* velocity = optimizer_->velocity.data();
  const uint64_t chunk_size = update_chunk_size_;

  // The scan skips whole words of clear marks, so the step costs what the batch touched.
  touched_chunks_.compact(marked_chunks_);
  const uint64_t* chunks = marked_chunks_.data();
  const auto num_marked = static_cast<int64_t>(marked_chunks_.size());
  auto step_chunk = [&](int64_t n) {
    const uint64_t chunk = chunks[n];
    // Clearing each mark as its chunk is stepped leaves no marks once the list is done, ready for
    // the next batch.
    touched_chunks_.clear(chunk);
    const uint64_t begin = chunk * chunk_size;
    for (uint64_t e = begin; e < begin + chunk_size; e++) {
      const float g = gradients[e];
      // A NaN gradient compares unequal to 0 and is applied, so that it shows.
      if (g == 0.0F) {
        // Skipping a zero gradient leaves that element's momentum and velocity unchanged, so
        // elements the batch did not touch do not decay.
        continue;
      }
      adamStep(block[e], gradients[e], momentum[e], velocity[e], learning_rate, bc1, bc2, beta1,
               beta2, eps);
    }
  };
  // Example: 100 marked chunks of 64 elements make 6400 elements, below 8192, so they are stepped
  // serially.
  if (static_cast<uint64_t>(num_marked) * chunk_size < kMinParallelAdamElements) {
    for (int64_t n = 0; n < num_marked; n++) {
      step_chunk(n);
    }
  } else {
    parallelFor(0, num_marked, step_chunk, Schedule::Dynamic);
  }
}

void denseAdamUpdate(AdamOptimizer& state, std::vector<float>& parameters, float learning_rate,
                     uint32_t train_steps) {
  const uint64_t size = parameters.size();
  // All three state arrays must match the parameter count before any pointer is taken.
  LUMORA_CHECK_ARG(
      state.gradients.size() == size && state.momentum.size() == size &&
          state.velocity.size() == size,
      fmt::format("Cannot apply an Adam step with state of {} gradients, {} "
                  "momentum and {} velocity values to {} parameters.",
                  state.gradients.size(), state.momentum.size(), state.velocity.size(), size));
  const auto bc1 = static_cast<float>(1.0 - std::pow(kDenseBeta1, train_steps));
  const auto bc2 = static_cast<float>(1.0 - std::pow(kDenseBeta2, train_steps));
  constexpr auto kBeta1 = static_cast<float>(kDenseBeta1);
  constexpr auto kBeta2 = static_cast<float>(kDenseBeta2);
  float* values = parameters.data();
  float* gradients = state.gradients.data();
  float* momentum = state.momentum.data();
  float* velocity = state.velocity.data();
  // Ceiling division: 10000 elements make three blocks, the last covering 8192..9999; zero
  // elements make no blocks.
  const auto num_blocks = static_cast<int64_t>((size + kDenseBlock - 1) / kDenseBlock);
  auto step_block = [&](int64_t b) {
    const uint64_t begin = static_cast<uint64_t>(b) * kDenseBlock;
    const uint64_t end = std::min<uint64_t>(begin + kDenseBlock, size);
#pragma omp simd
    for (uint64_t e = begin; e < end; e++) {
      adamStep(values[e], gradients[e], momentum[e], velocity[e], learning_rate, bc1, bc2, kBeta1,
               kBeta2, kDenseEpsilon);
    }
  };
  if (size < kMinParallelAdamElements) {
    for (int64_t b = 0; b < num_blocks; b++) {
      step_block(b);
    }
  } else {
    parallelFor(0, num_blocks, step_block, Schedule::Dynamic);
  }
}

}  // namespace lumora::tarn
